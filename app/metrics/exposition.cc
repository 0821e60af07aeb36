#include "app/metrics/exposition.h"

#include <google/protobuf/text_format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/mcp/protocol/format.h"

namespace quillmar::metrics {
namespace {

using io::prometheus::client::Metric;

constexpr std::string_view kTextMediaType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kProtoMediaType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
constexpr std::string_view kMetricFamilyProto = "io.prometheus.client.MetricFamily";
constexpr std::array<std::string_view, 4> kEscapingSchemes = {"allow-utf-8", "underscores", "dots",
                                                              "values"};
constexpr std::array<std::pair<std::string_view, Encoding>, 3> kProtoEncodings = {{
    {"delimited", Encoding::kProtoDelimited},
    {"text", Encoding::kProtoText},
    {"compact-text", Encoding::kProtoCompactText},
}};

std::string_view TrimSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Calls `visit` with each piece of `text` between separators.
template <class Visit>
void ForEachPiece(std::string_view text, char separator, Visit visit) {
  while (true) {
    const auto end = text.find(separator);
    visit(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// One entry of an "Accept" value. Its pieces point into the header value.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double quality = 1;
  std::vector<std::pair<std::string_view, std::string_view>> params;

  std::optional<std::string_view> Param(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// A quality value as written; one that is not a number ranks last.
double ParseQuality(std::string_view text) {
  double quality = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), quality);
  return error == std::errc() && end == text.data() + text.size() ? quality : 0;
}

std::optional<MediaRange> ParseMediaRange(std::string_view entry) {
  MediaRange range;
  bool first = true;
  bool valid = true;
  ForEachPiece(TrimSpaces(entry), ';', [&](std::string_view piece) {
    if (std::exchange(first, false)) {
      const auto slash = piece.find('/');
      if (TrimSpaces(piece) == "*") {
        range.type = range.subtype = "*";
      } else if (slash != std::string_view::npos && piece.find('/', slash + 1) == piece.npos) {
        range.type = TrimSpaces(piece.substr(0, slash));
        range.subtype = TrimSpaces(piece.substr(slash + 1));
      } else {
        valid = false;
      }
      return;
    }
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view name = TrimSpaces(piece.substr(0, equals));
    const std::string_view value = TrimSpaces(piece.substr(equals + 1));
    if (name == "q") {
      range.quality = ParseQuality(value);
    } else {
      range.params.emplace_back(name, value);
    }
  });
  if (!valid) return std::nullopt;
  return range;
}

// The entries in order of preference: higher quality first, then a concrete
// type before "*", then a concrete subtype before "*"; ties keep header order.
// The list is as long as the header, which the HTTP server bounds.
std::vector<MediaRange> ParseAccept(std::string_view accept) {
  std::vector<MediaRange> ranges;
  ForEachPiece(accept, ',', [&](std::string_view entry) {
    if (auto range = ParseMediaRange(entry)) ranges.push_back(std::move(*range));
  });
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    const auto rank = [](const MediaRange& r) {
      return std::tuple(-r.quality, r.type == "*", r.subtype == "*");
    };
    return rank(a) < rank(b);
  });
  return ranges;
}

std::optional<Encoding> ProtoEncoding(const MediaRange& range) {
  if (range.type != "application" || range.subtype != "vnd.google.protobuf" ||
      range.Param("proto") != kMetricFamilyProto) {
    return std::nullopt;
  }
  const auto encoding = range.Param("encoding");
  for (const auto& [name, value] : kProtoEncodings) {
    if (encoding == name) return value;
  }
  return std::nullopt;
}

bool IsTextFormat(const MediaRange& range) {
  const auto version = range.Param("version");
  return range.type == "text" && range.subtype == "plain" && (!version || *version == "0.0.4");
}

std::string_view EncodingName(Encoding encoding) {
  for (const auto& [name, value] : kProtoEncodings) {
    if (value == encoding) return name;
  }
  return {};
}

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
        if (in_quotes) out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
}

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
  if (metric.label_size() > 0 || extra) {
    out.push_back('{');
    for (int i = 0; i < metric.label_size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendLabel(metric.label(i).name(), metric.label(i).value(), out);
    }
    if (extra) {
      if (metric.label_size() > 0) out.push_back(',');
      std::string bound;
      mcp::AppendRenderedDouble(extra->second, bound);
      AppendLabel(extra->first, bound, out);
    }
    out.push_back('}');
  }
  out.push_back(' ');
  mcp::AppendRenderedDouble(value, out);
  if (metric.has_timestamp_ms()) out.append(" ").append(std::to_string(metric.timestamp_ms()));
  out.push_back('\n');
}

mcp::Result<void> AppendSummary(const Family& family, const Metric& metric, std::string& out) {
  if (!metric.has_summary()) return mcp::Errorf("expected summary in metric %s", family.name());
  const auto& summary = metric.summary();
  for (const auto& quantile : summary.quantile()) {
    AppendSample(family, "", metric, std::pair("quantile", quantile.quantile()), quantile.value(),
                 out);
  }
  AppendSample(family, "_sum", metric, std::nullopt, summary.sample_sum(), out);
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
  if (!has_infinite_bucket) {
    AppendSample(family, "_bucket", metric,
                 std::pair("le", std::numeric_limits<double>::infinity()), count, out);
  }
  AppendSample(family, "_sum", metric, std::nullopt, histogram.sample_sum(), out);
  AppendSample(family, "_count", metric, std::nullopt, count, out);
  return {};
}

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
  return "untyped";
}

mcp::Result<void> AppendText(const Family& family, std::string& out) {
  if (family.has_help()) {
    out.append("# HELP ").append(family.name()).push_back(' ');
    AppendEscaped(family.help(), false, out);
    out.push_back('\n');
  }
  out.append("# TYPE ").append(family.name()).append(" ").append(TypeName(family.type()));
  out.push_back('\n');
  for (const Metric& metric : family.metric()) {
    if (auto appended = AppendMetricText(family, metric, out); !appended.ok()) return appended;
  }
  return {};
}

void AppendVarint(std::uint64_t value, std::string& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

mcp::Result<void> AppendDelimited(const Family& family, std::string& out) {
  AppendVarint(family.ByteSizeLong(), out);
  if (!family.AppendToString(&out)) {
    return mcp::Errorf("failed to encode metric family %s", family.name());
  }
  return {};
}

// Multi-line text ends each family with a blank line; the compact form puts
// one family on each line.
mcp::Result<void> AppendProtoText(const Family& family, bool compact, std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(compact);
  std::string text;
  if (!printer.PrintToString(family, &text)) {
    return mcp::Errorf("failed to encode metric family %s", family.name());
  }
  if (compact && text.ends_with(' ')) text.pop_back();
  out.append(text).push_back('\n');
  return {};
}

// A gzip compressor kept for the thread's life: zlib's state takes a few
// hundred KiB, and setting that up anew for each scrape costs more than
// compressing a typical body. Null when zlib could not set it up.
z_stream* ThreadDeflater() {
  struct Deflater {
    Deflater() {
      ready = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                           Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
      if (ready) deflateEnd(&stream);
    }
    z_stream stream{};
    bool ready = false;
  };
  thread_local Deflater deflater;
  return deflater.ready ? &deflater.stream : nullptr;
}

}  // namespace

Format NegotiateFormat(std::string_view accept) {
  std::string_view escaping = "values";
  for (const MediaRange& range : ParseAccept(accept)) {
    const auto scheme = range.Param("escaping");
    if (scheme && std::ranges::find(kEscapingSchemes, *scheme) != kEscapingSchemes.end()) {
      escaping = *scheme;
    }
    if (const auto encoding = ProtoEncoding(range)) {
      return {*encoding,
              mcp::Format("%s%s; escaping=%s", kProtoMediaType, EncodingName(*encoding), escaping)};
    }
    if (IsTextFormat(range)) break;
  }
  return {Encoding::kText, mcp::Format("%s; escaping=%s", kTextMediaType, escaping)};
}

bool AcceptsGzip(std::string_view accept_encoding) {
  bool gzip = false;
  ForEachPiece(accept_encoding, ',', [&](std::string_view entry) {
    entry = TrimSpaces(entry);
    gzip = gzip || entry == "gzip" || entry.starts_with("gzip;");
  });
  return gzip;
}

mcp::Result<void> AppendFamily(const Family& family, Encoding encoding, std::string& out) {
  switch (encoding) {
    case Encoding::kText:
      return AppendText(family, out);
    case Encoding::kProtoDelimited:
      return AppendDelimited(family, out);
    case Encoding::kProtoText:
      return AppendProtoText(family, false, out);
    case Encoding::kProtoCompactText:
      return AppendProtoText(family, true, out);
  }
  return mcp::Errorf("unknown encoding");
}

mcp::Result<std::string> Gzip(std::string_view data) {
  z_stream* stream = ThreadDeflater();
  if (stream == nullptr || deflateReset(stream) != Z_OK) {
    return mcp::Errorf("failed to start gzip compression");
  }
  const uLong bound = deflateBound(stream, data.size());
  if (data.size() > std::numeric_limits<uInt>::max() || bound > std::numeric_limits<uInt>::max()) {
    return mcp::Errorf("metrics body too large to compress");
  }
  std::string compressed(bound, '\0');
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream->avail_in = static_cast<uInt>(data.size());
  stream->next_out = reinterpret_cast<Bytef*>(compressed.data());
  stream->avail_out = static_cast<uInt>(compressed.size());
  const int status = deflate(stream, Z_FINISH);
  compressed.resize(stream->total_out);
  if (status != Z_STREAM_END) return mcp::Errorf("gzip compression failed");
  return compressed;
}

}  // namespace quillmar::metrics
