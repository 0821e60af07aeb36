// A setting the server cannot read is logged, in one line naming it and what
// it takes, and its default applies; the server still serves.
#include <string>
#include <vector>

#include "tests/http/http_test_util.h"

namespace quillmar::testing {
namespace {

using ::testing::HasSubstr;

// One server gets all the bad values at once, which also shows that reporting one does not hide
// the others.
TEST(MalformedSettingsTest, EachIsLoggedWithWhatItTakesAndItsDefault) {
  // The line quotes the value exactly as given, so the spaces in " 5" and "5 " can be seen.
  // Numbers are not read up to the first bad character: "1m" is not 1. The pong timeout is too
  // large for 64 bits and is refused, whereas a large value that can still be read is capped.
  const struct {
    const char* name;
    const char* value;
    const char* line;
  } cases[] = {
      {"MCP_LOG_FORMAT", "xml",
       R"(Ignoring MCP_LOG_FORMAT "xml": not "text" or "json"; using text)"},
      {"MCP_DIALECT", "Standard",
       R"(Ignoring MCP_DIALECT "Standard": not "core" or "standard"; using core)"},
      {"MCP_MAX_MESSAGE_BYTES", "0",
       R"(Ignoring MCP_MAX_MESSAGE_BYTES "0": not a positive whole number of bytes; using 16777216)"},
      {"MCP_HEADER_TIMEOUT", "1m",
       R"(Ignoring MCP_HEADER_TIMEOUT "1m": not a whole number of seconds; using 30)"},
      {"MCP_BODY_TIMEOUT", "-1",
       R"(Ignoring MCP_BODY_TIMEOUT "-1": not a whole number of seconds; using 60)"},
      {"MCP_IDLE_TIMEOUT", " 5",
       R"(Ignoring MCP_IDLE_TIMEOUT " 5": not a whole number of seconds; using 120)"},
      {"MCP_MAX_CONNECTIONS", "1e4",
       R"(Ignoring MCP_MAX_CONNECTIONS "1e4": not a whole number of connections; using 10000)"},
      {"MCP_METRICS_MAX_CONNECTIONS", "+5",
       R"(Ignoring MCP_METRICS_MAX_CONNECTIONS "+5": not a whole number of connections; using 64)"},
      {"MCP_MAX_CONNECTIONS_PER_ADDRESS", "5 ",
       R"(Ignoring MCP_MAX_CONNECTIONS_PER_ADDRESS "5 ": not a whole number of connections; using 0)"},
      {"MCP_WS_PING_INTERVAL", "60s",
       R"(Ignoring MCP_WS_PING_INTERVAL "60s": not a whole number of seconds; using 60)"},
      {"MCP_WS_PONG_TIMEOUT", "99999999999999999999",
       R"(Ignoring MCP_WS_PONG_TIMEOUT "99999999999999999999": not a whole number of seconds; using 30)"},
      {"MCP_MAX_BUFFERED_BYTES", "256M",
       R"(Ignoring MCP_MAX_BUFFERED_BYTES "256M": not a whole number of bytes; using 268435456)"},
      {"MCP_MAX_BATCH_MESSAGES", "x",
       R"(Ignoring MCP_MAX_BATCH_MESSAGES "x": not a whole number of messages; using 1000)"},
      {"MCP_SHUTDOWN_DELAY", "2.5",
       R"(Ignoring MCP_SHUTDOWN_DELAY "2.5": not a whole number of seconds; using 0)"},
      {"MCP_SHUTDOWN_GRACE", "ten",
       R"(Ignoring MCP_SHUTDOWN_GRACE "ten": not a whole number of seconds; using 0)"},
  };
  Environment environment;
  // Names must differ between rows, or the later value would replace the earlier one and its line
  // would never be logged.
  for (const auto& c : cases) environment[c.name] = c.value;
  const auto server = ServerProcess::StartOnFreePort(environment);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(Roundtrip(server->port(), Request("GET", "/health")).status, 200);
  const std::string log = server->Log();
  // The order of the lines is left open. The newline pins the end of each: without it, "using 60"
  // would also be found in "using 600".
  for (const auto& c : cases) EXPECT_THAT(log, HasSubstr(std::string(c.line) + "\n")) << c.name;
}

}  // namespace
}  // namespace quillmar::testing
