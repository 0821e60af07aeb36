// The Protocol Buffers exposition formats of a MetricFamily message: length
// delimited binary, and the text form on several lines or on one.
#ifndef QUILLMAR_METRICS_PROTOBUF_FORMAT_H_
#define QUILLMAR_METRICS_PROTOBUF_FORMAT_H_

#include <string>

#include "app/metrics/registry.h"
#include "quillmar/mcp/protocol/failure.h"

namespace quillmar::metrics {

// Appends `family` as its encoded size (a varint) followed by the message.
mcp::Result<void> AppendDelimited(const Family& family, std::string& out);

// Appends `family` in the Protocol Buffers text form. Multi-line text ends
// each family with a blank line; the compact form puts one family on each line.
mcp::Result<void> AppendProtoText(const Family& family, bool compact, std::string& out);

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_PROTOBUF_FORMAT_H_
