#include "app/tools/dispatcher.h"

#include <array>
#include <string_view>
#include <utility>

#include "app/tools/agent_tools.h"
#include "app/tools/document_tools.h"
#include "app/tools/tool_handler.h"
#include "pkg/mcp/protocol/format.h"
#include "pkg/mcp/protocol/records.h"

namespace quillmar {
namespace {

struct Route {
  std::string_view tool_name;
  ToolHandler handler;
};

constexpr std::array<Route, 8> kRoutes{{
    {"quillmar/analyze", &handleAnalyzeTool},
    {"quillmar/generate", &handleGenerateTool},
    {"quillmar/validate", &handleValidateTool},
    {"agents/status", &handleAgentStatusTool},
    {"agents/restart", &handleAgentRestartTool},
    {"safety/metrics", &handleSafetyMetricsTool},
    {"safety/test", &handleSafetyTestTool},
    {"safety/emergency-stop", &handleEmergencyStopTool},
}};

// Tool names are compared byte for byte: no case folding, no trimming, even
// though the member carrying the name is matched ignoring case.
ToolHandler FindTool(std::string_view name) {
  for (const Route& route : kRoutes) {
    if (route.tool_name == name) return route.handler;
  }
  return nullptr;
}

// Absent arguments reach the tools as an empty map.
const mcp::Value::Map& ArgumentsOrEmpty(const mcp::Value& arguments) {
  static const mcp::Value::Map kEmpty;
  const mcp::Value::Map* map = arguments.if_map();
  return map != nullptr ? *map : kEmpty;
}

mcp::CallToolResponse UnknownToolReply(std::string_view name) {
  return mcp::CallToolResponse{
      mcp::MakeList(mcp::TextContent(mcp::Format("Unknown tool: %s", name))),
      /*IsError=*/true};
}

}  // namespace

mcp::Result<mcp::Value> dispatchToolCall(const mcp::RequestContext& ctx, mcp::Value params) {
  mcp::Result<mcp::CallToolRequest> request = mcp::DecodeParams<mcp::CallToolRequest>(
      std::move(params), "failed to parse tool call request");
  if (!request.ok()) return request.failure();
  const ToolHandler handler = FindTool(request->Name);
  if (handler == nullptr) return mcp::Value(UnknownToolReply(request->Name));
  return mcp::Value(handler(ctx, ArgumentsOrEmpty(request->Arguments)));
}

void registerCustomHandlers(mcp::Server& server) {
  server.RegisterHandler("tools/call", &dispatchToolCall);
}

}  // namespace quillmar
