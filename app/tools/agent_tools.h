// The agent and safety tools: "agents/status", "agents/restart",
// "safety/metrics", "safety/test" and "safety/emergency-stop". No agent is
// contacted, restarted or stopped and no test runs; the only outside input is
// the clock.
#ifndef QUILLMAR_TOOLS_AGENT_TOOLS_H_
#define QUILLMAR_TOOLS_AGENT_TOOLS_H_

#include "app/tools/tool_handler.h"

namespace quillmar {

mcp::CallToolResponse handleAgentStatusTool(const mcp::RequestContext& ctx,
                                            const mcp::Value::Map& arguments);
mcp::CallToolResponse handleAgentRestartTool(const mcp::RequestContext& ctx,
                                             const mcp::Value::Map& arguments);
mcp::CallToolResponse handleSafetyMetricsTool(const mcp::RequestContext& ctx,
                                              const mcp::Value::Map& arguments);
mcp::CallToolResponse handleSafetyTestTool(const mcp::RequestContext& ctx,
                                           const mcp::Value::Map& arguments);
mcp::CallToolResponse handleEmergencyStopTool(const mcp::RequestContext& ctx,
                                              const mcp::Value::Map& arguments);

}  // namespace quillmar

#endif  // QUILLMAR_TOOLS_AGENT_TOOLS_H_
