/*
 * Reads and raises the process's open-file limit through getrlimit and setrlimit, and counts its
 * open descriptors by listing /proc/self/fd.
 */
#include "app/runtime/file_limit.h"

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace quillmar {

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // The result is not checked: if the call is refused, the old soft limit stays in force.
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t openDescriptors() {
  // With an error code the listing does not throw; if /proc cannot be opened, the count is 0.
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  std::size_t count = 0;
  for (const auto end = std::filesystem::directory_iterator(); !error && entries != end;
       entries.increment(error)) {
    ++count;
  }
  // Less the one that reads the listing itself.
  return count > 0 ? count - 1 : 0;
}

}  // namespace quillmar
