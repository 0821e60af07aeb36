// `core-server --stdio` and the other flags, driven through real pipes: one
// message per line in, one reply per line out, logs apart, and the exit
// status at the end of input and on a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace quillmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Starts a fresh process for each case, feeds its standard input and checks what comes out, what
// is logged and how it exits. Replies does this for the table and for the length limit: it writes
// all the input, closes it, and reads until the output ends. The signal and network tests drive
// the process step by step instead, because they need it alive while its input is still open.
struct StdioCase {
  const char* name;
  std::string input;                 // written whole, then the input is closed
  std::vector<std::string> replies;  // every line of the output, in order
};

class StdioTest : public ::testing::TestWithParam<StdioCase> {};

// Runs the server over `input` and collects its output until it exits.
std::vector<std::string> Replies(const std::string& input, const Environment& environment = {}) {
  auto server = ServerProcess::SpawnPiped(environment, {"--stdio"});
  EXPECT_NE(server, nullptr);
  // EXPECT_NE records the failure but does not stop, and gtest's ASSERT macros cannot be used in a
  // function that returns a value, so the null case has to leave by hand.
  if (server == nullptr) return {};
  EXPECT_TRUE(server->WriteInput(input));
  // The end of input is what makes the server finish. Without it the loop below would go on
  // waiting for another line.
  server->CloseInput();
  std::vector<std::string> lines;
  while (std::optional<std::string> line = server->ReadOutputLine()) lines.push_back(*line);
  EXPECT_EQ(server->WaitForExit(), 0);
  EXPECT_THAT(server->Log(), Not(HasSubstr("Starting Quillmar Core MCP Server")));
  return lines;
}

TEST_P(StdioTest, AnswersLineByLine) { EXPECT_EQ(Replies(GetParam().input), GetParam().replies); }

// In one_per_line, four lines give two replies: the notification and the empty line give none, and
// a line ending in CRLF is read like the others. In escaped_line_feeds_stay_escaped, the input
// holds a backslash and an n, not a real line feed. The reply must keep them that way, since a raw
// line feed would split it into two lines.
INSTANTIATE_TEST_SUITE_P(
    Lines, StdioTest,
    ::testing::Values(
        StdioCase{"one_per_line",
                  "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
                  "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                  "\n"
                  "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"method\":\"ping\"}\r\n",
                  {R"({"jsonrpc":"2.0","id":1,"result":{}})",
                   R"({"jsonrpc":"2.0","id":"b","result":{}})"}},
        StdioCase{"last_line_without_line_feed",
                  R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                  {R"({"jsonrpc":"2.0","id":2,"result":{}})"}},
        StdioCase{
            "batch_on_one_line",
            R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])"
            "\n",
            {R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{}}])"}},
        StdioCase{
            "escaped_line_feeds_stay_escaped",
            "{\"jsonrpc\":\"2.0\",\"id\":\"a\\nb\",\"method\":\"x\\ny\"}\n",
            {R"({"jsonrpc":"2.0","id":"a\nb","error":{"code":-32601,"message":"Method x\ny not found"}})"}},
        StdioCase{"nothing", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is 64 bytes: the 100 blanks pass it and the 40-byte ping does not. The second overlong
// line has no line feed, so the refusal is also checked where the input simply ends. The order of
// the replies shows that reading resumes at the next line after a refusal.
TEST(StdioLimitsTest, OverlongLinesAreRefusedAndTheOthersAnswered) {
  const std::string overlong(100, ' ');
  const std::vector<std::string> replies =
      Replies(overlong + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n" + overlong,
              {{"MCP_MAX_MESSAGE_BYTES", "64"}});
  const std::string refusal =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: )"
      R"(the message is longer than 64 bytes"}})";
  EXPECT_EQ(replies, (std::vector<std::string>{refusal, R"({"jsonrpc":"2.0","id":3,"result":{}})",
                                               refusal}));
}

TEST(StdioSignalTest, EndsWithStatusZeroOnASignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    auto server = ServerProcess::SpawnPiped({}, {"--stdio"});
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->WriteInput("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"));
    // Waiting for a reply proves the server is up and serving before the signal is sent. The input
    // is left open, so the exit that follows comes from the signal and not from the end of input.
    ASSERT_EQ(server->ReadOutputLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    server->Signal(signal);
    EXPECT_EQ(server->WaitForExit(), 0) << signal;
    EXPECT_THAT(server->Log(), HasSubstr("Shutting down MCP server..."));
  }
}

TEST(StdioNetworkTest, ServesTheNetworkToWhenItsPortIsSet) {
  const int port = FreePort();
  auto server = ServerProcess::SpawnPiped({{"MCP_PORT", std::to_string(port)}}, {"--stdio"});
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->WaitUntilListening(port));
  // Closing the input ends the whole process, even though it is also listening on a port.
  server->CloseInput();
  EXPECT_EQ(server->WaitForExit(), 0);
}

TEST(FlagsTest, HelpAndVersionPrintAndExit) {
  struct Case {
    const char* flag;
    const char* starts;
    const char* holds;
  };
  for (const Case& c : {Case{"--version", "core-server 1.0.0", "core-server 1.0.0"},
                        Case{"--help", "Usage: core-server", "MCP_DIALECT"}}) {
    auto process = ServerProcess::SpawnPiped({}, {c.flag});
    ASSERT_NE(process, nullptr);
    // ReadOutputLine returns lines without their line feed, so it is added back to keep the lines
    // of the help text apart.
    std::string output;
    while (std::optional<std::string> line = process->ReadOutputLine()) output += *line + "\n";
    EXPECT_THAT(output, StartsWith(c.starts)) << c.flag;
    EXPECT_THAT(output, HasSubstr(c.holds)) << c.flag;
    EXPECT_EQ(process->WaitForExit(), 0) << c.flag;
  }
}

}  // namespace
}  // namespace quillmar::testing
