// The document tools: "quillmar/analyze", "quillmar/generate" and
// "quillmar/validate". Nothing is read, analysed or validated; each reply is
// fixed sample data with the file path filled in.
#ifndef QUILLMAR_TOOLS_DOCUMENT_TOOLS_H_
#define QUILLMAR_TOOLS_DOCUMENT_TOOLS_H_

#include "app/tools/tool_handler.h"

namespace quillmar {

mcp::Result<mcp::CallToolResponse> handleAnalyzeTool(mcp::Context& ctx,
                                                     const mcp::Value::Map& arguments);
mcp::Result<mcp::CallToolResponse> handleGenerateTool(mcp::Context& ctx,
                                                      const mcp::Value::Map& arguments);
mcp::Result<mcp::CallToolResponse> handleValidateTool(mcp::Context& ctx,
                                                      const mcp::Value::Map& arguments);

}  // namespace quillmar

#endif  // QUILLMAR_TOOLS_DOCUMENT_TOOLS_H_
