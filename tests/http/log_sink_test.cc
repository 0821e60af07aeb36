// A standard error that nobody reads: the server goes on serving, counts the
// lines it could not write, and still stops at once on a signal.
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/http/http_test_util.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;

// The value of a series without labels in a text exposition; -1 when absent.
double SampleOf(const std::string& exposition, const std::string& name) {
  const std::size_t at = exposition.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(exposition.substr(at + name.size() + 2));
}

TEST(LogSinkTest, AStandardErrorNobodyReadsHoldsUpNeitherServingNorStopping) {
  std::unique_ptr<ServerProcess> server =
      ServerProcess::StartOnFreePort({}, {.errors = ErrorOutput::kUnreadPipe});
  ASSERT_NE(server, nullptr);

  // Each request logs an upgrade error of about 150 bytes: together far more
  // than the pipe's page and the log's queue take.
  constexpr int kRounds = 12;
  constexpr int kRequestsPerRound = 500;
  std::string round;
  for (int i = 0; i < kRequestsPerRound; ++i) round += Request("GET", "/x");
  RawConnection flood(server->port(), "127.0.0.1", 2s);
  for (int r = 0; r < kRounds; ++r) {
    ASSERT_TRUE(flood.Send(round));
    for (int i = 0; i < kRequestsPerRound; ++i) ASSERT_EQ(flood.ReadResponse().status, 400);
  }

  RawConnection health(server->port(), "127.0.0.1", 2s);
  health.Send(Request("GET", "/health"));
  EXPECT_EQ(health.ReadResponse().status, 200);
  RawConnection mcp(server->port(), "127.0.0.1", 2s);
  mcp.Send(Request("POST", "/mcp", "Content-Type: application/json\r\n", kAnalyzeCall));
  EXPECT_EQ(mcp.ReadResponse().status, 200);
  RawConnection metrics(server->metrics_port(), "127.0.0.1", 2s);
  metrics.Send(Request("GET", "/metrics"));
  const HttpResponse scrape = metrics.ReadResponse();
  EXPECT_GT(SampleOf(scrape.body, "quillmar_log_lines_dropped_total"), 0) << scrape.body;

  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitForExit(2s), 0);
}

}  // namespace
}  // namespace quillmar::testing
