/*
 * Checks how gathered metric families become a scrape reply: the text AppendFamily writes, the
 * format NegotiateFormat picks for an Accept value, the answer AcceptsGzip gives, and the bytes
 * Gzip makes. The first test follows the whole path from a registered collector through Gather to
 * the appended text. The two header tests are tables of header value and expected result, walked
 * in a loop. Each test builds its own input and shares nothing but constants with the others.
 */
#include "app/metrics/exposition.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/metrics/registry.h"
#include "tests/metrics/metrics_test_util.h"

namespace quillmar::metrics {
namespace {

// Stops at "encoding=", so a case appends both the encoding's name and the escaping, as in "text;
// escaping=values".
constexpr std::string_view kProtoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8; escaping=";

TEST(TextFormatTest, WritesGatheredFamiliesWithEscapingAndNumberForms) {
  Registry registry;
  registry.Register("sample", std::make_shared<testing::FixedCollector>(testing::SampleFamilies()));
  auto families = registry.Gather();
  // Must be fatal: the loop below dereferences the result, which holds families only on success.
  ASSERT_TRUE(families.ok()) << families.failure().message();

  std::string text;
  // All families go into the same string, so the comparison below also pins their order and
  // whatever stands between them.
  for (const Family& family : *families)
    ASSERT_TRUE(AppendFamily(family, Encoding::kText, text).ok());
  EXPECT_EQ(text, testing::kSampleText);
}

TEST(TextFormatTest, SeriesWithoutValueOfItsTypeFails) {
  Family family = MakeFamily("broken", "No counter inside.", io::prometheus::client::COUNTER);
  // The family is declared a counter but its metric holds a gauge. The writer has to report the
  // mismatch rather than write the gauge or a zero in the counter's place.
  family.add_metric()->mutable_gauge()->set_value(1);
  std::string text;
  const auto appended = AppendFamily(family, Encoding::kText, text);
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.failure().message(), "metric broken has no value of its family's type");
}

TEST(NegotiateFormatTest, ChoosesEncodingAndEscapingByPreference) {
  const std::string delimited = std::string(kProtoType) + "delimited; escaping=";
  const struct {
    std::string_view accept;
    Encoding encoding;
    // Compared as a whole, so a case pins the escaping as well as the encoding. With nothing
    // usable in the header the expected result is text with escaping "values"; an unknown escaping
    // such as "bogus" gives "values" too.
    std::string content_type;
  } cases[] = {
      {"", Encoding::kText, std::string(kTextType) + "values"},
      {"application/json", Encoding::kText, std::string(kTextType) + "values"},
      {"application/openmetrics-text;version=1.0.0", Encoding::kText,
       std::string(kTextType) + "values"},
      {"text/plain;version=0.0.4;escaping=underscores", Encoding::kText,
       std::string(kTextType) + "underscores"},
      {"text/plain;escaping=bogus", Encoding::kText, std::string(kTextType) + "values"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       Encoding::kProtoDelimited, delimited + "values"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       Encoding::kProtoText, std::string(kProtoType) + "text; escaping=values"},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=dots",
       Encoding::kProtoCompactText, std::string(kProtoType) + "compact-text; escaping=dots"},
      // Quality decides before header order.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.5, text/plain;q=0.9",
       Encoding::kText, std::string(kTextType) + "values"},
      {"text/plain;q=0.3;escaping=allow-utf-8, application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7",
       Encoding::kProtoDelimited, delimited + "values"},
      // Wildcards rank after concrete types, so their escaping comes last.
      {"*/*;escaping=dots, application/json;escaping=underscores", Encoding::kText,
       std::string(kTextType) + "dots"},
      {"application/*;escaping=dots, application/json;escaping=underscores", Encoding::kText,
       std::string(kTextType) + "dots"},
      // An entry that does not decide still names the escaping.
      {"text/plain;version=1.0.0;escaping=underscores, application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=delimited",
       Encoding::kProtoDelimited, delimited + "underscores"},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Encoding::kText,
       std::string(kTextType) + "values"},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json",
       Encoding::kText, std::string(kTextType) + "values"},
      // Names are compared as written.
      {"Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       Encoding::kText, std::string(kTextType) + "values"},
      {"text/plain;escaping=underscores, application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=text",
       Encoding::kText, std::string(kTextType) + "underscores"},
      {"garbage, ;;, /, text/plain;q=oops, application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=text;q=0.1",
       Encoding::kProtoText, std::string(kProtoType) + "text; escaping=values"},
  };
  for (const auto& c : cases) {
    const Format format = NegotiateFormat(c.accept);
    // Not fatal, so one failing row does not hide the rows after it; the streamed header tells
    // which row it was.
    EXPECT_EQ(format.encoding, c.encoding) << c.accept;
    EXPECT_EQ(format.content_type, c.content_type) << c.accept;
  }
}

TEST(AcceptsGzipTest, MatchesGzipEntriesOfNonZeroQuality) {
  const struct {
    std::string_view accept_encoding;
    // The name has to match exactly: "gzip ;q=1" fails for the space before the semicolon, while
    // spaces around a whole entry do no harm. A quality of zero or one that is no number turns the
    // entry down, yet 0.001 is enough to accept it, even behind another parameter.
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate", true},
      {"deflate,gzip", true},
      {"br", false},
      {"br,  gzip;q=0.5 ", true},
      {"gzip ;q=1", false},
      {"GZIP", false},
      {"x-gzip", false},
      {"gzipped", false},
      {"*", false},
      {"gzip;q=0", false},
      {"gzip; q = 0.000", false},
      {"gzip;q=x", false},
      {"gzip;q=0, br", false},
      {"gzip;level=1;q=0.001", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AcceptsGzip(c.accept_encoding), c.gzip) << c.accept_encoding;
}

TEST(GzipTest, RoundTripsThroughZlib) {
  const std::string text(testing::kSampleText);
  // Empty input must still give a complete gzip stream. The run of 200000 equal bytes shrinks to a
  // small fraction of its size, so unpacking has to produce far more than it reads.
  for (const std::string& data : {std::string(), text, std::string(200000, 'x') + text}) {
    auto compressed = Gzip(data);
    ASSERT_TRUE(compressed.ok());
    // Guards the two index reads below. They check for the opening bytes of the gzip format, which
    // raw deflate data or a zlib wrapper would not show.
    ASSERT_GE(compressed->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[1]), 0x8b);
    EXPECT_EQ(testing::Gunzip(*compressed), data);
  }
}

}  // namespace
}  // namespace quillmar::metrics
