// The contract shared by the Quillmar tools: a tool handler takes the call's
// arguments and answers at once with fixed sample data shaped by them. It
// never fails and never marks its reply as an error; in the core dialect
// argument problems are not the client's fault, they just read as empty
// strings.
#ifndef QUILLMAR_TOOLS_TOOL_HANDLER_H_
#define QUILLMAR_TOOLS_TOOL_HANDLER_H_

#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/records.h"
#include "quillmar/mcp/protocol/value.h"
#include "quillmar/mcp/server/server.h"

namespace quillmar {

using ToolHandler = mcp::Result<mcp::CallToolResponse> (*)(mcp::Context& ctx,
                                                           const mcp::Value::Map& arguments);

// The argument under `key` when it is a JSON string; the empty string when it
// is absent or of any other kind, so a mistyped argument never fails a call.
std::string StringArgument(const mcp::Value::Map& arguments, std::string_view key);

// As `StringArgument`, with `fallback` in place of an empty result: an empty
// string sent by the client counts as absent.
std::string StringArgumentOr(const mcp::Value::Map& arguments, std::string_view key,
                             std::string_view fallback);

}  // namespace quillmar

#endif  // QUILLMAR_TOOLS_TOOL_HANDLER_H_
