// The forms of the log lines: the text lines (local date and time, then the
// message), the JSON objects, and both forms of the access lines.
#include "quillmar/mcp/server/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace mcp {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-12-15 16:15:17.042 UTC.
const system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 16h + 15min + 17s + 42ms;

// The local date and time header a text line logged at kNow starts with.
std::string LocalHeaderAtNow() {
  // The header ends at whole seconds, so the 42 ms of kNow show in the JSON lines and not here.
  const std::time_t when = system_clock::to_time_t(kNow);
  std::tm local{};
  // localtime_r follows the zone of the machine running the test, so the expected header is
  // computed rather than written out. A literal would match in some zones and fail in others.
  localtime_r(&when, &local);
  // The header takes 20 characters with its closing space, as in "2026/12/15 16:15:17 ", and
  // strftime returns that length without the terminator, so the string holds exactly the header.
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local));
}

// JSON lines give the time in UTC, so unlike the local header this can be a literal. It stops
// after the comma for the cases to append their remaining fields.
constexpr char kJsonStart[] = R"({"time":"2026-12-15T16:15:17.042Z",)";

struct LineCase {
  const char* name;
  std::string line;      // as formatted
  std::string expected;  // a text line less its header, or a whole JSON line
};

std::vector<LineCase> Cases() {
  const HttpAccess health{.method = "GET",
                          .path = "/health",
                          .status = 200,
                          .duration = 52us,
                          .peer = "127.0.0.1:54321"};
  // For the unset method, path and peer the text form writes "-", which keeps its columns in
  // place, while the JSON form keeps the keys with empty strings.
  const HttpAccess unreadable{.status = 408, .duration = 1500ms};
  // At 1101 characters the path exceeds the 1024 that the text form keeps: the slash and 1023
  // letters are written, then "...".
  const std::string long_path = "/" + std::string(1100, 'a');
  // The text form writes the space, quote, backslash, \x01 and \x7f as \x and two hex digits, so
  // the path stays one column. The JSON form escapes the quote, the backslash and \x01 but leaves
  // \x7f. Both pass the UTF-8 pair c3 a9 through unchanged.
  const HttpAccess hostile{.method = "GET",
                           .path = "/a b\"c\\d\x01\x7f\xc3\xa9",
                           .status = 404,
                           .duration = 0ns,
                           .peer = "[::1]:80"};
  const HttpAccess overlong{.method = "GET", .path = long_path, .status = 404};
  const MessageAccess call{.method = "tools/call",
                           .outcome = MessageAccess::Outcome::kOk,
                           .duration = 88us,
                           .peer = "127.0.0.1:54321"};
  // In the text form the code takes the place of the outcome, as in "nope -32601". The JSON form
  // keeps the outcome "error" and adds error_code beside it.
  const MessageAccess unknown{.method = "nope",
                              .outcome = MessageAccess::Outcome::kError,
                              .error_code = -32601,
                              .duration = 1us,
                              .peer = "127.0.0.1:1"};
  const MessageAccess unparsable{.outcome = MessageAccess::Outcome::kError, .error_code = -32700};
  const MessageAccess notification{.method = "notifications/initialized",
                                   .outcome = MessageAccess::Outcome::kNone};
  const MessageAccess batch{.outcome = MessageAccess::Outcome::kBatch};
  // An error without a code falls back to the word "error". The newline in the method is written
  // as \x0a, so the entry stays on one line.
  const MessageAccess codeless{.method = "x\ny", .outcome = MessageAccess::Outcome::kError};
  constexpr LogFormat kText = LogFormat::kText;
  constexpr LogFormat kJson = LogFormat::kJson;
  const std::string j = kJsonStart;
  return {
      {"TextLine", FormatLogLine(kText, kNow, "Starting on :3001"), "Starting on :3001\n"},
      {"TextLineEndingInNewline", FormatLogLine(kText, kNow, "Shutting down MCP server...\n"),
       "Shutting down MCP server...\n"},
      {"JsonLine", FormatLogLine(kJson, kNow, "Shutting down MCP server...\n"),
       j + R"("level":"info","message":"Shutting down MCP server..."})" + "\n"},
      {"JsonLineEscaped", FormatLogLine(kJson, kNow, "say \"hi\"\n\x01<"),
       j + R"("level":"info","message":"say \"hi\"\n\u0001\u003c"})" + "\n"},
      {"HttpText", FormatAccessLine(kText, kNow, health),
       "HTTP GET /health 200 0.052ms 127.0.0.1:54321\n"},
      {"HttpJson", FormatAccessLine(kJson, kNow, health),
       j + R"("level":"debug","message":"HTTP request","method":"GET","path":"/health",)" +
           R"("status":200,"duration_ms":0.052,"peer":"127.0.0.1:54321"})" + "\n"},
      {"UnreadableText", FormatAccessLine(kText, kNow, unreadable), "HTTP - - 408 1500.000ms -\n"},
      {"UnreadableJson", FormatAccessLine(kJson, kNow, unreadable),
       j + R"("level":"debug","message":"HTTP request","method":"","path":"",)" +
           R"("status":408,"duration_ms":1500.000,"peer":""})" + "\n"},
      {"HostileText", FormatAccessLine(kText, kNow, hostile),
       "HTTP GET /a\\x20b\\x22c\\x5cd\\x01\\x7f\xc3\xa9 404 0.000ms [::1]:80\n"},
      {"HostileJson", FormatAccessLine(kJson, kNow, hostile),
       j + R"("level":"debug","message":"HTTP request","method":"GET",)" +
           R"("path":"/a b\"c\\d\u0001)" + "\x7f\xc3\xa9" +
           R"(","status":404,"duration_ms":0.000,"peer":"[::1]:80"})" + "\n"},
      {"OverlongText", FormatAccessLine(kText, kNow, overlong),
       "HTTP GET " + long_path.substr(0, 1024) + "... 404 0.000ms -\n"},
      {"WebSocketText", FormatAccessLine(kText, kNow, call),
       "WebSocket tools/call ok 0.088ms 127.0.0.1:54321\n"},
      {"WebSocketJson", FormatAccessLine(kJson, kNow, call),
       j + R"("level":"debug","message":"WebSocket message","rpc_method":"tools/call",)" +
           R"("outcome":"ok","duration_ms":0.088,"peer":"127.0.0.1:54321"})" + "\n"},
      {"ErrorText", FormatAccessLine(kText, kNow, unknown),
       "WebSocket nope -32601 0.001ms 127.0.0.1:1\n"},
      {"ErrorJson", FormatAccessLine(kJson, kNow, unknown),
       j + R"("level":"debug","message":"WebSocket message","rpc_method":"nope",)" +
           R"("outcome":"error","error_code":-32601,"duration_ms":0.001,"peer":"127.0.0.1:1"})" +
           "\n"},
      {"UnparsableText", FormatAccessLine(kText, kNow, unparsable),
       "WebSocket - -32700 0.000ms -\n"},
      {"NotificationText", FormatAccessLine(kText, kNow, notification),
       "WebSocket notifications/initialized none 0.000ms -\n"},
      {"BatchJson", FormatAccessLine(kJson, kNow, batch),
       j + R"("level":"debug","message":"WebSocket message","rpc_method":"",)" +
           R"("outcome":"batch","duration_ms":0.000,"peer":""})" + "\n"},
      {"CodelessErrorText", FormatAccessLine(kText, kNow, codeless),
       "WebSocket x\\x0ay error 0.000ms -\n"},
  };
}

TEST(LogLineTest, EachFormatWritesItsLinesExactly) {
  const std::string header = LocalHeaderAtNow();
  for (const LineCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A text line starts with the digits of the year, so an opening brace is enough to pick out
    // the JSON lines, which are compared whole.
    if (c.line.starts_with('{')) {
      EXPECT_EQ(c.line, c.expected);
      continue;
    }
    // Asserted rather than expected, because substr below throws if the line is shorter than the
    // header.
    ASSERT_TRUE(c.line.starts_with(header)) << c.line;
    EXPECT_EQ(c.line.substr(header.size()), c.expected);
  }
}

}  // namespace
}  // namespace mcp
