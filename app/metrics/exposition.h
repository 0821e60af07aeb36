// The exposition of metric families: the format a scrape asks for (see
// negotiation.h), each family written in it (the text format 0.0.4 or one of
// the three Protocol Buffers forms) and gzip compression (see gzip.h).
#ifndef QUILLMAR_METRICS_EXPOSITION_H_
#define QUILLMAR_METRICS_EXPOSITION_H_

#include <string>

#include "app/metrics/gzip.h"
#include "app/metrics/negotiation.h"
#include "app/metrics/registry.h"
#include "quillmar/mcp/protocol/failure.h"

namespace quillmar::metrics {

// Appends one family in `encoding`. On failure, `out` keeps whatever this
// family had written so far.
mcp::Result<void> AppendFamily(const Family& family, Encoding encoding, std::string& out);

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_EXPOSITION_H_
