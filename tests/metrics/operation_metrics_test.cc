/*
 * Feeds an OperationObserver with answered messages and opened or closed sessions, then reads the
 * effect back through the registry it was given. Exposed gathers the families and writes them in
 * text or protobuf, and the tests compare whole output, decoded messages or single samples.
 * Between them they cover when families appear, how durations fall into cumulative buckets, how
 * unknown names are folded into "_OTHER", and whether totals stay exact when threads feed while
 * another scrapes. Each test has its own registry, so figures do not carry over; observers on the
 * same registry share them.
 */
#include "app/metrics/operation_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/metrics/exposition.h"
#include "app/metrics/registry.h"
#include "tests/metrics/metrics_test_util.h"

namespace quillmar::metrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Joins the output of all families into one string. A failed gather is reported as a test failure
// and gives an empty string, returning before the result is dereferenced.
std::string Exposed(const Registry& registry, Encoding encoding = Encoding::kText) {
  auto families = registry.Gather();
  EXPECT_TRUE(families.ok()) << families.failure().message();
  std::string out;
  if (!families.ok()) return out;
  for (const Family& family : *families) EXPECT_TRUE(AppendFamily(family, encoding, out).ok());
  return out;
}

// An empty tool or error type stands for a message without one, and its label is then left off the
// series. The names are passed on as views, so the caller's strings have to outlive the use of the
// result.
mcp::AnswerInfo Answer(std::string_view method, std::string_view tool = {},
                       std::string_view error_type = {}) {
  return {.method = method, .tool = tool, .error_type = error_type, .error_code = 0};
}

// The line of a histogram series without its "le" label, for SampleValue.
std::string Series(std::string_view suffix, std::string_view labels) {
  return "mcp_server_operation_duration_seconds" + std::string(suffix) + "{" + std::string(labels) +
         "}";
}

TEST(OperationMetricsTest, FamiliesShowOnlyOnceTheyHaveASeries) {
  Registry registry;
  OperationObserver observer({"quillmar/analyze"}, registry);
  // Creating the observer alone exposes nothing, not even HELP and TYPE lines.
  EXPECT_EQ(Exposed(registry), "");

  // One open session brings out the sessions family only; the message families stay hidden. A
  // stdio session is labelled as a pipe and has no protocol name.
  observer.SessionOpened(mcp::TransportKind::kStdio);
  EXPECT_EQ(Exposed(registry),
            "# HELP mcp_server_sessions Number of MCP sessions open, by transport.\n"
            "# TYPE mcp_server_sessions gauge\n"
            "mcp_server_sessions{network_transport=\"pipe\"} 1\n");
}

TEST(OperationMetricsTest, WritesTheThreeFamiliesInTextForm) {
  Registry registry;
  OperationObserver observer({"quillmar/analyze"}, registry);
  // 15 ms lies between the bounds 0.01 and 0.02. Buckets are cumulative, so the expected counts
  // are 0 for the first bound and 1 for each one after it, up to +Inf.
  observer.Answered(Answer("initialize"), milliseconds(15));
  observer.SessionOpened(mcp::TransportKind::kWebSocket);
  observer.SessionOpened(mcp::TransportKind::kHttp);
  // A closed session lowers the gauge but keeps its series, which is why HTTP is expected at 0
  // below instead of missing.
  observer.SessionClosed(mcp::TransportKind::kHttp);

  // Ends just before the bound, since "le" is written after the other labels.
  const std::string series =
      "mcp_server_operation_duration_seconds_bucket{mcp_method_name=\"initialize\",le=";
  std::string buckets;
  for (const auto& [bound, count] : std::vector<std::pair<std::string_view, int>>{{"0.01", 0},
                                                                                  {"0.02", 1},
                                                                                  {"0.05", 1},
                                                                                  {"0.1", 1},
                                                                                  {"0.2", 1},
                                                                                  {"0.5", 1},
                                                                                  {"1", 1},
                                                                                  {"2", 1},
                                                                                  {"5", 1},
                                                                                  {"10", 1},
                                                                                  {"30", 1},
                                                                                  {"60", 1},
                                                                                  {"120", 1},
                                                                                  {"300", 1},
                                                                                  {"+Inf", 1}}) {
    // The first round gives a line ending in le="0.01"} 0, the second one ending in le="0.02"} 1.
    buckets += series + "\"" + std::string(bound) + "\"} " + std::to_string(count) + "\n";
  }
  EXPECT_EQ(
      Exposed(registry),
      "# HELP mcp_server_messages_total Total number of MCP messages answered, by method.\n"
      "# TYPE mcp_server_messages_total counter\n"
      "mcp_server_messages_total{mcp_method_name=\"initialize\"} 1\n"
      "# HELP mcp_server_operation_duration_seconds Time the server took to answer an MCP "
      "message.\n"
      "# TYPE mcp_server_operation_duration_seconds histogram\n" +
          buckets +
          "mcp_server_operation_duration_seconds_sum{mcp_method_name=\"initialize\"} 0.015\n"
          "mcp_server_operation_duration_seconds_count{mcp_method_name=\"initialize\"} 1\n"
          "# HELP mcp_server_sessions Number of MCP sessions open, by transport.\n"
          "# TYPE mcp_server_sessions gauge\n"
          "mcp_server_sessions{network_protocol_name=\"http\",network_transport=\"tcp\"} 0\n"
          "mcp_server_sessions{network_protocol_name=\"websocket\",network_transport=\"tcp\"} "
          "1\n");
}

TEST(OperationMetricsTest, ProtobufCarriesTheSameSeries) {
  Registry registry;
  OperationObserver observer({"quillmar/analyze"}, registry);
  // Both calls share one message series, which is counted by method alone and reaches 2. Their
  // durations part into two series, because only the second has an error type.
  observer.Answered(Answer("tools/call", "quillmar/analyze"), milliseconds(30));
  // 400 seconds exceeds the highest bound, 300, so this call must show in the count and the sum
  // but in no finite bucket.
  observer.Answered(Answer("tools/call", "quillmar/analyze", "tool_error"), seconds(400));
  observer.SessionOpened(mcp::TransportKind::kStdio);

  const std::vector<Family> families =
      testing::DecodeDelimited(Exposed(registry, Encoding::kProtoDelimited));
  // Fatal, because the families are picked by index from here on.
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].name(), "mcp_server_messages_total");
  ASSERT_EQ(families[0].metric_size(), 1);
  EXPECT_EQ(families[0].metric(0).counter().value(), 2);

  const Family& durations = families[1];
  EXPECT_EQ(durations.name(), "mcp_server_operation_duration_seconds");
  EXPECT_EQ(durations.type(), io::prometheus::client::HISTOGRAM);
  ASSERT_EQ(durations.metric_size(), 2);
  // Ordered by label values: "quillmar/analyze" comes before "tool_error".
  const auto& succeeded = durations.metric(0).histogram();
  // Tool and method only: a call that succeeded has no error_type label, where the failed one has
  // three labels.
  EXPECT_EQ(durations.metric(0).label_size(), 2);
  // The bounds begin 0.01, 0.02, 0.05 at indexes 0, 1 and 2, so 30 ms is first counted at index 2.
  EXPECT_EQ(succeeded.bucket(1).cumulative_count(), 0u);  // le 0.02
  EXPECT_EQ(succeeded.bucket(2).cumulative_count(), 1u);  // le 0.05
  // Exact equality holds because the sum consists of a single observation, with no rounding from
  // additions.
  EXPECT_EQ(succeeded.sample_sum(), 0.03);
  const auto& failed = durations.metric(1);
  ASSERT_EQ(failed.label_size(), 3);
  EXPECT_EQ(failed.label(0).name(), "error_type");
  EXPECT_EQ(failed.label(0).value(), "tool_error");
  EXPECT_EQ(failed.label(1).name(), "gen_ai_tool_name");
  EXPECT_EQ(failed.label(1).value(), "quillmar/analyze");
  EXPECT_EQ(failed.histogram().sample_count(), 1u);
  EXPECT_EQ(failed.histogram().sample_sum(), 400);
  // Only the 14 finite bounds are sent. The +Inf bucket of the text form has no entry here;
  // sample_count stands for it, which is how the 400-second call is 1 there and 0 in the last
  // bucket.
  ASSERT_EQ(failed.histogram().bucket_size(), 14);
  EXPECT_EQ(failed.histogram().bucket(13).upper_bound(), 300);
  EXPECT_EQ(failed.histogram().bucket(13).cumulative_count(), 0u);

  EXPECT_EQ(families[2].name(), "mcp_server_sessions");
  EXPECT_EQ(families[2].metric(0).gauge().value(), 1);
}

TEST(OperationMetricsTest, UnknownNamesShareOneSeries) {
  Registry registry;
  // The list repeats a tool and contains "_OTHER" itself. Neither may lead to a second series with
  // the same labels.
  OperationObserver observer({"quillmar/analyze", "_OTHER", "quillmar/analyze"}, registry);
  const struct {
    mcp::AnswerInfo info;
    // The expected labels also show what is dropped. A tool given with "initialize" leaves no tool
    // label, and an error type that is not known, such as "-1", becomes "_OTHER" while "-32601" is
    // kept.
    std::string_view labels;
  } cases[] = {
      {Answer("no/such", "", "-32601"), R"(error_type="-32601",mcp_method_name="_OTHER")"},
      {Answer("", "", "-32700"), R"(error_type="-32700",mcp_method_name="_OTHER")"},
      {Answer("tools/call", "no/such", "tool_error"),
       R"(error_type="tool_error",gen_ai_tool_name="_OTHER",mcp_method_name="tools/call")"},
      {Answer("tools/call", "", "-32602"), R"(error_type="-32602",mcp_method_name="tools/call")"},
      {Answer("ping", "", "-1"), R"(error_type="_OTHER",mcp_method_name="ping")"},
      {Answer("initialize", "quillmar/analyze"), R"(mcp_method_name="initialize")"},
  };
  constexpr int kNames = 500;
  for (const auto& c : cases) {
    for (int i = 0; i < kNames; ++i) {
      // The table is const, so each round changes a copy. The strings the copy refers to are
      // locals of the loop body and outlive the Answered call.
      mcp::AnswerInfo info = c.info;
      const std::string suffix = std::to_string(i);
      std::string method(info.method);
      std::string tool(info.tool);
      std::string error(info.error_type);
      // Vary whatever name this case has unknown, so that each is new.
      if (info.method == "no/such") method += suffix;
      if (info.tool == "no/such") tool += suffix;
      if (info.error_type == "-1") error += suffix;
      info.method = method;
      info.tool = tool;
      info.error_type = error;
      observer.Answered(info, milliseconds(1));
    }
  }

  const std::string text = Exposed(registry);
  for (const auto& c : cases) {
    // All 500 variants of a case must have ended in its one series.
    EXPECT_EQ(testing::SampleValue(text, Series("_count", c.labels)), std::to_string(kNames))
        << c.labels;
  }
  // Each histogram series writes one "_count{" line, so counting these counts the series. The 3000
  // calls must leave six, one per case; any further one would mean that a made-up name got a
  // series of its own.
  std::size_t series = 0;
  for (std::size_t at = text.find("_count{"); at != std::string::npos;
       at = text.find("_count{", at + 1)) {
    ++series;
  }
  EXPECT_EQ(series, std::size(cases));
  // The first two cases have an unknown or empty method, which makes 2 × 500 = 1000. The third and
  // fourth both use "tools/call" and make another 1000.
  EXPECT_EQ(testing::SampleValue(text, R"(mcp_server_messages_total{mcp_method_name="_OTHER"})"),
            std::to_string(2 * kNames));
  EXPECT_EQ(
      testing::SampleValue(text, R"(mcp_server_messages_total{mcp_method_name="tools/call"})"),
      std::to_string(2 * kNames));
}

TEST(OperationMetricsTest, NamesDifferingInAnyByteAreToldApart) {
  Registry registry;
  OperationObserver observer({}, registry);
  // Each differs from a known method by one byte: changed at the start, in the middle or at the
  // end, added, or missing. A lookup that compared only lengths or a few characters would take
  // some of them for the real name.
  const std::string_view near_misses[] = {"pinG",
                                          "ping ",
                                          "pin",
                                          "Xnitialize",
                                          "sampling/cXeateMessage",
                                          "notifications/reXources/list_changed",
                                          "notifications/resources/list_changeX"};
  for (const std::string_view name : near_misses) observer.Answered(Answer(name), {});
  const std::string_view known[] = {"ping", "initialize", "sampling/createMessage",
                                    "notifications/resources/list_changed"};
  for (const std::string_view name : known) observer.Answered(Answer(name), {});

  const std::string text = Exposed(registry);
  // All seven near misses belong here. The checks for exactly 1 below then show that none of them
  // was added to a known name.
  EXPECT_EQ(testing::SampleValue(text, R"(mcp_server_messages_total{mcp_method_name="_OTHER"})"),
            std::to_string(std::size(near_misses)));
  for (const std::string_view name : known) {
    EXPECT_EQ(testing::SampleValue(
                  text, "mcp_server_messages_total{mcp_method_name=\"" + std::string(name) + "\"}"),
              "1")
        << name;
  }
}

TEST(OperationMetricsTest, ManyThreadsFeedingGiveExactTotals) {
  Registry registry;
  OperationObserver observer({"quillmar/analyze"}, registry);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<bool> feeding{true};
  // Gathers without pause while the feeders run, so the totals must stay exact even when read in
  // the middle of updates.
  std::thread scraper([&] {
    while (feeding.load()) EXPECT_TRUE(registry.Gather().ok());
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The observer can be captured by
    // reference, as all threads are joined before it goes out of scope.
    threads.emplace_back([&observer, t] {
      // Even threads use WebSocket and odd ones HTTP, so several threads compete for each gauge as
      // well.
      const auto kind = t % 2 == 0 ? mcp::TransportKind::kWebSocket : mcp::TransportKind::kHttp;
      for (int i = 0; i < kRounds; ++i) {
        observer.SessionOpened(kind);
        // Every third call takes 50 ms and the others 1 µs. 50 ms is exactly the bound 0.05, which
        // tests that a bound includes its own value.
        observer.Answered(Answer("tools/call", "quillmar/analyze"),
                          std::chrono::microseconds(i % 3 == 0 ? 50000 : 1));
        observer.Answered(Answer("ping"), std::chrono::nanoseconds(1));
        observer.SessionClosed(kind);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Cleared only after the feeders are done, so that scraping overlaps all of their work, and
  // before the join, which would otherwise never return.
  feeding = false;
  scraper.join();

  // Another observer on the registry feeds the same figures.
  OperationObserver(std::vector<std::string>{}, registry).Answered(Answer("ping"), {});

  const std::string text = Exposed(registry);
  const std::string analyze = R"(gen_ai_tool_name="quillmar/analyze",mcp_method_name="tools/call")";
  const int total = kThreads * kRounds;
  EXPECT_EQ(testing::SampleValue(text, Series("_count", analyze)), std::to_string(total));
  // Rounds 0, 3, 6 and so on are slow: 20000 / 3 rounded up is 6667 per thread, or 53336 over
  // eight threads. Of the 160000 calls, 106664 are thus left in the 0.01 bucket.
  const int slow = kThreads * ((kRounds + 2) / 3);
  EXPECT_EQ(testing::SampleValue(text, Series("_bucket", analyze + R"(,le="0.01")")),
            std::to_string(total - slow));
  // Reaches the full 160000 only if the 50 ms calls are counted at their own bound.
  EXPECT_EQ(testing::SampleValue(text, Series("_bucket", analyze + R"(,le="0.05")")),
            std::to_string(total));
  // The one extra is the ping sent through the second observer.
  EXPECT_EQ(testing::SampleValue(text, R"(mcp_server_messages_total{mcp_method_name="ping"})"),
            std::to_string(total + 1));
  // Each thread closes every session it opens, so the gauge must come back to exactly zero; a lost
  // update would leave it off.
  EXPECT_EQ(
      testing::SampleValue(
          text, R"(mcp_server_sessions{network_protocol_name="http",network_transport="tcp"})"),
      "0");
}

}  // namespace
}  // namespace quillmar::metrics
