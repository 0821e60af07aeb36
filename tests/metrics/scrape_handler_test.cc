/*
 * Drives the metrics scrape handler in process: a test passes a ScrapeRequest to Serve and checks
 * the reply, with no HTTP server between. Serve returns a Scrape that holds the reply; the scrape
 * stays in flight, and its status code uncounted, until Complete is called or the Scrape is
 * destroyed. The counters belong to the registry, so comparisons of whole bodies use a fresh one
 * through FirstReply, while the counting tests run several scrapes on one registry. Protobuf
 * replies are decoded and rendered back to text, to be compared with the same expected text.
 */
#include "app/metrics/scrape_handler.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/metrics/exposition.h"
#include "app/metrics/operation_metrics.h"
#include "app/metrics/process_collector.h"
#include "app/metrics/runtime.h"
#include "tests/metrics/metrics_test_util.h"

namespace quillmar::metrics {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kDefaultType[] = "text/plain; version=0.0.4; charset=utf-8; escaping=values";
constexpr char kProtoAccept[] =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=";

// A registry with the sample families and a handler on it, as after start-up.
struct Served {
  // The body runs after both members are built, so the handler exists before the families are
  // registered. They still appear in its replies, which shows that it consults the registry while
  // serving.
  Served() {
    registry.Register("sample",
                      std::make_shared<testing::FixedCollector>(testing::SampleFamilies()));
  }

  Registry registry;
  ScrapeHandler handler{registry};
};

// The reply to the first scrape of a fresh handler.
ScrapeReply FirstReply(const ScrapeRequest& request) {
  Served served;
  return served.handler.Serve(request).reply();
}

// The text of the first scrape: the sample families and the scrape metrics.
std::string FirstScrapeText() {
  std::string text(testing::kSampleText);
  // Families are ordered by name, which puts the scrape metrics just before untyped_thing. The
  // gauge reads 1 because a scrape counts itself as in flight, and code 200 reads 0 because the
  // body is written before its own scrape is counted. Codes 500 and 503 are listed at zero before
  // either has occurred.
  text.insert(text.find("# HELP untyped_thing"),
              "# HELP quillmar_metrics_scrapes_in_flight Current number of scrapes being served.\n"
              "# TYPE quillmar_metrics_scrapes_in_flight gauge\n"
              "quillmar_metrics_scrapes_in_flight 1\n"
              "# HELP quillmar_metrics_scrapes_total Total number of scrapes by HTTP status code.\n"
              "# TYPE quillmar_metrics_scrapes_total counter\n"
              "quillmar_metrics_scrapes_total{code=\"200\"} 0\n"
              "quillmar_metrics_scrapes_total{code=\"500\"} 0\n"
              "quillmar_metrics_scrapes_total{code=\"503\"} 0\n");
  return text;
}

std::string ToText(const std::vector<Family>& families) {
  std::string text;
  for (const Family& family : families) {
    EXPECT_TRUE(AppendFamily(family, Encoding::kText, text).ok());
  }
  return text;
}

// Families of the text forms, one per piece between `separator`s.
std::vector<Family> DecodeTextForm(const std::string& body, std::string_view separator) {
  std::vector<Family> families;
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto end = rest.find(separator);
    Family family;
    EXPECT_TRUE(
        google::protobuf::TextFormat::ParseFromString(std::string(rest.substr(0, end)), &family));
    families.push_back(std::move(family));
    // At the last piece without a separator, find gives npos and the whole rest is dropped; adding
    // to npos would wrap around. A separator at the very end leaves nothing behind it, so it adds
    // no empty family.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + separator.size());
  }
  return families;
}

TEST(ScrapeHandlerTest, DefaultReplyIsTheTextFormat) {
  for (const char* method : {"GET", "POST"}) {
    const ScrapeReply reply = FirstReply({.method = method});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers, (Headers{{"Content-Type", kDefaultType}}));
    EXPECT_EQ(reply.body, FirstScrapeText());
    EXPECT_TRUE(reply.send_body);
  }
  // A HEAD request gets the same headers and even the same body as a GET; send_body tells the
  // caller to hold the body back.
  const ScrapeReply head = FirstReply({.method = "HEAD"});
  EXPECT_EQ(head.headers, (Headers{{"Content-Type", kDefaultType}}));
  EXPECT_EQ(head.body, FirstScrapeText());
  EXPECT_FALSE(head.send_body);
}

TEST(ScrapeHandlerTest, CompressesWhenGzipIsAccepted) {
  // Gzip is chosen at a weight of 0.5, and also beside br, which the handler passes over. Further
  // down, a weight of zero counts as a refusal.
  for (const char* accept_encoding : {"gzip, deflate", "gzip;q=0.5", "br;q=1, gzip"}) {
    const ScrapeReply reply = FirstReply({.method = "GET", .accept_encoding = accept_encoding});
    EXPECT_EQ(reply.headers,
              (Headers{{"Content-Type", kDefaultType}, {"Content-Encoding", "gzip"}}));
    EXPECT_EQ(testing::Gunzip(reply.body), FirstScrapeText()) << accept_encoding;
  }
  for (const char* accept_encoding : {"br", "gzip;q=0"}) {
    const ScrapeReply plain = FirstReply({.method = "GET", .accept_encoding = accept_encoding});
    EXPECT_EQ(plain.headers, (Headers{{"Content-Type", kDefaultType}})) << accept_encoding;
    EXPECT_EQ(plain.body, FirstScrapeText()) << accept_encoding;
  }
}

TEST(ScrapeHandlerTest, ProtobufFormsDecodeToTheFamiliesOfTheTextForm) {
  const struct {
    const char* encoding;
    std::vector<Family> (*decode)(const std::string&);
  } cases[] = {
      {"delimited", testing::DecodeDelimited},
      {"text", [](const std::string& body) { return DecodeTextForm(body, "\n\n"); }},
      {"compact-text", [](const std::string& body) { return DecodeTextForm(body, "\n"); }},
  };
  for (const auto& c : cases) {
    const std::string accept = std::string(kProtoAccept) + c.encoding;
    for (const char* accept_encoding : {"", "gzip"}) {
      const ScrapeReply reply =
          FirstReply({.method = "GET", .accept = accept, .accept_encoding = accept_encoding});
      EXPECT_EQ(reply.headers[0].second,
                std::string("application/vnd.google.protobuf; "
                            "proto=io.prometheus.client.MetricFamily; encoding=") +
                    c.encoding + "; escaping=values");
      const std::string body = *accept_encoding == '\0' ? reply.body : testing::Gunzip(reply.body);
      // Each reply comes from a fresh registry, so the scrape counters among the decoded families
      // have their first-scrape values in the compressed and the uncompressed round alike.
      EXPECT_EQ(ToText(c.decode(body)), FirstScrapeText()) << c.encoding;
    }
  }
}

TEST(ScrapeHandlerTest, CompactTextHasOneFamilyPerLine) {
  const ScrapeReply reply =
      FirstReply({.method = "GET", .accept = std::string(kProtoAccept) + "compact-text"});
  // The newline that ends the expected prefix carries the proof: the whole first family stands
  // before the first line break.
  EXPECT_TRUE(reply.body.starts_with(
      "name: \"alpha_gauge\" help: \"A gauge.\" type: GAUGE metric { gauge { value: -inf } }\n"))
      << reply.body;
}

TEST(ScrapeHandlerTest, EscapingSuffixFollowsTheRequest) {
  const ScrapeReply reply =
      FirstReply({.method = "GET", .accept = "text/plain;version=0.0.4;escaping=underscores"});
  EXPECT_EQ(reply.headers[0].second,
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(FirstReply({.method = "GET", .accept = "application/json"}).headers[0].second,
            kDefaultType);
}

TEST(ScrapeHandlerTest, CountsEachScrapeOnceItsReplyIsComplete) {
  Served served;
  // Kept in a variable so that the scrape stays in flight; a discarded result would be destroyed,
  // and so counted, at once.
  Scrape first = served.handler.Serve({.method = "GET"});
  {
    // A scrape that runs while the first one is still being sent.
    const Scrape overlapping = served.handler.Serve({.method = "GET"});
    const std::string& text = overlapping.reply().body;
    EXPECT_EQ(testing::SampleValue(text, "quillmar_metrics_scrapes_in_flight"), "2");
    EXPECT_EQ(testing::SampleValue(text, "quillmar_metrics_scrapes_total{code=\"200\"}"), "0");
  }
  first.Complete();
  // A repeated Complete must change nothing; otherwise the total below would be 3 and the gauge 0.
  first.Complete();

  const Scrape third = served.handler.Serve({.method = "GET"});
  const std::string& text = third.reply().body;
  EXPECT_EQ(testing::SampleValue(text, "quillmar_metrics_scrapes_in_flight"), "1");
  // Two: the overlapping scrape, completed by its destructor at the closing brace, and the first,
  // completed by hand.
  EXPECT_EQ(testing::SampleValue(text, "quillmar_metrics_scrapes_total{code=\"200\"}"), "2");
  EXPECT_EQ(testing::SampleValue(text, "quillmar_metrics_scrapes_total{code=\"500\"}"), "0");
  EXPECT_EQ(testing::SampleValue(text, "quillmar_metrics_scrapes_total{code=\"503\"}"), "0");
}

TEST(ScrapeHandlerTest, GatheringFailureGivesThePlainErrorReplyAndIsCounted) {
  Registry registry;
  auto breakable = std::make_shared<testing::BreakableCollector>();
  registry.Register("breakable", breakable);
  const ScrapeHandler handler(registry);

  const ScrapeReply failed =
      handler.Serve({.method = "GET", .accept = "application/json", .accept_encoding = "gzip"})
          .reply();
  EXPECT_EQ(failed.status, 500);
  // The Accept and Accept-Encoding values of the request play no part in an error reply: it is
  // plain text and has no Content-Encoding.
  EXPECT_EQ(failed.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                     {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(failed.body, "An error has occurred while serving metrics:\n\ncollector broke\n");

  // The failed Scrape was a temporary, destroyed with its statement, so its code 500 is on the
  // counter before the next scrape runs.
  breakable->failing = false;
  const ScrapeReply recovered = handler.Serve({.method = "GET"}).reply();
  EXPECT_EQ(recovered.status, 200);
  EXPECT_EQ(testing::SampleValue(recovered.body, "quillmar_metrics_scrapes_total{code=\"500\"}"),
            "1");
}

TEST(ScrapeHandlerTest, HandlersOnOneRegistryShareTheirScrapeMetrics) {
  Served served;
  served.handler.Serve({.method = "GET"}).Complete();
  // Made after a scrape has been counted: a second handler must take up the metrics already on the
  // registry, not start them from zero.
  const ScrapeHandler second(served.registry);
  const ScrapeReply reply = second.Serve({.method = "GET"}).reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(testing::SampleValue(reply.body, "quillmar_metrics_scrapes_total{code=\"200\"}"), "1");
}

TEST(ScrapeHandlerTest, WithoutProcNoProcessMetricsAndTheScrapeSucceeds) {
  Registry registry;
  registry.Register("process", std::make_shared<ProcessCollector>("/nonexistent-proc"));
  registry.Register("runtime", std::make_shared<RuntimeCollector>("/nonexistent-proc"));
  const ScrapeReply reply = ScrapeHandler(registry).Serve({.method = "GET"}).reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.find("process_"), std::string::npos);
  // The leading newline pins the match to a sample at the start of a line, since help and type
  // lines begin with a hash.
  EXPECT_NE(reply.body.find("\ncxx_info{"), std::string::npos);
}

TEST(ScrapeHandlerTest, PromtoolAcceptsTheProcessAndOperationMetrics) {
  if (std::system("command -v promtool > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  ObserveSchedulingDelay(0.002);
  OperationObserver operations({"quillmar/analyze"});
  operations.Answered({.method = "tools/call", .tool = "quillmar/analyze", .error_type = {}},
                      std::chrono::milliseconds(3));
  operations.Answered({.method = "no/such", .tool = {}, .error_type = "-32601"},
                      std::chrono::microseconds(40));
  operations.SessionOpened(mcp::TransportKind::kStdio);
  const ScrapeReply reply = ScrapeHandler().Serve({.method = "GET"}).reply();
  const auto path = std::filesystem::temp_directory_path() /
                    ("quillmar-metrics-" + std::to_string(getpid()) + ".txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(path) << reply.body;
  const std::string command = "promtool check metrics < " + path.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (const size_t read = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
  // The loop has read to the end of the output by now, so the command cannot be stuck on a full
  // pipe. The status is zero when promtool accepts the input.
  const int status = pclose(pipe);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << output << "\n" << reply.body;
}

}  // namespace
}  // namespace quillmar::metrics
