// Content negotiation for a scrape: the exposition format that a request's
// "Accept" value prefers, and whether its "Accept-Encoding" value asks for gzip.
#ifndef QUILLMAR_METRICS_NEGOTIATION_H_
#define QUILLMAR_METRICS_NEGOTIATION_H_

#include <string>
#include <string_view>

namespace quillmar::metrics {

enum class Encoding { kText, kProtoDelimited, kProtoText, kProtoCompactText };

struct Format {
  Encoding encoding;
  std::string content_type;  // media type with its escaping suffix
};

// The format for a request's "Accept" value (empty when the header is absent).
Format NegotiateFormat(std::string_view accept);

// Whether an "Accept-Encoding" value asks for gzip: an entry that is "gzip" or
// starts with "gzip;" once trimmed of spaces, unless its quality value is 0
// (or not a number).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_NEGOTIATION_H_
