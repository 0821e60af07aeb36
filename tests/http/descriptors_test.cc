// What the server does with the descriptors it may open: caps lowered to
// what the open-file limit holds, no busy loop once they run out, and a
// metrics port that cannot take the protocol port's share.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/http_test_util.h"

namespace quillmar::testing {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr unsigned kLowFileLimit = 64;
// More connections than kLowFileLimit descriptors can hold.
constexpr int kIdleConnections = 80;

// The CPU time, user and system together, that process `pid` has used.
duration<double> CpuTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(file), {}};
  // Past the command's parenthesis: the state, then utime and stime as the
  // 12th and 13th fields.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string skipped;
  for (int i = 0; i < 11; ++i) fields >> skipped;
  long user = 0;
  long system = 0;
  fields >> user >> system;
  return duration<double>(static_cast<double>(user + system) /
                          static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// How much CPU time the process uses while it is left alone for a while.
duration<double> CpuTimeOverAWhile(pid_t pid) {
  const duration<double> before = CpuTime(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return CpuTime(pid) - before;
}

// A generous bound for a process that waits: a busy loop takes the whole
// 1.5 s or more.
constexpr duration<double> kIdleCpu{0.4};

std::vector<std::unique_ptr<RawConnection>> OpenIdle(int port, int count) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < count; ++i) connections.push_back(std::make_unique<RawConnection>(port));
  // Time for the listener to take in what it can.
  std::this_thread::sleep_for(milliseconds(300));
  return connections;
}

int PostStatus(int port) {
  return Roundtrip(port, Request("POST", "/mcp", "", kAnalyzeCall)).status;
}

// The status of the first of a few tries that got a reply: a connection past
// a cap may be closed while it makes room for the next.
int StatusWithinTries(int port, const std::string& request) {
  int status = 0;
  for (int attempt = 0; attempt < 20 && status == 0; ++attempt) {
    status = Roundtrip(port, request).status;
    if (status == 0) std::this_thread::sleep_for(milliseconds(250));
  }
  return status;
}

// The cap the log says `name` was lowered to.
std::optional<int> LoweredTo(const std::string& log, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(log, match, std::regex(name + " from [0-9]+ to ([0-9]+)"))) return {};
  return std::stoi(match[1]);
}

TEST(OpenFileLimitTest, CapsAreLoweredToWhatTheLimitHoldsAndHoldTheServerWithinIt) {
  // One event loop, whatever the machine's cores: each loop past the first
  // holds descriptors of its own, which on a machine of many cores would
  // take all of this small limit.
  const std::unique_ptr<ServerProcess> server = ServerProcess::StartOnFreePort(
      {{"MCP_EVENT_LOOPS", "1"}}, {.open_file_limit = kLowFileLimit});
  ASSERT_NE(server, nullptr);
  const std::string log = server->Log();
  EXPECT_THAT(log, HasSubstr("the open-file limit (64) holds no more"));
  const std::optional<int> protocol_cap = LoweredTo(log, "MCP_MAX_CONNECTIONS");
  const std::optional<int> metrics_cap = LoweredTo(log, "MCP_METRICS_MAX_CONNECTIONS");
  ASSERT_TRUE(protocol_cap && metrics_cap) << log;
  EXPECT_GT(*protocol_cap, 0);
  EXPECT_GT(*metrics_cap, 0);
  EXPECT_LE(*protocol_cap + *metrics_cap, static_cast<int>(kLowFileLimit));

  // Idle connections past the lowered cap make room for new ones instead of
  // taking the last descriptors.
  const auto idle = OpenIdle(server->port(), kIdleConnections);
  EXPECT_EQ(StatusWithinTries(server->port(), Request("POST", "/mcp", "", kAnalyzeCall)), 200);
  EXPECT_LT(CpuTimeOverAWhile(server->pid()), kIdleCpu);
}

TEST(OpenFileLimitTest, CapsThatFitAreKeptWithoutAWord) {
  // Each event loop past the first holds descriptors of its own.
  const std::unique_ptr<ServerProcess> server =
      ServerProcess::StartOnFreePort({{"MCP_MAX_CONNECTIONS", "4"},
                                      {"MCP_METRICS_MAX_CONNECTIONS", "2"},
                                      {"MCP_EVENT_LOOPS", "1"}},
                                     {.open_file_limit = kLowFileLimit});
  ASSERT_NE(server, nullptr);
  EXPECT_THAT(server->Log(), Not(HasSubstr("Lowering")));
}

TEST(OpenFileLimitTest, OutOfDescriptorsTheListenerWaitsAndRefusesWhatIsQueued) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check memory before it reports;
  // with no descriptor left it takes valid objects for invalid ones.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  // Without a cap, the idle connections take every descriptor.
  const std::unique_ptr<ServerProcess> server = ServerProcess::StartOnFreePort(
      {{"MCP_MAX_CONNECTIONS", "0"}}, {.open_file_limit = kLowFileLimit});
  ASSERT_NE(server, nullptr);
  auto idle = OpenIdle(server->port(), kIdleConnections);
  // The first connections took the last descriptors; the later ones were
  // accepted and closed instead of waiting in the backlog.
  EXPECT_TRUE(idle.back()->ClosedByPeer());
  EXPECT_LT(CpuTimeOverAWhile(server->pid()), kIdleCpu);

  // One that comes meanwhile is refused on the listener's next try.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(PostStatus(server->port()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));

  idle.clear();
  EXPECT_EQ(StatusWithinTries(server->port(), Request("POST", "/mcp", "", kAnalyzeCall)), 200);
}

TEST(OpenFileLimitTest, TheMetricsPortPastItsCapLeavesTheProtocolPortServing) {
  const std::unique_ptr<ServerProcess> server = ServerProcess::StartOnFreePort(
      {{"MCP_MAX_CONNECTIONS", "4"}, {"MCP_METRICS_MAX_CONNECTIONS", "2"}},
      {.open_file_limit = kLowFileLimit});
  ASSERT_NE(server, nullptr);
  const auto idle = OpenIdle(server->metrics_port(), kIdleConnections);
  EXPECT_EQ(PostStatus(server->port()), 200);
  EXPECT_EQ(StatusWithinTries(server->metrics_port(), Request("GET", "/metrics")), 200);
}

}  // namespace
}  // namespace quillmar::testing
