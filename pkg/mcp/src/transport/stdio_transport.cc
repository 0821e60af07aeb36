#include "quillmar/mcp/transport/stdio_transport.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "protocol/standard_envelope.h"
#include "quillmar/mcp/protocol/format.h"

namespace mcp::transport {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::size_t kFlushBytes = 64 * 1024;

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

Failure SystemFailure(std::string_view what) {
  return Failure(Format("%s: %s", what, std::strerror(errno)));
}

}  // namespace

StdioTransport::StdioTransport(Server& server, std::size_t max_message_bytes, int input_fd,
                               int output_fd)
    : server_(server),
      max_message_bytes_(max_message_bytes),
      input_fd_(input_fd),
      output_fd_(output_fd) {}

// A line grows only up to the bound; past it the rest of the line is read
// and dropped, so memory stays bounded whatever the peer sends.
Result<void> StdioTransport::Serve() {
  std::string line;
  bool overlong = false;
  char chunk[kReadChunkBytes];
  while (true) {
    const ssize_t n = ::read(input_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemFailure("read standard input");
    if (n == 0) {
      Result<void> last = overlong ? RefuseOverlongLine() : AnswerLine(line);
      return last.ok() ? Flush() : last;
    }
    std::string_view rest(chunk, static_cast<std::size_t>(n));
    while (!rest.empty()) {
      const std::size_t newline = rest.find('\n');
      const std::string_view piece = rest.substr(0, newline);
      if (!overlong && line.size() + piece.size() > max_message_bytes_) {
        overlong = true;
        std::string().swap(line);
      }
      if (!overlong) line.append(piece);
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
      Result<void> answered = overlong ? RefuseOverlongLine() : AnswerLine(line);
      if (!answered.ok()) return answered;
      overlong = false;
      line.clear();
    }
    if (Result<void> flushed = Flush(); !flushed.ok()) return flushed;
  }
}

Result<void> StdioTransport::AnswerLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (IsBlank(line)) return {};
  std::optional<std::string> reply = server_.Answer(RequestContext{}, line);
  if (!reply) return {};
  return QueueLine(*reply);
}

Result<void> StdioTransport::RefuseOverlongLine() {
  return QueueLine(MarshalStandardError(
      kNullId,
      NewError(ErrorCodeInvalidRequest,
               Format("Invalid Request: the message is longer than %d bytes", max_message_bytes_),
               nullptr)));
}

Result<void> StdioTransport::QueueLine(std::string_view reply) {
  output_.append(reply).push_back('\n');
  return output_.size() >= kFlushBytes ? Flush() : Result<void>();
}

Result<void> StdioTransport::Flush() {
  std::string_view rest(output_);
  while (!rest.empty()) {
    const ssize_t n = ::write(output_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemFailure("write standard output");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  output_.clear();
  return {};
}

}  // namespace mcp::transport
