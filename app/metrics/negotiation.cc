/*
 * Chooses a scrape's reply format and whether to compress it, from two header values. The "Accept"
 * value is split into entries, sorted by preference and walked until one names a protobuf form or
 * the text format; text is also what remains when none matches. Parsed entries are views into the
 * header, which must outlive them, while the returned content type is a string of its own. Names
 * and values are compared case-sensitively, and malformed entries are dropped rather than
 * reported.
 */
#include "app/metrics/negotiation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/text.h"

namespace quillmar::metrics {
namespace {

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

// One entry of an "Accept" value. Its pieces point into the header value.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double quality = 1;
  std::vector<std::pair<std::string_view, std::string_view>> params;

  // The first of repeated parameters wins. An absent one gives nullopt, which differs from one
  // present with an empty value.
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

// The first piece is the type, the rest are parameters: "text/plain;version=0.0.4;q=0.5" gives
// "text", "plain", quality 0.5 and the single parameter "version", since "q" is kept apart. A
// piece without "=" is ignored.
std::optional<MediaRange> ParseMediaRange(std::string_view entry) {
  MediaRange range;
  bool first = true;
  bool valid = true;
  mcp::ForEachPiece(mcp::Trim(entry), ';', [&](std::string_view piece) {
    if (std::exchange(first, false)) {
      const auto slash = piece.find('/');
      if (mcp::Trim(piece) == "*") {
        range.type = range.subtype = "*";
      } else if (slash != std::string_view::npos && piece.find('/', slash + 1) == piece.npos) {
        range.type = mcp::Trim(piece.substr(0, slash));
        range.subtype = mcp::Trim(piece.substr(slash + 1));
      } else {
        // Returning from the callback ends only this piece, so the flag carries the rejection to
        // the check after the loop. "a/b/c" ends up here, as does a type without a slash other
        // than "*".
        valid = false;
      }
      return;
    }
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view name = mcp::Trim(piece.substr(0, equals));
    const std::string_view value = mcp::Trim(piece.substr(equals + 1));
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
  mcp::ForEachPiece(accept, ',', [&](std::string_view entry) {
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
    // An absent "encoding" equals no name, so such an entry yields no format and the walk moves
    // on.
    if (encoding == name) return value;
  }
  return std::nullopt;
}

// A missing version counts as 0.0.4, but any other one is no match.
bool IsTextFormat(const MediaRange& range) {
  const auto version = range.Param("version");
  return range.type == "text" && range.subtype == "plain" && (!version || *version == "0.0.4");
}

// Whether the parameters of an "Accept-Encoding" entry give it quality 0,
// which marks the coding as not acceptable.
bool IsRefusedCoding(std::string_view params) {
  bool refused = false;
  mcp::ForEachPiece(params, ';', [&](std::string_view param) {
    const auto equals = param.find('=');
    if (equals == std::string_view::npos || mcp::Trim(param.substr(0, equals)) != "q") return;
    // Each "q" overwrites the flag, so the last one decides.
    refused = ParseQuality(mcp::Trim(param.substr(equals + 1))) <= 0;
  });
  return refused;
}

// The reverse lookup in the same table; kText is not in it and gives an empty name.
std::string_view EncodingName(Encoding encoding) {
  for (const auto& [name, value] : kProtoEncodings) {
    if (value == encoding) return name;
  }
  return {};
}

}  // namespace

Format NegotiateFormat(std::string_view accept) {
  std::string_view escaping = "values";
  for (const MediaRange& range : ParseAccept(accept)) {
    const auto scheme = range.Param("escaping");
    // A known scheme is taken from each entry visited, even one whose format is not chosen, and a
    // later one replaces it. An unknown scheme leaves the earlier choice in place.
    if (scheme && std::ranges::find(kEscapingSchemes, *scheme) != kEscapingSchemes.end()) {
      escaping = *scheme;
    }
    if (const auto encoding = ProtoEncoding(range)) {
      return {*encoding,
              mcp::Format("%s%s; escaping=%s", kProtoMediaType, EncodingName(*encoding), escaping)};
    }
    // Stopping here keeps a less preferred protobuf entry from winning: with text at quality 0.9
    // and "delimited" at 0.5, the reply is text.
    if (IsTextFormat(range)) break;
  }
  return {Encoding::kText, mcp::Format("%s; escaping=%s", kTextMediaType, escaping)};
}

bool AcceptsGzip(std::string_view accept_encoding) {
  bool gzip = false;
  mcp::ForEachPiece(accept_encoding, ',', [&](std::string_view entry) {
    entry = mcp::Trim(entry);
    // One accepting entry settles it, whatever follows. The 5 skips "gzip;", so "gzip;q=0" passes
    // on "q=0" and is refused.
    gzip = gzip || entry == "gzip" ||
           (entry.starts_with("gzip;") && !IsRefusedCoding(entry.substr(5)));
  });
  return gzip;
}

}  // namespace quillmar::metrics
