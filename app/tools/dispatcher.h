// The application's handler for "tools/call": it decodes the call, routes it
// by the exact tool name to that tool's handler in the tool table, and answers
// a name that no tool bears with a tool-level error inside a successful reply.
#ifndef QUILLMAR_TOOLS_DISPATCHER_H_
#define QUILLMAR_TOOLS_DISPATCHER_H_

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/value.h"
#include "quillmar/mcp/server/server.h"

namespace quillmar {

// Installs the tool dispatcher as "tools/call", in place of the generic
// handler the server starts with.
void registerCustomHandlers(mcp::Server& server);

// Fails only when the params cannot be converted into a tool call; the failure
// then starts with "failed to marshal params: " or
// "failed to parse tool call request: ".
mcp::Result<mcp::Value> dispatchToolCall(const mcp::RequestContext& ctx, mcp::Value params);

}  // namespace quillmar

#endif  // QUILLMAR_TOOLS_DISPATCHER_H_
