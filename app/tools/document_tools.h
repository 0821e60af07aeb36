// The document tools: "quillmar/analyze", "quillmar/generate" and
// "quillmar/validate". Nothing is read, analysed or validated; each reply is
// fixed sample data with the file path filled in.
#ifndef QUILLMAR_TOOLS_DOCUMENT_TOOLS_H_
#define QUILLMAR_TOOLS_DOCUMENT_TOOLS_H_

#include "app/tools/tool_handler.h"

namespace quillmar {

mcp::CallToolResponse handleAnalyzeTool(const mcp::RequestContext& ctx,
                                        const mcp::Value::Map& arguments);
mcp::CallToolResponse handleGenerateTool(const mcp::RequestContext& ctx,
                                         const mcp::Value::Map& arguments);
mcp::CallToolResponse handleValidateTool(const mcp::RequestContext& ctx,
                                         const mcp::Value::Map& arguments);

}  // namespace quillmar

#endif  // QUILLMAR_TOOLS_DOCUMENT_TOOLS_H_
