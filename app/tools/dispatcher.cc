#include "app/tools/dispatcher.h"

#include <string_view>
#include <utility>

#include "app/tools/tool_handler.h"
#include "app/tools/tool_table.h"
#include "pkg/mcp/protocol/format.h"
#include "pkg/mcp/protocol/records.h"

namespace quillmar {
namespace {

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
  const ToolHandler handler = FindToolHandler(request->Name);
  if (handler == nullptr) return mcp::Value(UnknownToolReply(request->Name));
  return mcp::Value(handler(ctx, ArgumentsOrEmpty(request->Arguments)));
}

void registerCustomHandlers(mcp::Server& server) {
  server.RegisterHandler("tools/call", &dispatchToolCall);
}

}  // namespace quillmar
