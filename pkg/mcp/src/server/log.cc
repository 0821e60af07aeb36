/*
 * Turns log messages and access records into text or JSON lines and queues them for standard
 * error. The Log functions take the time and build the line on the calling thread, then push it to
 * one shared LogQueue. The queue's writer thread alone calls WriteToStandardError, so callers do
 * not wait for the write itself. The format functions take format and time as arguments, so their
 * result does not depend on `log_format`.
 */
#include "quillmar/mcp/server/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "quillmar/mcp/protocol/json.h"
#include "server/log_queue.h"

namespace mcp {
namespace {

// Set once at start-up; atomic as the writer thread may already run then.
std::atomic<LogFormat> log_format = LogFormat::kText;

// What a client sent is cut to this many bytes in a line, so that one line
// stays small whatever the request.
constexpr std::size_t kMaxClientTextBytes = 1024;
constexpr std::string_view kCutMark = "...";

// What may wait for standard error: a few thousand lines, 1 MiB at most.
constexpr LogQueue::Bounds kStandardErrorBounds{.lines = 4096, .bytes = std::size_t{1} << 20};

// Called by the log's writer thread alone, so lines never mix.
void WriteToStandardError(std::string_view line) {
  // One write may take only part of the line, so the loop goes on from where it stopped. An
  // interrupted call is repeated; any other error gives up the rest of the line.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

std::string LocalHeader(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buffer[32];
  // The trailing space in the pattern separates the header from the message that follows.
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, length);
}

// RFC 3339 in UTC with milliseconds: "2026-12-15T16:15:17.042Z".
std::string UtcTime(std::chrono::system_clock::time_point now) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  // For example, 1500042 ms gives 1500 whole seconds here and 42 below, padded to three digits:
  // "1970-01-01T00:25:00.042Z".
  const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[40];
  std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  length +=
      static_cast<std::size_t>(std::snprintf(buffer + length, sizeof buffer - length, ".%03dZ",
                                             static_cast<int>(since_epoch.count() % 1000)));
  return std::string(buffer, length);
}

// Returns a view into the caller's text, not a copy. Text of exactly 1024 bytes stays whole; `cut`
// tells the caller to add the mark.
std::string_view CutClientText(std::string_view text, bool& cut) {
  cut = text.size() > kMaxClientTextBytes;
  return cut ? text.substr(0, kMaxClientTextBytes) : text;
}

// A space-free field of a text line: "-" when empty, and every byte that
// could split or forge a line (controls, space, quote, backslash) as \xHH.
void AppendTextField(std::string_view text, std::string& line) {
  if (text.empty()) {
    line.push_back('-');
    return;
  }
  bool cut = false;
  // The limit counts bytes before escaping, and an escaped byte takes four, so a field can reach
  // 4096 bytes plus the mark.
  for (const char c : CutClientText(text, cut)) {
    // Where char is signed, bytes from 0x80 up would be negative: they would fail the test below
    // and give a wrong index into kHex. As unsigned they pass through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte != 0x7f && c != '"' && c != '\\') {
      line.push_back(c);
      continue;
    }
    constexpr std::string_view kHex = "0123456789abcdef";
    // A newline, 0x0a, becomes \x0a: the high four bits pick the first digit, the low four the
    // second.
    line.append("\\x").push_back(kHex[byte >> 4]);
    line.push_back(kHex[byte & 0xf]);
  }
  if (cut) line.append(kCutMark);
}

// Milliseconds with three decimals: "0.052".
void AppendMilliseconds(std::chrono::nanoseconds duration, std::string& out) {
  char buffer[32];
  // 52000 ns divided by 1e6 is 0.052. The buffer is ample: even the largest count needs only 13
  // digits before the point.
  const double milliseconds = static_cast<double>(duration.count()) / 1e6;
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, milliseconds, std::chars_format::fixed, 3);
  out.append(buffer, error == std::errc() ? end : buffer);
}

// Builds one JSON object member by member, in the order given.
class JsonLine {
 public:
  JsonLine(std::chrono::system_clock::time_point now, std::string_view level,
           std::string_view message) {
    line_.push_back('{');
    String("time", UtcTime(now));
    String("level", level);
    String("message", message);
  }

  void String(std::string_view key, std::string_view value) {
    Key(key);
    AppendJsonString(value, line_);
  }

  void ClientString(std::string_view key, std::string_view value) {
    bool cut = false;
    // Cuts before escaping, so the cut never falls inside an escape sequence and the mark lands
    // within the quotes.
    std::string text(CutClientText(value, cut));
    if (cut) text.append(kCutMark);
    String(key, text);
  }

  void Integer(std::string_view key, std::int64_t value) {
    Key(key);
    line_.append(std::to_string(value));
  }

  // The members every access line ends with.
  std::string FinishAccess(std::chrono::nanoseconds duration, std::string_view peer) && {
    // Written without quotes, so readers of the JSON get a number.
    Key("duration_ms");
    AppendMilliseconds(duration, line_);
    String("peer", peer);
    return std::move(*this).Finish();
  }

  // Moves the line out, so it can be called only on an object that is being given up.
  std::string Finish() && {
    line_.append("}\n");
    return std::move(line_);
  }

 private:
  void Key(std::string_view key) {
    // Only the opening brace is there before the first member, which therefore gets no comma.
    if (line_.size() > 1) line_.push_back(',');
    AppendJsonString(key, line_);
    line_.push_back(':');
  }

  std::string line_;
};

std::string_view OutcomeName(MessageAccess::Outcome outcome) {
  switch (outcome) {
    case MessageAccess::Outcome::kOk:
      return "ok";
    case MessageAccess::Outcome::kError:
      return "error";
    case MessageAccess::Outcome::kNone:
      return "none";
    case MessageAccess::Outcome::kBatch:
      return "batch";
  }
  // Reached only by a value outside the enum.
  return "error";
}

std::string TextLine(std::chrono::system_clock::time_point now, std::string_view message) {
  std::string line = LocalHeader(std::chrono::system_clock::to_time_t(now));
  line.append(message);
  // A message that brings its own newline gets no second one. The header keeps `line` from being
  // empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

// `message` followed by the fields every access line ends with.
std::string TextAccessLine(std::chrono::system_clock::time_point now, std::string message,
                           std::chrono::nanoseconds duration, std::string_view peer) {
  message.push_back(' ');
  AppendMilliseconds(duration, message);
  message.append("ms ");
  AppendTextField(peer, message);
  return TextLine(now, message);
}

// Access lines carry this level in JSON, other lines "info"; text lines show no level.
constexpr std::string_view kDebug = "debug";

// Relaxed order is enough, as no other data is published through the format.
LogFormat CurrentFormat() { return log_format.load(std::memory_order_relaxed); }

// LogQueue passes this straight to the sink, so a notice is not itself held to the queue's bounds.
// Its time is that of writing, not of the drops.
std::string DropNoticeLine(std::uint64_t dropped) {
  return FormatLogLine(
      CurrentFormat(), std::chrono::system_clock::now(),
      Format("Dropped %d log lines: standard error did not take them in time", dropped));
}

// The first call builds the queue and so starts its writer thread; the language makes this safe
// when several threads log at once.
LogQueue& StandardErrorQueue() {
  // Never destroyed: lines may be logged while the process ends.
  static LogQueue* const queue =
      new LogQueue(kStandardErrorBounds, &WriteToStandardError, &DropNoticeLine);
  return *queue;
}

}  // namespace

void SetLogFormat(LogFormat format) { log_format.store(format, std::memory_order_relaxed); }

std::string LogHeader() { return LocalHeader(std::time(nullptr)); }

std::string FormatLogLine(LogFormat format, std::chrono::system_clock::time_point now,
                          std::string_view message) {
  if (format == LogFormat::kText) return TextLine(now, message);
  // Drops one trailing newline, which would otherwise end up inside the JSON string; Finish adds
  // the one that ends the line.
  if (message.ends_with('\n')) message.remove_suffix(1);
  return JsonLine(now, "info", message).Finish();
}

// Text: "HTTP GET /health 200 0.052ms 127.0.0.1:54321".
std::string FormatAccessLine(LogFormat format, std::chrono::system_clock::time_point now,
                             const HttpAccess& access) {
  if (format == LogFormat::kText) {
    std::string message = "HTTP ";
    AppendTextField(access.method, message);
    message.push_back(' ');
    AppendTextField(access.path, message);
    message.append(" ").append(std::to_string(access.status));
    return TextAccessLine(now, std::move(message), access.duration, access.peer);
  }
  JsonLine line(now, kDebug, "HTTP request");
  line.ClientString("method", access.method);
  line.ClientString("path", access.path);
  line.Integer("status", access.status);
  return std::move(line).FinishAccess(access.duration, access.peer);
}

// Text: "WebSocket tools/call ok 0.088ms 127.0.0.1:54321", with the error
// code in place of "ok" for an error reply.
std::string FormatAccessLine(LogFormat format, std::chrono::system_clock::time_point now,
                             const MessageAccess& access) {
  // An error without a code falls back to the word "error" in text, and in JSON simply has no
  // "error_code" member.
  const bool coded = access.outcome == MessageAccess::Outcome::kError && access.error_code;
  if (format == LogFormat::kText) {
    std::string message = "WebSocket ";
    AppendTextField(access.method, message);
    message.push_back(' ');
    // Both branches become a string_view; the temporary string from to_string lives until append
    // has copied it.
    message.append(coded ? std::to_string(*access.error_code) : OutcomeName(access.outcome));
    return TextAccessLine(now, std::move(message), access.duration, access.peer);
  }
  JsonLine line(now, kDebug, "WebSocket message");
  line.ClientString("rpc_method", access.method);
  line.String("outcome", OutcomeName(access.outcome));
  if (coded) line.Integer("error_code", *access.error_code);
  return std::move(line).FinishAccess(access.duration, access.peer);
}

void LogLine(std::string_view message) {
  StandardErrorQueue().Push(
      FormatLogLine(CurrentFormat(), std::chrono::system_clock::now(), message));
}

void LogAccess(const HttpAccess& access) {
  StandardErrorQueue().Push(
      FormatAccessLine(CurrentFormat(), std::chrono::system_clock::now(), access));
}

void LogAccess(const MessageAccess& access) {
  StandardErrorQueue().Push(
      FormatAccessLine(CurrentFormat(), std::chrono::system_clock::now(), access));
}

// Waits for the lines accepted before the call, not for later ones; false when `bound` runs out
// first.
bool FlushLog(std::chrono::milliseconds bound) { return StandardErrorQueue().Flush(bound); }

// A running total, which the drop notices do not reset.
std::uint64_t DroppedLogLines() { return StandardErrorQueue().dropped(); }

}  // namespace mcp
