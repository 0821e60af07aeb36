// The exposition formats of metric families: the text format 0.0.4 and the
// three Protocol Buffers forms, the choice among them by the "Accept" header,
// and gzip compression under the "Accept-Encoding" rule.
#ifndef QUILLMAR_METRICS_EXPOSITION_H_
#define QUILLMAR_METRICS_EXPOSITION_H_

#include <string>
#include <string_view>

#include "app/metrics/registry.h"
#include "pkg/mcp/protocol/failure.h"

namespace quillmar::metrics {

enum class Encoding { kText, kProtoDelimited, kProtoText, kProtoCompactText };

struct Format {
  Encoding encoding;
  std::string content_type;  // media type with its escaping suffix
};

// The format for a request's "Accept" value (empty when the header is absent).
Format NegotiateFormat(std::string_view accept);

// Whether an "Accept-Encoding" value asks for gzip: an entry that is "gzip" or
// starts with "gzip;" once trimmed of spaces, whatever its quality value.
bool AcceptsGzip(std::string_view accept_encoding);

// Appends one family in `encoding`. On failure, `out` keeps whatever this
// family had written so far.
mcp::Result<void> AppendFamily(const Family& family, Encoding encoding, std::string& out);

// A gzip stream (RFC 1952) of `data` at zlib's default compression level.
mcp::Result<std::string> Gzip(std::string_view data);

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_EXPOSITION_H_
