// The text exposition format, version 0.0.4: each family's "# HELP" and
// "# TYPE" lines, then one line for each sample.
#ifndef QUILLMAR_METRICS_TEXT_FORMAT_H_
#define QUILLMAR_METRICS_TEXT_FORMAT_H_

#include <string>

#include "app/metrics/registry.h"
#include "quillmar/mcp/protocol/failure.h"

namespace quillmar::metrics {

// Appends `family` in the text format. Fails on a series without a value of
// its family's type; `out` then keeps the lines written before it.
mcp::Result<void> AppendText(const Family& family, std::string& out);

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_TEXT_FORMAT_H_
