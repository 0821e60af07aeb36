// Collectors with fixed contents for the metrics tests, and small readers of
// the text exposition.
#ifndef QUILLMAR_TESTS_METRICS_METRICS_TEST_UTIL_H_
#define QUILLMAR_TESTS_METRICS_METRICS_TEST_UTIL_H_

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/metrics/registry.h"

namespace quillmar::metrics::testing {

// Families of every type, with labels and values that exercise escaping,
// number formatting and ordering; one is empty and must never be shown.
inline std::vector<Family> SampleFamilies() {
  using io::prometheus::client::COUNTER;
  using io::prometheus::client::GAUGE;
  using io::prometheus::client::HISTOGRAM;
  using io::prometheus::client::SUMMARY;
  using io::prometheus::client::UNTYPED;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<Family> families;

  // Pushed first although its name sorts last, so the order in kSampleText can come only from
  // sorting. The help text has a backslash and a newline, which become "\\" and "\n" in the
  // output.
  families.push_back(MakeFamily("zeta_total", "Counts \\ things\nacross lines.", COUNTER));
  // Labels and samples are out of order too: the output puts method before path and the GET sample
  // before the POST one. The value 1e6 is written as "1e+06".
  AddSample(families.back(), 1e6, {{"path", "/a\"q\\\n"}, {"method", "POST"}});
  AddSample(families.back(), 2, {{"path", "/b"}, {"method", "GET"}});

  families.push_back(MakeFamily("alpha_gauge", "A gauge.", GAUGE));
  AddSample(families.back(), -kInf);

  families.push_back(MakeFamily("empty_family", "Never shown.", GAUGE));

  families.push_back(MakeFamily("mid_summary", "Durations.", SUMMARY));
  // Built by hand, since a summary needs a count, a sum and quantiles. The references point into
  // the last family and are not used after the next push_back, which may move the families.
  auto& summary = *families.back().add_metric();
  auto& job = *summary.add_label();
  job.set_name("job");
  job.set_value("x");
  summary.mutable_summary()->set_sample_count(1000000);
  summary.mutable_summary()->set_sample_sum(123456);
  // The two values lie on either side of the switch to exponent form: 0.0001 is written as it is
  // and 0.00001 as "1e-05".
  for (const auto& [rank, value] : {std::pair(0.5, 0.0001), std::pair(0.99, 0.00001)}) {
    auto& quantile = *summary.mutable_summary()->add_quantile();
    quantile.set_quantile(rank);
    quantile.set_value(value);
  }

  families.push_back(MakeFamily("hist_seconds", "Latency.", HISTOGRAM));
  auto& histogram = *families.back().add_metric()->mutable_histogram();
  histogram.set_sample_count(4);
  histogram.set_sample_sum(2.5);
  // Bucket counts are cumulative, so 3 includes the 1 below it. There is no bucket for infinity;
  // the text gets its "+Inf" line with the sample count, 4.
  for (const auto& [bound, count] : {std::pair(0.1, 1), std::pair(1.0, 3)}) {
    auto& bucket = *histogram.add_bucket();
    bucket.set_upper_bound(bound);
    bucket.set_cumulative_count(count);
  }

  families.push_back(MakeFamily("untyped_thing", "Something.", UNTYPED));
  AddSample(families.back(), std::numeric_limits<double>::quiet_NaN());
  // A timestamp in milliseconds, which the text form writes after the value: "NaN 1700000000000".
  families.back().mutable_metric(0)->set_timestamp_ms(1700000000000);
  return families;
}

// The text form of SampleFamilies() once gathered.
inline constexpr std::string_view kSampleText =
    "# HELP alpha_gauge A gauge.\n"
    "# TYPE alpha_gauge gauge\n"
    "alpha_gauge -Inf\n"
    "# HELP hist_seconds Latency.\n"
    "# TYPE hist_seconds histogram\n"
    "hist_seconds_bucket{le=\"0.1\"} 1\n"
    "hist_seconds_bucket{le=\"1\"} 3\n"
    "hist_seconds_bucket{le=\"+Inf\"} 4\n"
    "hist_seconds_sum 2.5\n"
    "hist_seconds_count 4\n"
    "# HELP mid_summary Durations.\n"
    "# TYPE mid_summary summary\n"
    "mid_summary{job=\"x\",quantile=\"0.5\"} 0.0001\n"
    "mid_summary{job=\"x\",quantile=\"0.99\"} 1e-05\n"
    "mid_summary_sum{job=\"x\"} 123456\n"
    "mid_summary_count{job=\"x\"} 1e+06\n"
    "# HELP untyped_thing Something.\n"
    "# TYPE untyped_thing untyped\n"
    "untyped_thing NaN 1700000000000\n"
    "# HELP zeta_total Counts \\\\ things\\nacross lines.\n"
    "# TYPE zeta_total counter\n"
    "zeta_total{method=\"GET\",path=\"/b\"} 2\n"
    "zeta_total{method=\"POST\",path=\"/a\\\"q\\\\\\n\"} 1e+06\n";

// Gives the same families on every call, as Collect copies them out and leaves its own unchanged.
class FixedCollector : public Collector {
 public:
  explicit FixedCollector(std::vector<Family> families) : families_(std::move(families)) {}

  mcp::Result<void> Collect(std::vector<Family>& out) const override {
    // Appends, since `out` may already hold families from other collectors.
    out.insert(out.end(), families_.begin(), families_.end());
    return {};
  }

 private:
  std::vector<Family> families_;
};

// Fails while `failing` is set.
class BreakableCollector : public Collector {
 public:
  mcp::Result<void> Collect(std::vector<Family>&) const override {
    // The message reaches the body of the 500 reply, where a test looks for it. When not failing,
    // the collector adds no families.
    if (failing) return mcp::Failure("collector broke");
    return {};
  }

  // Atomic and public, so that a test can switch it after registration while the registry shares
  // the collector.
  std::atomic<bool> failing{true};
};

// The value text of the sample line for `series` ("name{labels}"), or "" when
// there is no such line.
inline std::string SampleValue(std::string_view text, std::string_view series) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    // On a last line without a newline, end is npos and the length is cut to what remains.
    const std::string_view line = text.substr(at, end - at);
    // The space right after the series keeps a longer name or a label set from matching:
    // "zeta_total" does not match the line for "zeta_total{method=...". The size check comes first
    // so that the index is in range.
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      // All text after that space is returned, so a timestamp stays in: "untyped_thing" gives "NaN
      // 1700000000000".
      return std::string(line.substr(series.size() + 1));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return "";
}

// The data of a gzip stream.
inline std::string Gunzip(std::string_view compressed) {
  z_stream stream{};
  // 15 is the largest window size, and adding 16 makes zlib accept a gzip wrapper and no other.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[4096];
  int status = Z_OK;
  // Each round yields up to 4096 bytes. The loop also ends on damaged or cut-off input, where
  // inflate returns an error instead of Z_OK.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  // Reached only when the stream was complete and its checksum and length matched.
  EXPECT_EQ(status, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

// The families of a length-delimited Protocol Buffers body.
inline std::vector<Family> DecodeDelimited(const std::string& body) {
  std::vector<Family> families;
  // Reads from `body` in place without copying it.
  google::protobuf::io::ArrayInputStream input(body.data(), static_cast<int>(body.size()));
  bool clean_eof = false;
  while (true) {
    Family family;
    // Returns false both at the end of the data and on a broken message; clean_eof is true only
    // when the data ended between two messages, and this is checked after the loop.
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&family, &input, &clean_eof)) {
      break;
    }
    families.push_back(std::move(family));
  }
  EXPECT_TRUE(clean_eof);
  return families;
}

}  // namespace quillmar::metrics::testing

#endif  // QUILLMAR_TESTS_METRICS_METRICS_TEST_UTIL_H_
