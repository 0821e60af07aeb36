// The process-wide line logger. Each line goes to standard error in one write
// and ends in exactly one newline; lines from different threads never mix.
// Lines are written by a thread of their own through a bounded queue
// (log_queue.h): logging never waits for standard error, and when standard
// error falls behind, lines are dropped and counted, and one line says how
// many.
//
// In the text format (the default) a line is headed by the local date and
// time ("2026/12/15 16:15:17 ") and carries the message as it is. In the JSON
// format each line is one object for log shippers:
//
//   {"time":"2026-12-15T16:15:17.042Z","level":"info","message":"..."}
//
// When asked to (the debug level), the transports add one access line per
// request with `LogAccess`; in JSON its fields are keys of their own.
#ifndef QUILLMAR_MCP_SERVER_LOG_H_
#define QUILLMAR_MCP_SERVER_LOG_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/format.h"

namespace mcp {

enum class LogFormat { kText, kJson };

// Takes effect for every line logged afterwards. Call it at start-up, before
// any other thread logs.
void SetLogFormat(LogFormat format);

void LogLine(std::string_view message);

// Waits until every line logged before the call is written, or `bound` has
// passed (false then): the last lines before the process ends come out
// whole when standard error takes them, and a stuck one holds up the end by
// `bound` at most.
bool FlushLog(std::chrono::milliseconds bound);

// Lines dropped since the start because standard error did not take them
// in time.
std::uint64_t DroppedLogLines();

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(Format(format, args...));
}

// The header of a line logged now: local "YYYY/MM/DD HH:MM:SS ".
std::string LogHeader();

// One HTTP request as its access line reports it.
struct HttpAccess {
  std::string_view method{};  // as sent; empty when the head was unreadable
  std::string_view path{};    // the request target less its query; empty as above
  unsigned status = 0;
  std::chrono::nanoseconds duration{0};
  std::string_view peer{};  // "127.0.0.1:54321"; empty when unknown
};

// One WebSocket message as its access line reports it.
struct MessageAccess {
  // What the reply says of the request.
  enum class Outcome {
    kOk,     // a reply without an error
    kError,  // an error reply, with `error_code` when it has one
    kNone,   // no reply (a notification or a client's response)
    kBatch,  // a batch's replies
  };
  std::string_view method{};  // the JSON-RPC method; empty when unreadable
  Outcome outcome = Outcome::kOk;
  std::optional<std::int64_t> error_code{};
  std::chrono::nanoseconds duration{0};
  std::string_view peer{};
};

// Writes the access line of a request.
void LogAccess(const HttpAccess& access);
void LogAccess(const MessageAccess& access);

// The lines as they are written at `now`, newline included.
std::string FormatLogLine(LogFormat format, std::chrono::system_clock::time_point now,
                          std::string_view message);
std::string FormatAccessLine(LogFormat format, std::chrono::system_clock::time_point now,
                             const HttpAccess& access);
std::string FormatAccessLine(LogFormat format, std::chrono::system_clock::time_point now,
                             const MessageAccess& access);

}  // namespace mcp

#endif  // QUILLMAR_MCP_SERVER_LOG_H_
