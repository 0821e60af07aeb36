/*
 * Assembles the complete line in memory, then writes it to standard error under a mutex shared by
 * all callers.
 */
#include "pkg/mcp/server/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace mcp {

std::string LogHeader() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, length);
}

void LogLine(std::string_view message) {
  static std::mutex mutex;
  std::string line = LogHeader();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // Taken after formatting, so lines may appear slightly out of timestamp order.
  std::lock_guard lock(mutex);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    // Any other error drops the rest of the line; a short write continues below.
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace mcp
