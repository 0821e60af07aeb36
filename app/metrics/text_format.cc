/*
 * Turns one metric family into text by appending to a string the caller owns. AppendText writes
 * the family's header lines, then passes each series to AppendMetricText, which picks the writer
 * from the family's type and checks that the series holds that kind of value. Every sample line
 * ends up in AppendSample, so label order, separators and number rendering are the same for all
 * types. A failure comes back as a Result and stops the walk, with no rollback of the string.
 */
#include "app/metrics/text_format.h"

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "quillmar/mcp/protocol/format.h"

namespace quillmar::metrics {
namespace {

using io::prometheus::client::Metric;

// Text format escaping: backslash and newline always, double quotes inside
// label values only.
void AppendEscaped(std::string_view text, bool in_quotes, std::string& out) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '"':
        // Inside label values a bare quote would end the value early, so say "hi" becomes say
        // \"hi\"; in help text the quotes stay as they are.
        if (in_quotes) out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
}

// The value is escaped but the name is written exactly as given.
void AppendLabel(std::string_view name, std::string_view value, std::string& out) {
  out.append(name).append("=\"");
  AppendEscaped(value, true, out);
  out.push_back('"');
}

// One sample line; `extra` is the "quantile" or "le" label of summaries and
// histograms, written after the series' own labels.
void AppendSample(const Family& family, std::string_view suffix, const Metric& metric,
                  std::optional<std::pair<std::string_view, double>> extra, double value,
                  std::string& out) {
  out.append(family.name()).append(suffix);
  // A series with no labels and no `extra` gets no braces at all: name, space, value.
  if (metric.label_size() > 0 || extra) {
    out.push_back('{');
    for (int i = 0; i < metric.label_size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendLabel(metric.label(i).name(), metric.label(i).value(), out);
    }
    if (extra) {
      // The comma is needed only after the series' own labels; without them `extra` comes first in
      // the braces.
      if (metric.label_size() > 0) out.push_back(',');
      std::string bound;
      // The bound is rendered by the same function as sample values, but into its own string,
      // because a label value must be quoted.
      mcp::AppendRenderedDouble(extra->second, bound);
      AppendLabel(extra->first, bound, out);
    }
    out.push_back('}');
  }
  out.push_back(' ');
  mcp::AppendRenderedDouble(value, out);
  // Without a timestamp the line ends after the value.
  if (metric.has_timestamp_ms()) out.append(" ").append(std::to_string(metric.timestamp_ms()));
  out.push_back('\n');
}

// The check comes before any output, so a series without a summary adds no lines of its own. A
// summary with two quantiles gives four lines: two quantiles, then _sum and _count.
mcp::Result<void> AppendSummary(const Family& family, const Metric& metric, std::string& out) {
  if (!metric.has_summary()) return mcp::Errorf("expected summary in metric %s", family.name());
  const auto& summary = metric.summary();
  for (const auto& quantile : summary.quantile()) {
    AppendSample(family, "", metric, std::pair("quantile", quantile.quantile()), quantile.value(),
                 out);
  }
  AppendSample(family, "_sum", metric, std::nullopt, summary.sample_sum(), out);
  // Counts pass through double like every sample value, so those above 2^53 may be rounded.
  AppendSample(family, "_count", metric, std::nullopt, static_cast<double>(summary.sample_count()),
               out);
  return {};
}

mcp::Result<void> AppendHistogram(const Family& family, const Metric& metric, std::string& out) {
  if (!metric.has_histogram()) {
    return mcp::Errorf("expected histogram in metric %s", family.name());
  }
  const auto& histogram = metric.histogram();
  const double count = static_cast<double>(histogram.sample_count());
  bool has_infinite_bucket = false;
  for (const auto& bucket : histogram.bucket()) {
    AppendSample(family, "_bucket", metric, std::pair("le", bucket.upper_bound()),
                 static_cast<double>(bucket.cumulative_count()), out);
    has_infinite_bucket = bucket.upper_bound() == std::numeric_limits<double>::infinity();
  }
  // The closing infinite bucket holds the total sample count. For example, buckets up to 1 and 5
  // with 7 samples gain a third line of value 7, and a histogram with no buckets still gets this
  // one.
  if (!has_infinite_bucket) {
    AppendSample(family, "_bucket", metric,
                 std::pair("le", std::numeric_limits<double>::infinity()), count, out);
  }
  AppendSample(family, "_sum", metric, std::nullopt, histogram.sample_sum(), out);
  AppendSample(family, "_count", metric, std::nullopt, count, out);
  return {};
}

// The family's type decides which value is read, not whichever value the series happens to carry.
// A missing value breaks out of the switch to the shared error at the end, while summaries and
// histograms make that check in their own writers.
mcp::Result<void> AppendMetricText(const Family& family, const Metric& metric, std::string& out) {
  using io::prometheus::client::MetricType;
  switch (family.type()) {
    case MetricType::COUNTER:
      if (!metric.has_counter()) break;
      AppendSample(family, "", metric, std::nullopt, metric.counter().value(), out);
      return {};
    case MetricType::GAUGE:
      if (!metric.has_gauge()) break;
      AppendSample(family, "", metric, std::nullopt, metric.gauge().value(), out);
      return {};
    case MetricType::UNTYPED:
      if (!metric.has_untyped()) break;
      AppendSample(family, "", metric, std::nullopt, metric.untyped().value(), out);
      return {};
    case MetricType::SUMMARY:
      return AppendSummary(family, metric, out);
    case MetricType::HISTOGRAM:
      return AppendHistogram(family, metric, out);
  }
  return mcp::Errorf("metric %s has no value of its family's type", family.name());
}

std::string_view TypeName(io::prometheus::client::MetricType type) {
  using io::prometheus::client::MetricType;
  switch (type) {
    case MetricType::COUNTER:
      return "counter";
    case MetricType::GAUGE:
      return "gauge";
    case MetricType::SUMMARY:
      return "summary";
    case MetricType::HISTOGRAM:
      return "histogram";
    case MetricType::UNTYPED:
      return "untyped";
  }
  // Reached only for a type value outside the cases above, which is then labelled like an untyped
  // family.
  return "untyped";
}

}  // namespace

mcp::Result<void> AppendText(const Family& family, std::string& out) {
  if (family.has_help()) {
    out.append("# HELP ").append(family.name()).push_back(' ');
    AppendEscaped(family.help(), false, out);
    out.push_back('\n');
  }
  out.append("# TYPE ").append(family.name()).append(" ").append(TypeName(family.type()));
  out.push_back('\n');
  // The header lines are already written here, so a family without series still yields its TYPE
  // line. The first failing series ends the loop, and later ones are not tried.
  for (const Metric& metric : family.metric()) {
    if (auto appended = AppendMetricText(family, metric, out); !appended.ok()) return appended;
  }
  return {};
}

}  // namespace quillmar::metrics
