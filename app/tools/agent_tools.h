// The agent and safety tools: "agents/status", "agents/restart",
// "safety/metrics", "safety/test" and "safety/emergency-stop". No agent is
// contacted, restarted or stopped and no test runs; the only outside input is
// the clock.
#ifndef QUILLMAR_TOOLS_AGENT_TOOLS_H_
#define QUILLMAR_TOOLS_AGENT_TOOLS_H_

#include "app/tools/tool_handler.h"

namespace quillmar {

mcp::Result<mcp::CallToolResponse> handleAgentStatusTool(mcp::Context& ctx,
                                                         const mcp::Value::Map& arguments);
mcp::Result<mcp::CallToolResponse> handleAgentRestartTool(mcp::Context& ctx,
                                                          const mcp::Value::Map& arguments);
mcp::Result<mcp::CallToolResponse> handleSafetyMetricsTool(mcp::Context& ctx,
                                                           const mcp::Value::Map& arguments);
mcp::Result<mcp::CallToolResponse> handleSafetyTestTool(mcp::Context& ctx,
                                                        const mcp::Value::Map& arguments);
mcp::Result<mcp::CallToolResponse> handleEmergencyStopTool(mcp::Context& ctx,
                                                           const mcp::Value::Map& arguments);

}  // namespace quillmar

#endif  // QUILLMAR_TOOLS_AGENT_TOOLS_H_
