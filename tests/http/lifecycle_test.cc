// The process from start to end: configuration, log lines, signals and exit
// statuses.
#include <gtest/gtest-spi.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "app/config/settings.h"
#include "quillmar/mcp/transport/event_loop.h"
#include "tests/http/http_test_util.h"

namespace quillmar::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Whether `line` starts with a local date and time header, "2026/12/15 16:15:17 ".
bool HasLogHeader(std::string_view line) {
  // A '0' in the shape stands for a digit, and each other character must match as it is. With its
  // trailing space the shape is 20 characters long, which is the offset at which LogMessages cuts
  // the header off.
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  // The loop below indexes the line over the whole length of the shape, so a shorter line has to
  // be turned away first. A longer one is fine, as only its start is compared.
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // Digits are not checked for their range: month 99 would pass, while "2026-12-15" fails at
    // index 4, where a slash is due.
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// The log split into lines, each checked for the date and time header and
// the single newline that ends it; the messages are returned, less the
// metrics task's own line, whose place among the others is not fixed.
std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> messages;
  std::size_t start = 0;
  // An empty log gives an empty list and no failure, so callers that need a message must check for
  // one.
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line: " << log.substr(start);
    // The expectation above only records the failure. Without this break, npos + 1 would wrap to 0
    // and the loop would begin again at the top, without end.
    if (end == std::string::npos) break;
    const std::string line = log.substr(start, end - start);
    EXPECT_TRUE(HasLogHeader(line)) << line;
    // A line that failed the header check may be shorter than 20 characters, where substr would
    // throw; it is kept whole, so that it still shows up in the caller's comparison.
    const std::string message = line.size() >= 20 ? line.substr(20) : line;
    if (!message.starts_with("Starting metrics server on ")) messages.push_back(message);
    start = end + 1;
  }
  return messages;
}

std::vector<std::string> StartLines(const std::string& addr) {
  return {"Starting Quillmar Core MCP Server on " + addr, "MCP server starting on " + addr,
          "Health check: http://" + addr + "/health", "WebSocket: ws://" + addr + "/",
          "HTTP: http://" + addr + "/mcp"};
}

// The parameter is the number of the signal to send.
class SignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalTest, EndsTheProcessWithStatusZeroEvenMidRequest) {
  std::unique_ptr<ServerProcess> server = ServerProcess::StartOnFreePort();
  ASSERT_NE(server, nullptr);
  // The header promises 100 bytes of body and only 10 follow, so the server is still waiting for
  // the rest when the signal comes. The connection stays open until the test ends; the exit cannot
  // be owed to the client hanging up.
  RawConnection in_progress(server->port());
  in_progress.Send("POST /mcp HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"");

  server->Signal(GetParam());
  EXPECT_EQ(server->WaitForExit(), 0);
  std::vector<std::string> expected = StartLines(":" + std::to_string(server->port()));
  expected.push_back("Shutting down MCP server...");
  // The comparison takes in the whole log, so a further line, say about the request cut short,
  // would fail the test too. It is read after the exit, when nothing more can be added.
  EXPECT_EQ(LogMessages(server->Log()), expected);
}

INSTANTIATE_TEST_SUITE_P(InterruptAndTerminate, SignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           // Without this function the instances would be called 0 and 1.
                           // GoogleTest wants such names unique and made of letters, digits and
                           // underscores.
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(LifecycleTest, ATakenPortEndsTheSecondInstanceWithStatusOne) {
  std::unique_ptr<ServerProcess> first = ServerProcess::StartOnFreePort();
  ASSERT_NE(first, nullptr);
  const std::string port = std::to_string(first->port());
  // The metrics port is a free one of its own, so that the only clash with the first instance is
  // over the MCP port.
  std::unique_ptr<ServerProcess> second =
      ServerProcess::Spawn({{"MCP_PORT", port}, {"MCP_METRICS_PORT", std::to_string(FreePort())}});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->WaitForExit(), 1);

  const std::vector<std::string> messages = LogMessages(second->Log());
  // Five start lines, logged even though the bind then fails, and the failure itself. This has to
  // be an ASSERT: on an empty list, end() - 1 and back() below would be undefined.
  ASSERT_EQ(messages.size(), 6u) << second->Log();
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.end() - 1), StartLines(":" + port));
  EXPECT_EQ(messages.back(),
            "Failed to start server: listen tcp :" + port + ": bind: Address already in use");
  // The first instance must go on serving after the other failed to take its port.
  EXPECT_EQ(Roundtrip(first->port(), Request("GET", "/health")).status, 200);
}

TEST(LifecycleTest, AnUnusablePortEndsTheProcessWithStatusOne) {
  // The space before 8080 is not trimmed: it reaches the listen address, which becomes ": 8080",
  // and listening on that fails.
  std::unique_ptr<ServerProcess> server = ServerProcess::Spawn(
      {{"MCP_PORT", " 8080"}, {"MCP_METRICS_PORT", std::to_string(FreePort())}});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->WaitForExit(), 1);
  const std::vector<std::string> messages = LogMessages(server->Log());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Starting Quillmar Core MCP Server on : 8080");
  // Only the start is compared, which leaves the wording of the cause open.
  EXPECT_THAT(messages.back(), StartsWith("Failed to start server: "));
}

TEST(LifecycleTest, PortZeroLetsTheSystemChoose) {
  std::unique_ptr<ServerProcess> server =
      ServerProcess::Spawn({{"MCP_PORT", "0"}, {"MCP_METRICS_PORT", std::to_string(FreePort())}});
  ASSERT_NE(server, nullptr);
  // The log names the configured port, 0, and not the one the system chose, so the test has no
  // port to connect to. It waits for the last of the start lines instead and then sends the
  // signal.
  ASSERT_TRUE(server->WaitForLog("HTTP: http://:0/mcp\n"));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitForExit(), 0);
  EXPECT_THAT(server->Log(), HasSubstr("Starting Quillmar Core MCP Server on :0\n"));
}

// A sanitized server ends at its first report; the test that started it
// fails even where nothing it checks shows the fault.
TEST(LifecycleTest, ASanitizersReportInTheServersLogFailsTheTest) {
  // The macro passes only if the block raises exactly one non-fatal failure containing the text
  // given last. The process is owned inside the block, so its destruction is watched as well. The
  // shell exits with 0, so the exit status gives no hint of the report.
  EXPECT_NONFATAL_FAILURE(
      {
        const std::unique_ptr<ServerProcess> process = ServerProcess::SpawnPiped(
            {}, {"-c", "echo 'WARNING: ThreadSanitizer: data race (pid=1)' >&2"}, "/bin/sh");
        ASSERT_NE(process, nullptr);
        EXPECT_EQ(process->WaitForExit(), 0);
      },
      "The server's sanitizer reported a fault:\nWARNING: ThreadSanitizer: data race");
}

// Sets environment variables for one test and restores them after it.
class ConfigTest : public ::testing::Test {
 protected:
  // A variable that was not set before is removed again rather than left empty, so that the next
  // test finds the environment as it was.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // A null value removes the variable, which is not the same as setting it to "".
  void Set(const std::string& name, const char* value) {
    // Only the first change of a name saves the old value. After UnsetAll, a second Set of the
    // same name would otherwise save the test's own state as the one to restore.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied because the pointer from getenv may no longer hold once the environment
      // is changed.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

  // Going through the table of settings keeps variables from the shell that runs the tests out of
  // the results. Set saves each one, so TearDown brings them back.
  void UnsetAll() {
    for (const Setting& setting : Settings()) Set(std::string(setting.name), nullptr);
  }

  // The value each changed variable had before the test, by name; nullopt if it was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ConfigTest, DefaultsApplyToUnsetEmptyAndWronglyCasedVariables) {
  UnsetAll();
  // An empty metrics port counts as unset and gives 9090. Names are case-sensitive, so "mcp_port"
  // below leaves the port at 3001.
  Set("MCP_METRICS_PORT", "");
  Set("MCP_AUTH_SECRET", "");
  Set("mcp_port", "8080");
  Set("Mcp_Log_Level", "debug");
  const Config config = loadConfig();
  EXPECT_EQ(config.Port, "3001");
  EXPECT_EQ(config.MetricsPort, "9090");
  EXPECT_EQ(config.AuthSecret, "");
  EXPECT_EQ(config.LogLevel, "info");
  EXPECT_EQ(maxMessageBytes(config), 16777216u);
}

// Loading neither trims nor checks: "9x" is kept as a port. Numbers are read from the text later,
// by functions such as maxMessageBytes.
TEST_F(ConfigTest, SetVariablesAreTakenUnchanged) {
  UnsetAll();
  Set("MCP_PORT", " 8080");
  Set("MCP_METRICS_PORT", "9x");
  Set("MCP_AUTH_SECRET", " a b ");
  Set("MCP_LOG_LEVEL", "DEBUG");
  Set("MCP_MAX_MESSAGE_BYTES", "1024");
  const Config config = loadConfig();
  EXPECT_EQ(config.Port, " 8080");
  EXPECT_EQ(config.MetricsPort, "9x");
  EXPECT_EQ(config.AuthSecret, " a b ");
  EXPECT_EQ(config.LogLevel, "DEBUG");
  EXPECT_EQ(maxMessageBytes(config), 1024u);
}

TEST_F(ConfigTest, LimitsDefaultAndTakeWholeNumbersWithZeroTurningThemOff) {
  UnsetAll();
  const mcp::TransportOptions defaults = transportOptions(loadConfig());
  EXPECT_EQ(defaults.limits.header_timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.limits.body_timeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.limits.idle_timeout, std::chrono::seconds(120));
  EXPECT_EQ(defaults.limits.max_connections, 10000u);
  EXPECT_EQ(defaults.limits.max_connections_per_address, 0u);
  EXPECT_EQ(defaults.limits.ws_ping_interval, std::chrono::seconds(60));
  EXPECT_EQ(defaults.limits.ws_pong_timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.max_buffered_bytes, 268435456u);
  EXPECT_EQ(metricsMaxConnections(loadConfig()), 64u);
  EXPECT_EQ(shutdownDelay(loadConfig()), std::chrono::seconds(0));
  EXPECT_EQ(shutdownGrace(loadConfig()), std::chrono::seconds(0));
  EXPECT_EQ(eventLoops(loadConfig()), mcp::transport::UsableCores());

  // Malformed values fall back to the defaults checked above: "1m" to 120 seconds, "-1" to 10000
  // connections, "5s" to 30 seconds, "5x" to 64. A plain "0" is well formed and is kept as zero.
  Set("MCP_HEADER_TIMEOUT", "5");
  Set("MCP_BODY_TIMEOUT", "0");
  Set("MCP_IDLE_TIMEOUT", "1m");
  Set("MCP_MAX_CONNECTIONS", "-1");
  Set("MCP_MAX_CONNECTIONS_PER_ADDRESS", "8");
  Set("MCP_WS_PING_INTERVAL", "0");
  Set("MCP_WS_PONG_TIMEOUT", "5s");
  Set("MCP_MAX_BUFFERED_BYTES", "0");
  Set("MCP_METRICS_MAX_CONNECTIONS", "5x");
  Set("MCP_SHUTDOWN_DELAY", "2");
  Set("MCP_SHUTDOWN_GRACE", "20");
  const Config config = loadConfig();
  const mcp::TransportOptions options = transportOptions(config);
  EXPECT_EQ(options.limits.header_timeout, std::chrono::seconds(5));
  EXPECT_EQ(options.limits.body_timeout, std::chrono::seconds(0));
  EXPECT_EQ(options.limits.idle_timeout, std::chrono::seconds(120));
  EXPECT_EQ(options.limits.max_connections, 10000u);
  EXPECT_EQ(options.limits.max_connections_per_address, 8u);
  EXPECT_EQ(options.limits.ws_ping_interval, std::chrono::seconds(0));
  EXPECT_EQ(options.limits.ws_pong_timeout, std::chrono::seconds(30));
  EXPECT_EQ(options.max_buffered_bytes, 0u);
  EXPECT_EQ(metricsMaxConnections(config), 64u);
  EXPECT_EQ(shutdownDelay(config), std::chrono::seconds(2));
  EXPECT_EQ(shutdownGrace(config), std::chrono::seconds(20));
  EXPECT_EQ(eventLoops(config), mcp::transport::UsableCores());  // still unset
  // A count in range is taken as it is, 100000 is cut to 256, and 0 means the same as unset: one
  // loop for each usable core.
  for (const auto& [setting, loops] : std::map<std::string, int>{
           {"3", 3}, {"100000", 256}, {"0", mcp::transport::UsableCores()}}) {
    Set("MCP_EVENT_LOOPS", setting.c_str());
    EXPECT_EQ(eventLoops(loadConfig()), loops) << setting;
  }
}

// Ten years of 365 days are 315360000 seconds. The larger value is a readable number, so it is cut
// to that cap and does not fall back to the default of 0.
TEST_F(ConfigTest, DeadlinesAreCappedAtTenYears) {
  UnsetAll();
  Set("MCP_SHUTDOWN_GRACE", "99999999999");
  EXPECT_EQ(shutdownGrace(loadConfig()), std::chrono::seconds(std::int64_t{10} * 365 * 24 * 3600));
}

TEST(ConnectionCapsTest, AreLoweredOnlyWhereTheOpenFileLimitCannotHoldThem) {
  // 10 descriptors open and 48 reserved leave a room of 1000 in 1058.
  constexpr std::size_t kLimit = 1058;
  constexpr std::size_t kOpen = 10;
  // The metrics cap may take up to a quarter of the room, here 250, and the protocol cap gets the
  // rest. So 10000 and 64 become 936 and 64, while 10000 and 500 become 750 and 250. A cap of 0
  // means none and stays 0. With SIZE_MAX, a plain sum of the two would wrap around to 63 and seem
  // to fit.
  const struct {
    ConnectionCaps wanted;
    ConnectionCaps fitted;
  } cases[] = {
      {{.protocol = 936, .metrics = 64}, {.protocol = 936, .metrics = 64}},
      {{.protocol = 10000, .metrics = 64}, {.protocol = 936, .metrics = 64}},
      {{.protocol = 10000, .metrics = 500}, {.protocol = 750, .metrics = 250}},
      {{.protocol = 0, .metrics = 2000}, {.protocol = 0, .metrics = 250}},
      {{.protocol = 5000, .metrics = 0}, {.protocol = 1000, .metrics = 0}},
      {{.protocol = 0, .metrics = 0}, {.protocol = 0, .metrics = 0}},
      {{.protocol = SIZE_MAX, .metrics = 64}, {.protocol = 936, .metrics = 64}},
  };
  for (const auto& c : cases) {
    const ConnectionCaps fitted = fitToOpenFileLimit(c.wanted, kLimit, kOpen);
    EXPECT_EQ(fitted.protocol, c.fitted.protocol) << c.wanted.protocol << "+" << c.wanted.metrics;
    EXPECT_EQ(fitted.metrics, c.fitted.metrics) << c.wanted.protocol << "+" << c.wanted.metrics;
  }
  // However little room is left, no cap becomes 0, which would lift it.
  const ConnectionCaps fitted = fitToOpenFileLimit({.protocol = 100, .metrics = 64}, 20, kOpen);
  // Here 20 less 10 open and 48 reserved is below zero, which unsigned arithmetic would turn into
  // a huge room.
  EXPECT_GT(fitted.protocol, 0u);
  EXPECT_GT(fitted.metrics, 0u);
}

TEST(MaxMessageBytesTest, OnlyPositiveDecimalCountsAreUsable) {
  // The whole text must be digits: a sign, a space or a unit gives the default of 16777216, as do
  // 0 and a number too large for 64 bits. There is no lower bound beyond that, so 1 is accepted.
  const struct {
    const char* text;
    std::size_t expected;
  } cases[] = {{"1", 1},         {"16777216", 16777216}, {"0", 16777216},
               {"-5", 16777216}, {"+5", 16777216},       {" 5", 16777216},
               {"5 ", 16777216}, {"5k", 16777216},       {"99999999999999999999999", 16777216}};
  for (const auto& c : cases) {
    Config config;
    config.MaxMessageBytes = c.text;
    EXPECT_EQ(maxMessageBytes(config), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quillmar::testing
