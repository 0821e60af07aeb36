// Every Quillmar tool in one table: the name clients call it by, what the
// catalogue advertises about it and the handler that answers it. The catalogue
// registers each entry with the server as one tool, so what is listed and what
// can be called cannot drift apart: a new tool is one more entry plus its
// handler.
#ifndef QUILLMAR_TOOLS_TOOL_TABLE_H_
#define QUILLMAR_TOOLS_TOOL_TABLE_H_

#include <span>
#include <string_view>

#include "app/tools/tool_handler.h"
#include "quillmar/mcp/protocol/value.h"

namespace quillmar {

struct ToolEntry {
  std::string_view name;  // the core dialect's; the standard dialect takes it as an alias
  // The name the standard dialect lists, of the letters, digits, "_", "-"
  // and "." that MCP clients accept in a tool name.
  std::string_view standard_name;
  std::string_view title;  // what a client shows the user, standard dialect only
  std::string_view description;
  // Builds the input schema afresh, so each registration owns its own.
  mcp::Value (*input_schema)();
  ToolHandler handler;
};

// The tools in the order the catalogue registers them.
std::span<const ToolEntry> QuillmarTools();

}  // namespace quillmar

#endif  // QUILLMAR_TOOLS_TOOL_TABLE_H_
