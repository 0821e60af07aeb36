#include "app/tools/dispatcher.h"

#include <optional>
#include <string_view>
#include <utility>

#include "app/tools/tool_handler.h"
#include "app/tools/tool_table.h"
#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/records.h"

namespace quillmar {
namespace {

mcp::CallToolResponse UnknownToolReply(std::string_view name) {
  return mcp::CallToolResponse{
      mcp::MakeList(mcp::TextContent(mcp::Format("Unknown tool: %s", name))),
      /*IsError=*/true};
}

// Absent arguments reach the tools as an empty map.
mcp::Value CallTool(const mcp::RequestContext& ctx, std::string_view name,
                    const mcp::Value::Map* arguments) {
  static const mcp::Value::Map kEmpty;
  const ToolHandler handler = FindToolHandler(name);
  if (handler == nullptr) return mcp::Value(UnknownToolReply(name));
  return mcp::Value(handler(ctx, arguments != nullptr ? *arguments : kEmpty));
}

}  // namespace

// The params clients send are read in place; only other forms are decoded
// into a request of their own.
mcp::Result<mcp::Value> dispatchToolCall(const mcp::RequestContext& ctx, mcp::Value params) {
  if (std::optional<mcp::ToolCallView> call = mcp::ReadPlainToolCall(params)) {
    return CallTool(ctx, call->Name, call->Arguments);
  }
  mcp::Result<mcp::CallToolRequest> request = mcp::DecodeParams<mcp::CallToolRequest>(
      std::move(params), "failed to parse tool call request");
  if (!request.ok()) return request.failure();
  return CallTool(ctx, request->Name, request->Arguments.if_map());
}

void registerCustomHandlers(mcp::Server& server) {
  server.RegisterHandler("tools/call", &dispatchToolCall);
}

}  // namespace quillmar
