// The running core server against slow and hostile clients: deadlines, the
// connection cap, the memory budget, the open-file limit and the orderly stop
// (the health report among it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "tests/http/http_test_util.h"

namespace quillmar::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kPartialHead = "POST /mcp HTTP/1.1\r\nHost: test\r\n";

// One-second deadlines, so that each is seen passing within a test.
class DeadlineTest : public ServerTest {
 protected:
  Environment ServerEnvironment() const override {
    return {{"MCP_HEADER_TIMEOUT", "1"}, {"MCP_BODY_TIMEOUT", "1"}, {"MCP_IDLE_TIMEOUT", "1"}};
  }
};

TEST_F(DeadlineTest, ASilentConnectionIsClosedWithoutAWord) {
  RawConnection connection(server_->port());
  EXPECT_TRUE(connection.ClosedByPeer());
}

TEST_F(DeadlineTest, AKeepAliveConnectionIsClosedOnceIdleTooLong) {
  RawConnection connection(server_->port());
  connection.Send(Request("GET", "/health"));
  EXPECT_EQ(connection.ReadResponse().status, 200);
  EXPECT_TRUE(connection.ClosedByPeer());
}

TEST_F(DeadlineTest, AnUnfinishedHeadOrBodyGets408) {
  const std::string partial_body =
      std::string(kPartialHead) + "Content-Length: 100\r\n\r\n" + R"({"jsonrpc":)";
  for (const std::string& sent : {std::string(kPartialHead), partial_body}) {
    RawConnection connection(server_->port());
    connection.Send(sent);
    const HttpResponse reply = connection.ReadResponse();
    EXPECT_EQ(reply.status, 408) << sent;
    EXPECT_EQ(reply.body, "Request Timeout\n");
    EXPECT_TRUE(connection.ClosedByPeer());
  }
}

TEST_F(DeadlineTest, RequestsThatKeepUpAreServedPastTheDeadlines) {
  RawConnection connection(server_->port());
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(400ms);
    connection.Send(Request("POST", "/mcp", "", kAnalyzeCall));
    EXPECT_EQ(connection.ReadResponse().status, 200) << i;
  }
}

class ConnectionCapTest : public ServerTest {
 protected:
  Environment ServerEnvironment() const override { return {{"MCP_MAX_CONNECTIONS", "3"}}; }
};

TEST_F(ConnectionCapTest, PastTheCapTheLongestIdleConnectionMakesRoom) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_->port()));
    idle.back()->Send(Request("GET", "/health"));
    ASSERT_EQ(idle.back()->ReadResponse().status, 200);
    // A reply reaches the client a moment before its connection counts as
    // idle; on a loaded machine the next connection could otherwise count as
    // idle first, and the first would not be the longest idle.
    std::this_thread::sleep_for(300ms);
  }
  std::this_thread::sleep_for(1s);  // all three are waiting for their next request
  RawConnection admitted(server_->port());
  admitted.Send(Request("POST", "/mcp", "", kAnalyzeCall));
  const HttpResponse reply = admitted.ReadResponse();
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, HasSubstr(R"("id":"7")"));
  EXPECT_TRUE(idle.front()->ClosedByPeer());
}

class MemoryBudgetTest : public ServerTest {
 protected:
  Environment ServerEnvironment() const override { return {{"MCP_MAX_BUFFERED_BYTES", "1000"}}; }
};

TEST_F(MemoryBudgetTest, RequestsThatWouldPassTheBudgetGet503AndTheConnectionCloses) {
  const std::string long_head = std::string(kPartialHead) + "X-Padding: " + std::string(6000, 'a');
  const std::string body_part =
      std::string(kPartialHead) + "Content-Length: 5000\r\n\r\n" + std::string(2000, ' ');
  for (const std::string& sent : {long_head, body_part}) {
    RawConnection connection(server_->port());
    connection.Send(sent);
    const HttpResponse reply = connection.ReadResponse();
    EXPECT_EQ(reply.status, 503) << sent;
    EXPECT_EQ(reply.Header("Retry-After"), "1");
    EXPECT_TRUE(connection.ClosedByPeer());
  }
  // A request that arrives whole holds nothing while it waits.
  EXPECT_EQ(Send(Request("POST", "/mcp", "", kAnalyzeCall)).status, 200);
}

// A figure of /proc/<pid>/status in KiB, such as "VmRSS" or "VmHWM" (its peak).
std::size_t MemoryKiB(pid_t pid, std::string_view figure) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(figure) && line[figure.size()] == ':') {
      return std::stoul(line.substr(figure.size() + 1));
    }
  }
  return 0;
}

constexpr std::size_t kBudgetMiB = 8;

class HeadBudgetTest : public ServerTest {
 protected:
  Environment ServerEnvironment() const override {
    return {{"MCP_MAX_BUFFERED_BYTES", std::to_string(kBudgetMiB << 20)}};
  }
};

// 96 heads of 960 KiB, 90 MiB, had they been read before the budget was
// asked or kept through the refused connections' drain of up to 5 s.
TEST_F(HeadBudgetTest, UnfinishedHeadsStayWithinTheBudgetAndRefusedOnesHoldNothing) {
  [[maybe_unused]] const std::size_t before = MemoryKiB(server_->pid(), "VmRSS");
  constexpr int kClients = 96;
  const std::string head = std::string(kPartialHead) + "X-Padding: " + std::string(960 << 10, 'a');
  std::vector<std::unique_ptr<RawConnection>> connections;
  std::vector<int> statuses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    connections.push_back(std::make_unique<RawConnection>(server_->port(), "127.0.0.1", 1500ms));
    clients.emplace_back([&head, &status = statuses[i], &connection = *connections.back()] {
      connection.Send(head);
      status = connection.ReadResponse().status;
    });
  }
  for (std::thread& client : clients) client.join();
  const auto refused = std::count(statuses.begin(), statuses.end(), 503);
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, kClients);
#if !defined(QUILLMAR_SANITIZED)
  // Beside the budget, the heap's freed and kept pages. A sanitized server's
  // heap holds freed memory back on purpose, so only a plain one is weighed.
  const std::size_t peak_growth_mib = (MemoryKiB(server_->pid(), "VmHWM") - before) >> 10;
  EXPECT_LT(peak_growth_mib, kBudgetMiB + 32);
#endif
  EXPECT_EQ(Send(Request("POST", "/mcp", "", kAnalyzeCall)).status, 200);
}

// The soft limit of the process as /proc shows it, next to the hard one.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::pair<std::string, std::string> soft_and_hard;
    fields >> soft_and_hard.first >> soft_and_hard.second;
    return soft_and_hard;
  }
  return {};
}

TEST_F(ServerTest, TheOpenFileLimitIsRaisedToTheHardLimit) {
  const auto [soft, hard] = OpenFileLimits(server_->pid());
  ASSERT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);
}

class OrderlyStopTest : public ServerTest {
 protected:
  Environment ServerEnvironment() const override { return {{"MCP_SHUTDOWN_GRACE", "10"}}; }
};

TEST_F(OrderlyStopTest, ARequestInFlightIsAnsweredThenTheProcessEndsWithZero) {
  RawConnection in_flight(server_->port());
  const std::string request = Request("POST", "/mcp", "", kAnalyzeCall);
  const std::size_t half = request.size() - 20;
  in_flight.Send(std::string_view(request).substr(0, half));
  RawConnection idle(server_->port());
  idle.Send(Request("GET", "/health"));
  ASSERT_EQ(idle.ReadResponse().status, 200);
  std::this_thread::sleep_for(100ms);

  server_->Signal(SIGTERM);
  ASSERT_TRUE(server_->WaitForLog("Shutting down MCP server..."));
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_FALSE(server_->WaitForExit(200ms).has_value()) << "a request is still in flight";
  in_flight.Send(std::string_view(request).substr(half));
  const HttpResponse reply = in_flight.ReadResponse();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_EQ(server_->WaitForExit(), 0);
}

// A client that had a keep-alive reply just before the stop may be writing
// its next request as the stop begins, with no way to know it will not be
// answered: that request gets its reply, saying that the connection closes.
// A connection that stays quiet is closed, and the process ends.
TEST_F(OrderlyStopTest, ARequestWrittenJustAfterTheSignalOnAKeptConnectionIsAnswered) {
  const std::string call = Request("POST", "/mcp", "", kAnalyzeCall);
  {
    RawConnection reused(server_->port());
    RawConnection quiet(server_->port());
    for (RawConnection* connection : {&reused, &quiet}) {
      connection->Send(call);
      const HttpResponse reply = connection->ReadResponse();
      ASSERT_EQ(reply.status, 200);
      ASSERT_EQ(reply.Header("Connection"), std::nullopt);
    }

    server_->Signal(SIGTERM);
    ASSERT_TRUE(server_->WaitForLog("Shutting down MCP server..."));
    std::this_thread::sleep_for(100ms);
    reused.Send(call);
    const HttpResponse reply = reused.ReadResponse();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Connection"), "close");
    EXPECT_TRUE(quiet.ClosedByPeer());
  }
  EXPECT_EQ(server_->WaitForExit(5s), 0);
}

// Connections that the kernel accepted while the server was not taking them
// (here: stopped) and that carry a request each are served, not reset with
// the listening socket, when the stop begins before they are taken.
TEST_F(OrderlyStopTest, ConnectionsQueuedWhenTheStopBeginsAreServed) {
  const std::string call = Request("POST", "/mcp", "", kAnalyzeCall);
  std::vector<std::unique_ptr<RawConnection>> queued;
  server_->Signal(SIGSTOP);
  for (int i = 0; i < 20; ++i) {
    queued.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(queued.back()->Send(call));
  }
  server_->Signal(SIGTERM);
  server_->Signal(SIGCONT);
  for (const std::unique_ptr<RawConnection>& connection : queued) {
    EXPECT_EQ(connection->ReadResponse().status, 200);
  }
  queued.clear();
  EXPECT_EQ(server_->WaitForExit(5s), 0);
}

class LameDuckTest : public ServerTest {
 protected:
  Environment ServerEnvironment() const override {
    return {{"MCP_SHUTDOWN_DELAY", "2"}, {"MCP_SHUTDOWN_GRACE", "5"}};
  }
};

// For the delay the server goes on serving, old connections and new ones,
// but tells every client to go: each reply closes its connection and the
// health report says "draining" with 503. Then the stop ends as usual.
TEST_F(LameDuckTest, DuringTheDelayEveryConnectionIsServedAndClosedAfterItsReply) {
  const std::string call = Request("POST", "/mcp", "", kAnalyzeCall);
  auto kept = std::make_unique<RawConnection>(server_->port());
  kept->Send(call);
  ASSERT_EQ(kept->ReadResponse().Header("Connection"), std::nullopt);

  server_->Signal(SIGTERM);
  ASSERT_TRUE(server_->WaitForLog("Shutting down MCP server..."));
  kept->Send(call);
  const HttpResponse on_kept = kept->ReadResponse();
  EXPECT_TRUE(kept->ClosedByPeer());
  kept.reset();
  const HttpResponse on_new = Send(call);
  const HttpResponse health = Send(Request("GET", "/health"));
  for (const HttpResponse* reply : {&on_kept, &on_new}) {
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Connection"), "close");
  }
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.Header("Connection"), "close");
  EXPECT_THAT(health.body, HasSubstr(R"("status":"draining")"));
  EXPECT_FALSE(server_->WaitForExit(200ms).has_value()) << "ended before the delay was over";
  EXPECT_EQ(server_->WaitForExit(5s), 0);
  EXPECT_FALSE(RawConnection(server_->port()).connected());
}

// The health report with its time left out, to compare two taken apart.
mcp::Value ReportWithoutTime(const HttpResponse& reply) {
  mcp::Result<mcp::Value> report = mcp::ReadJson(reply.body);
  if (!report.ok()) return nullptr;
  report->as_map()["timestamp"] = nullptr;
  return *report;
}

// A keep-alive connection that asked /health before the signal, and has the
// head of its next /health all but finished, completes it during the stop,
// while another request in flight keeps the stop going. With a grace the
// answer is the same report saying "draining", with 503; without one the
// process has ended and nothing answers.
TEST(DrainingHealthTest, HealthSaysDrainingWith503OnlyDuringAnOrderlyStop) {
  for (const std::string grace : {"10", "0"}) {
    SCOPED_TRACE(grace);
    const std::unique_ptr<ServerProcess> server =
        ServerProcess::StartOnFreePort({{"MCP_SHUTDOWN_GRACE", grace}});
    ASSERT_NE(server, nullptr);
    RawConnection in_flight(server->port());
    in_flight.Send(kPartialHead);
    RawConnection keep_alive(server->port());
    const std::string health = Request("GET", "/health");
    keep_alive.Send(health);
    const HttpResponse healthy = keep_alive.ReadResponse();
    ASSERT_EQ(healthy.status, 200);
    keep_alive.Send(std::string_view(health).substr(0, health.size() - 2));
    std::this_thread::sleep_for(100ms);

    server->Signal(SIGTERM);
    ASSERT_TRUE(server->WaitForLog("Shutting down MCP server..."));
    keep_alive.Send("\r\n");
    const HttpResponse answer = keep_alive.ReadResponse();
    if (grace == "0") {
      EXPECT_EQ(answer.status, 0);
      EXPECT_EQ(server->WaitForExit(), 0);
      continue;
    }
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.Header("Content-Type"), "application/json");
    EXPECT_EQ(answer.Header("Connection"), "close");
    mcp::Value expected = ReportWithoutTime(healthy);
    ASSERT_TRUE(expected.is_map()) << healthy.body;
    expected.as_map()["status"] = "draining";
    EXPECT_EQ(ReportWithoutTime(answer), expected) << answer.body;
    EXPECT_FALSE(server->WaitForExit(200ms).has_value()) << "a request is still in flight";
  }
}

TEST_F(OrderlyStopTest, ASecondSignalEndsTheProcessAtOnce) {
  RawConnection in_flight(server_->port());
  in_flight.Send(kPartialHead);
  std::this_thread::sleep_for(100ms);
  server_->Signal(SIGTERM);
  ASSERT_TRUE(server_->WaitForLog("Shutting down MCP server..."));
  server_->Signal(SIGINT);
  EXPECT_EQ(server_->WaitForExit(2s), 0);
}

}  // namespace
}  // namespace quillmar::testing
