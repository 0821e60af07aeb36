// The metrics listener of the running core server, over real sockets.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/http/http_test_util.h"
#include "tests/metrics/metrics_test_util.h"
#include "tests/support/server_process.h"

namespace quillmar::testing {
namespace {

using metrics::testing::SampleValue;
using ::testing::HasSubstr;
using ::testing::Not;

// Expected whenever the request has no Accept header or one that names no format on offer.
constexpr char kDefaultType[] = "text/plain; version=0.0.4; charset=utf-8; escaping=values";
constexpr char kScrapesOk[] = "quillmar_metrics_scrapes_total{code=\"200\"}";
constexpr char kInFlight[] = "quillmar_metrics_scrapes_in_flight";

// The names of the families in a text exposition, in the order given.
std::vector<std::string> FamilyNames(const std::string& text) {
  std::vector<std::string> names;
  constexpr std::string_view kHelp = "# HELP ";
  // Each hit is moved past the marker and the name runs to the next space. For "# HELP a_total
  // Text", at goes from 0 to 7, the next space is at 14, and the seven characters between are
  // "a_total".
  for (std::size_t at = 0; (at = text.find(kHelp, at)) != std::string::npos;) {
    at += kHelp.size();
    names.push_back(text.substr(at, text.find(' ', at) - at));
  }
  return names;
}

// A fresh core server per test, with both ports known.
class MetricsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One event loop, whose runtime figures are single series; with several
    // they come one per loop.
    server_ = ServerProcess::StartOnFreePort({{"MCP_EVENT_LOOPS", "1"}});
    // A fatal failure in SetUp keeps the test body from running, so the tests use server_ without
    // a null check.
    ASSERT_NE(server_, nullptr) << "the core server did not start";
    metrics_port_ = server_->metrics_port();
  }

  HttpResponse Scrape(std::string_view method, std::string_view target,
                      std::string_view head_lines = "") const {
    // The last argument tells the reader of a HEAD reply that no body follows, although
    // Content-Length announces one.
    return Roundtrip(metrics_port_, Request(method, target, head_lines), method == "HEAD");
  }

  // Owned by the fixture, which GoogleTest creates anew for each test. The exact scrape counts
  // expected below depend on that: a server shared between tests would carry over earlier scrapes.
  std::unique_ptr<ServerProcess> server_;
  int metrics_port_ = 0;
};

TEST_F(MetricsListenerTest, ScrapesAreCountedOnceTheirReplyIsOut) {
  EXPECT_TRUE(
      server_->WaitForLog("Starting metrics server on :" + std::to_string(metrics_port_) + "\n"));
  // Both scrapes use this one connection, and the second is sent only after the first reply has
  // been read in full.
  RawConnection connection(metrics_port_);
  ASSERT_TRUE(connection.Send(Request("GET", "/metrics")));
  const HttpResponse first = connection.ReadResponse();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), kDefaultType);
  EXPECT_EQ(first.Header("Content-Encoding"), std::nullopt);
  // The body is written while its own scrape is still running. That scrape therefore shows up as 1
  // in flight but not yet among the finished ones, which stand at 0.
  EXPECT_EQ(SampleValue(first.body, kScrapesOk), "0");
  // The series for failure codes are there at zero before any failure has happened.
  EXPECT_EQ(SampleValue(first.body, "quillmar_metrics_scrapes_total{code=\"500\"}"), "0");
  EXPECT_EQ(SampleValue(first.body, "quillmar_metrics_scrapes_total{code=\"503\"}"), "0");
  EXPECT_EQ(SampleValue(first.body, kInFlight), "1");
  // The value differs from run to run, so only its presence is checked.
  EXPECT_NE(SampleValue(first.body, "process_resident_memory_bytes"), "");
  const std::vector<std::string> names = FamilyNames(first.body);
  EXPECT_TRUE(std::ranges::is_sorted(names)) << first.body;
  EXPECT_TRUE(std::ranges::any_of(names, [](const std::string& name) {
    return name.starts_with("cxx_");
  })) << first.body;

  ASSERT_TRUE(connection.Send(Request("GET", "/metrics")));
  const HttpResponse second = connection.ReadResponse();
  // The first scrape has now been counted. The gauge is still 1, not 2, because it was lowered for
  // the first scrape and raised again for this one.
  EXPECT_EQ(SampleValue(second.body, kScrapesOk), "1");
  EXPECT_EQ(SampleValue(second.body, kInFlight), "1");
}

// The transport feeds the runtime figures: the listeners and each open
// connection are tasks, and every connection that waits for its next request
// gives the loop a turn, which the scheduling-delay summary records.
TEST_F(MetricsListenerTest, RuntimeFiguresAreFedByTheServing) {
  // The baseline includes the connection that fetched it. Later scrapes count their own connection
  // in the same way, so the figures can be compared directly.
  const HttpResponse idle = Scrape("GET", "/metrics");
  const int idle_tasks = std::stoi(SampleValue(idle.body, "cxx_tasks"));
  EXPECT_GE(idle_tasks, 3) << "two listeners and the scraping connection";

  // Three requests, each on a round trip of its own, account for the minimum of 3 recorded delays
  // expected below.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Roundtrip(server_->port(), Request("GET", "/health")).status, 200);
  }
  const HttpResponse after = Scrape("GET", "/metrics");
  EXPECT_GE(std::stoi(SampleValue(after.body, "cxx_scheduling_delay_seconds_count")), 3);
  // A quantile of a summary without observations reads NaN, so any number shows that delays were
  // recorded.
  EXPECT_NE(SampleValue(after.body, "cxx_scheduling_delay_seconds{quantile=\"0.5\"}"), "NaN");
  // Closed connections are no longer counted once their tasks have ended.
  int tasks = 0;
  // The client can have its reply before the server has ended the connection's task, so the figure
  // may lag. The loop asks up to 100 times, 20 ms apart, which allows at least two seconds, and
  // stops as soon as the baseline is reached.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tasks = std::stoi(SampleValue(Scrape("GET", "/metrics").body, "cxx_tasks"));
    if (tasks == idle_tasks) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Repeats the comparison outside the loop, so running out of attempts fails the test and shows
  // the last figure.
  EXPECT_EQ(tasks, idle_tasks);
}

// Every answered message is counted by method, and a tool call's duration
// by its tool; an unknown method shares one series with every other.
TEST_F(MetricsListenerTest, AnsweredMessagesAreMeasuredByMethodAndTool) {
  // Has to come before the first POST, since the families appear with the first answered message
  // and then stay.
  EXPECT_THAT(Scrape("GET", "/metrics").body, Not(HasSubstr("mcp_server_")))
      << "no family before the first message";
  const std::string unknown = R"({"jsonrpc":"2.0","id":"8","method":"no/such","params":{}})";
  // Two tool calls and one unknown method give the counts 2 and 1 below. The string is wrapped in
  // a string_view because a braced list in a range-for needs elements of one type.
  for (std::string_view body : {kAnalyzeCall, kAnalyzeCall, std::string_view(unknown)}) {
    // The unknown method is answered with 200 as well: a JSON-RPC error travels in the body, not
    // in the HTTP status.
    EXPECT_EQ(Roundtrip(server_->port(),
                        Request("POST", "/mcp", "Content-Type: application/json\r\n", body))
                  .status,
              200);
  }
  const std::string text = Scrape("GET", "/metrics").body;
  EXPECT_EQ(SampleValue(text, R"(mcp_server_messages_total{mcp_method_name="tools/call"})"), "2");
  EXPECT_EQ(SampleValue(text, R"(mcp_server_messages_total{mcp_method_name="_OTHER"})"), "1");
  // Only the two tool calls fall into this series; the unknown method has no tool label and
  // another method label.
  EXPECT_EQ(
      SampleValue(text, R"(mcp_server_operation_duration_seconds_count{)"
                        R"(gen_ai_tool_name="quillmar/analyze",mcp_method_name="tools/call"})"),
      "2")
      << text;
}

// In the standard dialect a tool's series carry the name it is listed by,
// whichever of its names the call used.
TEST(StandardMetricsTest, ToolCallsAreMeasuredUnderTheListedName) {
  // Starts its own server instead of using the fixture, whose SetUp fixes the environment and
  // leaves the dialect at its default.
  auto server =
      ServerProcess::StartOnFreePort({{"MCP_DIALECT", "standard"}, {"MCP_ALLOWED_HOSTS", "test"}});
  ASSERT_NE(server, nullptr);
  // One call for each spelling of the same tool. A count of 2 under "quillmar_analyze" shows that
  // the slash form was mapped to the listed name and did not open a second series.
  for (std::string_view name : {"quillmar/analyze", "quillmar_analyze"}) {
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                             std::string(name) + R"("}})";
    EXPECT_EQ(Roundtrip(server->port(),
                        Request("POST", "/mcp", "Content-Type: application/json\r\n", call))
                  .status,
              200);
  }
  const std::string text = Roundtrip(server->metrics_port(), Request("GET", "/metrics", "")).body;
  EXPECT_EQ(
      SampleValue(text, R"(mcp_server_operation_duration_seconds_count{)"
                        R"(gen_ai_tool_name="quillmar_analyze",mcp_method_name="tools/call"})"),
      "2")
      << text;
}

TEST_F(MetricsListenerTest, FormatAndCompressionFollowTheRequestHeaders) {
  const struct {
    const char* head_lines;
    const char* content_type;
    bool gzip;
  } cases[] = {
      {"Accept-Encoding: gzip, deflate\r\n", kDefaultType, true},
      {"Accept-Encoding: br\r\n", kDefaultType, false},
      {"Accept-Encoding: gzip;q=0\r\n", kDefaultType, false},
      {"Accept: application/json\r\n", kDefaultType, false},
      {"Accept: text/plain;version=0.0.4;escaping=underscores\r\n",
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores", false},
  };
  for (const auto& c : cases) {
    const HttpResponse reply = Scrape("GET", "/metrics", c.head_lines);
    EXPECT_EQ(reply.status, 200) << c.head_lines;
    EXPECT_EQ(reply.Header("Content-Type"), c.content_type) << c.head_lines;
    // For the uncompressed rows the header must be absent altogether, not merely hold another
    // value.
    EXPECT_EQ(reply.Header("Content-Encoding"),
              c.gzip ? std::optional<std::string>("gzip") : std::nullopt)
        << c.head_lines;
    // Once unpacked, both kinds of body go through the same check. The in-flight gauge serves for
    // it because the running scrape itself keeps it present.
    const std::string text = c.gzip ? metrics::testing::Gunzip(reply.body) : reply.body;
    EXPECT_NE(SampleValue(text, kInFlight), "") << c.head_lines;
  }
}

TEST_F(MetricsListenerTest, ProtobufIsServedWhenAsked) {
  const HttpResponse reply =
      Scrape("GET", "/metrics",
             "Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
             "encoding=delimited\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=values");
  std::vector<std::string> names;
  // A protobuf body has no HELP lines for FamilyNames to find, so the names are taken from the
  // decoded messages.
  for (const metrics::Family& family : metrics::testing::DecodeDelimited(reply.body)) {
    names.push_back(family.name());
  }
  EXPECT_THAT(names, ::testing::Contains(kInFlight));
  EXPECT_TRUE(std::ranges::is_sorted(names));
}

TEST_F(MetricsListenerTest, AnyMethodIsServedLikeGetAndHeadWithoutBody) {
  RawConnection connection(metrics_port_);
  ASSERT_TRUE(connection.Send(Request("HEAD", "/metrics")));
  // The reader cannot tell from the reply alone that it answers a HEAD request. Without the flag
  // it would take Content-Length at its word and wait for a body that never comes.
  const HttpResponse head = connection.ReadResponse(/*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), kDefaultType);
  EXPECT_EQ(head.body, "");
  // The length announced is not zero although no body is sent. Falling back to "0" makes a missing
  // header fail the check too.
  EXPECT_NE(head.Header("Content-Length").value_or("0"), "0");

  // The connection carries on after the bodiless reply.
  ASSERT_TRUE(connection.Send(Request("POST", "/metrics", "", "ignored body")));
  // Reading a proper reply here shows that the HEAD reply left no stray bytes on the connection
  // and that a request body does not disturb the scrape.
  const HttpResponse post = connection.ReadResponse();
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.Header("Content-Type"), kDefaultType);
  // The HEAD request counted as a finished scrape; the POST does not yet count itself.
  EXPECT_EQ(SampleValue(post.body, kScrapesOk), "1");
}

TEST_F(MetricsListenerTest, EveryOtherPathIsNotFound) {
  // The full set of headers is compared, so an unexpected extra one fails as well. Date is left
  // out because it varies. The length 19 is the 18 characters of the message plus its newline.
  const std::multimap<std::string, std::string> expected_headers = {
      {"Content-Length", "19"},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"X-Content-Type-Options", "nosniff"}};
  // Matching is exact: a trailing slash, a longer path and another letter case all miss. "/health"
  // and "/mcp" are answered on the protocol port, not on this one.
  for (const char* target : {"/", "/metrics/", "/metrics/x", "/health", "/mcp", "/Metrics"}) {
    const HttpResponse reply = Scrape("GET", target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "404 page not found\n") << target;
    EXPECT_EQ(HeadersWithoutDate(reply), expected_headers) << target;
  }
}

TEST_F(MetricsListenerTest, UncleanPathsAreRedirectedWithTheirQuery) {
  const struct {
    const char* target;
    // The target after cleaning: the double slash becomes one, "/a/.." cancels out, and the query
    // is carried over unchanged.
    const char* location;
  } cases[] = {{"//metrics?x=1", "/metrics?x=1"}, {"/a/../metrics", "/metrics"}};
  for (const auto& c : cases) {
    const HttpResponse reply = Scrape("GET", c.target);
    EXPECT_EQ(reply.status, 301) << c.target;
    EXPECT_EQ(reply.Header("Location"), c.location) << c.target;
  }
}

TEST(MetricsListenerFailureTest, ATakenMetricsPortIsLoggedAndTheProtocolListenerGoesOn) {
  // Stays in scope to the end of the test, so the port remains occupied for as long as the server
  // runs.
  const HeldPort taken(HeldPort::Mode::kListening);
  ASSERT_NE(taken.port(), 0);
  const std::string metrics_port = std::to_string(taken.port());
  // Both ports are given outright, so that the metrics port can be the occupied one while the
  // protocol port is free.
  std::unique_ptr<ServerProcess> server = ServerProcess::Spawn(
      {{"MCP_PORT", std::to_string(FreePort())}, {"MCP_METRICS_PORT", metrics_port}});
  ASSERT_NE(server, nullptr);

  EXPECT_TRUE(server->WaitForLog("Metrics server error: listen tcp :" + metrics_port +
                                 ": bind: Address already in use\n"))
      << server->Log();
  // The failed bind says nothing about the other listener being ready, so the test waits for it
  // before sending a request.
  ASSERT_TRUE(server->WaitUntilListening(server->port())) << server->Log();
  EXPECT_EQ(Roundtrip(server->port(), Request("GET", "/health")).status, 200);
  // With a wait of zero this only asks whether the process has ended. No exit status means that it
  // outlived the failed bind.
  EXPECT_EQ(server->WaitForExit(std::chrono::milliseconds(0)), std::nullopt);
  // The start is announced even though the bind fails, so this line in the log does not prove that
  // the port is being served.
  EXPECT_THAT(server->Log(), HasSubstr("Starting metrics server on :" + metrics_port + "\n"));
}

}  // namespace
}  // namespace quillmar::testing
