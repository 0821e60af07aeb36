// Access lines of the real core server, one per HTTP request and per
// WebSocket message at the debug level and none otherwise, in the text and
// the JSON form; and how a message and its reply are summed up for them.
#include "transport/access_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"
#include "tests/websocket/websocket_test_peer.h"

namespace mcp::testing {
namespace {

using quillmar::testing::Environment;
using quillmar::testing::ServerProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The two requests carry different outcomes into the log: a known method that succeeds and an
// unknown one that fails with -32601. Both have an id, so each gets a reply to read.
constexpr char kToolsList[] = R"({"jsonrpc":"2.0","id":"1","method":"tools/list"})";
constexpr char kUnknownMethod[] = R"({"jsonrpc":"2.0","id":"2","method":"nope"})";
// The close status in network byte order: 0x03 * 256 + 0xe8 = 1000, the code that the line below
// names.
constexpr char kNormalClose[] = "\x03\xe8";
// Logged at the default level too, so each run can wait for it as the end of its traffic.
constexpr char kClosedLine[] = "WebSocket error: websocket: close 1000 (normal)";

// What the server logged for the same traffic: a POST /mcp, then a WebSocket
// upgrade, a tools/list, an unknown method and a close. `ws_peer` is the
// WebSocket client's address as the server logs it.
std::string LogOfTraffic(const Environment& environment, std::string& ws_peer) {
  const std::unique_ptr<ServerProcess> server = ServerProcess::StartOnFreePort(environment);
  EXPECT_NE(server, nullptr);
  // The EXPECT above only records the failure, and ASSERT cannot be used in a function that
  // returns a value, so the null case leaves here before `server` is used.
  if (server == nullptr) return "";
  const std::string call = R"({"jsonrpc":"2.0","id":"7","method":"tools/list"})";
  EXPECT_EQ(quillmar::testing::Roundtrip(server->port(),
                                         "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                             std::to_string(call.size()) + "\r\n\r\n" + call)
                .status,
            200);
  RawClient client(static_cast<std::uint16_t>(server->port()));
  EXPECT_THAT(client.Upgrade(), StartsWith("HTTP/1.1 101 "));
  // The client's local port is the remote port the server sees, which ties the WebSocket lines to
  // this one connection.
  ws_peer = "127.0.0.1:" + std::to_string(client.LocalPort());
  // Each reply is read before the next message goes out, so both requests have been answered by
  // the time the close is sent.
  for (const char* message : {kToolsList, kUnknownMethod}) {
    client.SendText(message);
    EXPECT_TRUE(client.ReadFrame().has_value());
  }
  // 0x88 is the final-fragment bit 0x80 plus opcode 8, a close. The length is given as 2 so that
  // the terminating null of the array is not sent.
  client.SendFrame(0x88, std::string_view(kNormalClose, 2));
  EXPECT_TRUE(server->WaitForLog(kClosedLine));
  // Room for a line that should not come, written after its reply went out.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return server->Log();
}

// Splits at line feeds and drops them; a line feed at the end of the log adds no empty last line.
std::vector<std::string> Lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream stream(log);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(AccessLogTest, TheDefaultLogHasNoAccessLine) {
  std::string ws_peer;
  const std::string log = LogOfTraffic({}, ws_peer);
  // Without this, an empty log would pass the checks below, which only look for what is absent.
  ASSERT_THAT(log, HasSubstr(kClosedLine));
  for (const std::string& line : Lines(log)) {
    // Cuts off the header before the message. The min keeps `substr` from throwing on a line
    // shorter than the header, which then gives an empty message.
    const std::string message = line.substr(std::min(line.size(), LogHeader().size()));
    EXPECT_THAT(message, ::testing::Not(StartsWith("HTTP "))) << line;
    EXPECT_THAT(message, ::testing::Not(StartsWith("WebSocket tools/list"))) << line;
    EXPECT_THAT(message, ::testing::Not(StartsWith("WebSocket nope"))) << line;
  }
}

// `message` with its duration ("0.052ms") as "<ms>", the one field that varies.
std::string WithoutDuration(const std::string& message) {
  std::istringstream fields(message);
  std::string result;
  for (std::string field; fields >> field;) {
    if (!result.empty()) result += ' ';
    result += field.ends_with("ms") && field.find('.') != std::string::npos ? "<ms>" : field;
  }
  return result;
}

TEST(AccessLogTest, DebugAddsOneTextLinePerRequestAndMessage) {
  std::string ws_peer;
  const std::string log = LogOfTraffic({{"MCP_LOG_LEVEL", "DEBUG"}}, ws_peer);
  std::vector<std::string> access;
  for (const std::string& line : Lines(log)) {
    const std::string message = line.substr(std::min(line.size(), LogHeader().size()));
    // Picks access lines by how they start, which leaves out the "WebSocket error" line of the
    // close.
    if (message.starts_with("HTTP ") || message.starts_with("WebSocket tools/list") ||
        message.starts_with("WebSocket nope")) {
      access.push_back(WithoutDuration(message));
    }
  }
  // The match is on exactly four lines in any order, so a doubled or extra line fails. The POST
  // went over its own connection, whose port the test does not learn, so only its address is
  // checked.
  EXPECT_THAT(access,
              ::testing::UnorderedElementsAre(StartsWith("HTTP POST /mcp 200 <ms> 127.0.0.1:"),
                                              "HTTP GET /ws 101 <ms> " + ws_peer,
                                              "WebSocket tools/list ok <ms> " + ws_peer,
                                              "WebSocket nope -32601 <ms> " + ws_peer))
      << log;
}

// The members of a JSON line that the test can know in advance.
std::string FixedMembers(const Value& line) {
  // Members come out in the order of this list, whatever their order in the JSON, and absent ones
  // are skipped. The time and the duration are not listed because they vary.
  std::string fixed;
  for (const char* key : {"level", "message", "method", "path", "status", "rpc_method", "outcome",
                          "error_code", "peer"}) {
    const Value* member = line.find(key);
    if (member == nullptr) continue;
    // Strings go in without quotes and other values as JSON, so a numeric status gives
    // "status=200".
    const std::string text =
        member->is_string() ? std::string(member->as_string()) : *WriteJson(*member);
    fixed += std::string(key) + "=" + text + " ";
  }
  return fixed;
}

TEST(AccessLogTest, DebugAndJsonWriteEveryLineAsOneJsonObject) {
  std::string ws_peer;
  const std::string log =
      LogOfTraffic({{"MCP_LOG_LEVEL", "debug"}, {"MCP_LOG_FORMAT", "json"}}, ws_peer);
  std::vector<std::string> access;
  bool start_line_seen = false;
  for (const std::string& text : Lines(log)) {
    Result<Value> line = ReadJson(text);
    // Stops the test at a line that is not a JSON object, since the lookups below dereference it.
    ASSERT_TRUE(line.ok() && line->is_map()) << text;
    for (const char* key : {"time", "level", "message"}) {
      ASSERT_NE(line->find(key), nullptr) << text;
      EXPECT_TRUE(line->find(key)->is_string()) << text;
    }
    start_line_seen |=
        line->find("message")->as_string().starts_with("Starting Quillmar Core MCP Server on :");
    // Every debug line counts as an access line here, so a debug line of another kind fails for
    // want of a duration or in the final match.
    if (line->find("level")->as_string() != "debug") continue;
    ASSERT_NE(line->find("duration_ms"), nullptr) << text;
    EXPECT_GE(line->find("duration_ms")->as_double(), 0) << text;
    access.push_back(FixedMembers(*line));
  }
  EXPECT_TRUE(start_line_seen) << log;
  // The space at the end matches the one `FixedMembers` leaves after each member.
  const std::string peer = "peer=" + ws_peer + " ";
  EXPECT_THAT(access,
              ::testing::UnorderedElementsAre(
                  StartsWith("level=debug message=HTTP request method=POST path=/mcp status=200 "
                             "peer=127.0.0.1:"),
                  "level=debug message=HTTP request method=GET path=/ws status=101 " + peer,
                  "level=debug message=WebSocket message rpc_method=tools/list outcome=ok " + peer,
                  "level=debug message=WebSocket message rpc_method=nope outcome=error "
                  "error_code=-32601 " +
                      peer))
      << log;
}

// Calls `AccessOf` directly, with no server, on replies made up for each outcome.
TEST(AccessSummaryTest, TellsTheOutcomeFromWhatTheServerAnswered) {
  struct Case {
    std::optional<std::string> reply;
    std::string method;
    std::string error_type;
    int error_code;
    MessageAccess::Outcome outcome;
    std::optional<std::int64_t> logged_code;
  };
  using enum MessageAccess::Outcome;
  // The error object in the second reply is empty, so the -32601 expected for it can only come
  // from `error_code`. A tool error still counts as kOk and logs no code, no reply gives kNone,
  // and an array of replies gives kBatch with an empty method.
  const std::vector<Case> cases = {
      {R"({"id":"1","result":{}})", "tools/list", "", 0, kOk, {}},
      {R"({"id":"2","error":{}})", "nope", "-32601", -32601, kError, -32601},
      {R"({"result":{"isError":true}})", "tools/call", "tool_error", 0, kOk, {}},
      {std::nullopt, "notifications/initialized", "", 0, kNone, {}},
      {R"([{"id":1,"result":{}}])", "", "", 0, kBatch, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Answered answered;
    answered.reply = c.reply;
    answered.method = c.method;
    answered.error_type = c.error_type;
    answered.error_code = c.error_code;
    const MessageAccess access =
        transport::AccessOf(answered, {"1.2.3.4:5"}, std::chrono::milliseconds(3));
    EXPECT_EQ(access.method, c.method);
    EXPECT_EQ(access.outcome, c.outcome);
    EXPECT_EQ(access.error_code, c.logged_code);
    EXPECT_EQ(access.peer, "1.2.3.4:5");
    EXPECT_EQ(access.duration, std::chrono::milliseconds(3));
  }
}

}  // namespace
}  // namespace mcp::testing
