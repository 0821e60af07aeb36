// gzip compression of a scrape's body.
#ifndef QUILLMAR_METRICS_GZIP_H_
#define QUILLMAR_METRICS_GZIP_H_

#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/failure.h"

namespace quillmar::metrics {

// A gzip stream (RFC 1952) of `data` at zlib's default compression level.
mcp::Result<std::string> Gzip(std::string_view data);

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_GZIP_H_
