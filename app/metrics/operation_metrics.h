// The MCP operation metrics: the messages the server answered, how long each
// took and the sessions open, named after OpenTelemetry's MCP semantic
// conventions in their Prometheus form:
//
//   mcp_server_operation_duration_seconds  histogram  mcp_method_name, gen_ai_tool_name, error_type
//   mcp_server_messages_total              counter    mcp_method_name
//   mcp_server_sessions                    gauge      network_transport, network_protocol_name
//
//   metrics::OperationObserver observer({"quillmar/analyze", "agents/status"});
//   server->Observe(observer);  // before serving
//
// A client may send any method or tool name, so only known names get series
// of their own: the methods MCP defines and the tools the observer is given.
// Every other name, and a message whose method could not be read, is counted
// under "_OTHER"; so is an error type other than the JSON-RPC codes the
// library defines, "tool_error" and "cancelled". The number of series is
// thereby fixed by the program, whatever clients send.
//
// Each family shows once it has a series: no message answered, no histogram.
#ifndef QUILLMAR_METRICS_OPERATION_METRICS_H_
#define QUILLMAR_METRICS_OPERATION_METRICS_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/metrics/registry.h"
#include "quillmar/mcp/server/server_observer.h"

namespace quillmar::metrics {

class OperationFigures;

// Feeds the operation metrics from the server's reports, from any number of
// threads at once and without a lock: each thread adds to a shard of its own.
class OperationObserver : public mcp::ServerObserver {
 public:
  // Registers the metrics in `registry` under one key. Observers on the same
  // registry feed the same figures, with the tool names of the first one.
  explicit OperationObserver(std::vector<std::string> tools = {},
                             Registry& registry = DefaultRegistry());

  void Answered(const mcp::AnswerInfo& info, std::chrono::nanoseconds took) override;
  void SessionOpened(mcp::TransportKind kind) override;
  void SessionClosed(mcp::TransportKind kind) override;

 private:
  std::shared_ptr<OperationFigures> figures_;
};

}  // namespace quillmar::metrics

#endif  // QUILLMAR_METRICS_OPERATION_METRICS_H_
