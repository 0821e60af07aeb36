#include "quillmar/mcp/transport/stdio_transport.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "protocol/standard_envelope.h"
#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/transport/connection_limits.h"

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

// Writes all of `bytes`, or says why not.
Result<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemFailure("write standard output");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

StdioTransport::StdioTransport(Server& server, std::size_t max_message_bytes, int input_fd,
                               int output_fd)
    : server_(server),
      max_message_bytes_(max_message_bytes),
      input_fd_(input_fd),
      output_fd_(output_fd) {}

Result<void> StdioTransport::Serve() {
  session_ = server_.OpenSession(*this, TransportKind::kStdio);
  std::thread writer([this] { WriteOut(); });
  const Result<void> read = ReadLines();
  WaitForAnswers();
  session_->Close();
  {
    const std::lock_guard lock(mu_);
    closing_ = true;
  }
  ready_.notify_one();
  writer.join();
  if (!read.ok()) return read;
  if (write_failure_) return *write_failure_;
  return {};
}

// A line grows only up to the bound; past it the rest of the line is read
// and dropped, so memory stays bounded whatever the peer sends.
Result<void> StdioTransport::ReadLines() {
  std::string line;
  bool overlong = false;
  char chunk[kReadChunkBytes];
  while (true) {
    const ssize_t n = ::read(input_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemFailure("read standard input");
    if (n == 0) {
      overlong ? RefuseOverlongLine() : AnswerLine(line);
      Flush();
      return {};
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
      overlong ? RefuseOverlongLine() : AnswerLine(line);
      overlong = false;
      line.clear();
    }
    Flush();
    const std::lock_guard lock(mu_);
    if (write_failure_) return *write_failure_;
  }
}

void StdioTransport::AnswerLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (IsBlank(line)) return;
  WaitForRoom();
  std::optional<mcp::Answered> answered =
      server_.Answer(*session_, RequestContext{}, line,
                     [this](mcp::Answered late) { FinishLate(std::move(late)); });
  if (answered) QueueLine(answered->reply ? *answered->reply : std::string_view(), true);
}

// From whichever thread the handler finished on. Told under the lock: once
// the last answer is in, Serve may return and the transport go.
void StdioTransport::FinishLate(mcp::Answered late) {
  const std::lock_guard lock(mu_);
  --in_flight_;
  if (late.reply) QueueForWriter(*late.reply);
  room_.notify_one();
}

void StdioTransport::RefuseOverlongLine() {
  QueueLine(MarshalStandardError(
                kNullId, NewError(ErrorCodeInvalidRequest,
                                  Format("Invalid Request: the message is longer than %d bytes",
                                         max_message_bytes_),
                                  nullptr)),
            false);
}

bool StdioTransport::Send(std::string message) {
  const std::lock_guard lock(mu_);
  if (write_failure_ || closing_ || output_.size() + message.size() > kMaxQueuedReplyBytes) {
    return false;
  }
  QueueForWriter(message);
  return true;
}

// Another thread than the reader's never waits on the client: what it queues
// is written by whoever writes now, or else by the writer.
void StdioTransport::QueueForWriter(std::string_view message) {
  if (write_failure_) return;
  output_.append(message).push_back('\n');
  if (!writing_) {
    wake_writer_ = true;
    ready_.notify_one();
  }
}

// The reader writes its own replies, saving the writer's wake-up on the way
// of every reply. It waits on the client then, which is the client it reads
// from: a client that stops reading its output stops being read from too.
void StdioTransport::QueueLine(std::string_view reply, bool answered) {
  std::unique_lock lock(mu_);
  if (answered) --in_flight_;
  if (reply.empty()) return;
  room_.wait(lock, [this] { return write_failure_ || output_.size() < kMaxQueuedReplyBytes; });
  if (write_failure_) return;
  output_.append(reply).push_back('\n');
  if (output_.size() >= kFlushBytes && !writing_) WriteQueued(lock);
}

void StdioTransport::Flush() {
  std::unique_lock lock(mu_);
  if (!writing_) WriteQueued(lock);
}

// Each answer still being worked on ends by its handler's own bounds (a
// request to the client has its timeout), so these waits have none of their
// own.
void StdioTransport::WaitForRoom() {
  std::unique_lock lock(mu_);
  // What is queued goes out while the reader waits.
  if (in_flight_ == kMaxRequestsInFlight && !writing_) WriteQueued(lock);
  room_.wait(lock, [this] { return in_flight_ < kMaxRequestsInFlight; });
  ++in_flight_;
}

void StdioTransport::WaitForAnswers() {
  std::unique_lock lock(mu_);
  room_.wait(lock, [this] { return in_flight_ == 0; });
}

// Writes what is queued, and what is queued meanwhile, until nothing is
// left; one writer at a time. After a failed write the output is dropped,
// and the reader finds out.
void StdioTransport::WriteQueued(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  while (!output_.empty() && !write_failure_) {
    writing_buffer_.clear();
    writing_buffer_.swap(output_);
    lock.unlock();
    const Result<void> written = WriteAll(output_fd_, writing_buffer_);
    lock.lock();
    if (!written.ok()) write_failure_ = written.failure();
    room_.notify_all();
  }
  if (write_failure_) output_.clear();
  writing_ = false;
}

// The writer's thread, for what other threads queue.
void StdioTransport::WriteOut() {
  std::unique_lock lock(mu_);
  while (true) {
    ready_.wait(lock, [this] { return (wake_writer_ && !writing_) || closing_; });
    wake_writer_ = false;
    if (!writing_) WriteQueued(lock);
    if (closing_) return;
  }
}

}  // namespace mcp::transport
