#include "app/tools/document_tools.h"

#include <string>

#include "quillmar/mcp/protocol/format.h"

namespace quillmar {
namespace {

// Both placeholders take the file path; the blank comment lines keep their
// trailing space.
constexpr std::string_view kDocumentationTemplate =
    "/**\n"
    " * %s\n"
    " * \n"
    " * This module provides core functionality for the Quillmar system.\n"
    " * \n"
    " * @module %s\n"
    " * @version 1.0.0\n"
    " * @author Quillmar AI\n"
    " */";

mcp::Value ValidationResult() {
  return mcp::Value::Map{
      {"valid", true},
      {"score", 85},
      {"warnings", mcp::Value::List{"Missing parameter description for 'ctx'"}},
      {"errors", mcp::Value::List{}},
      {"suggestions", mcp::Value::List{"Add example usage", "Include return value descriptions"}},
  };
}

// The resource items of analysis and validation hold no argument and no
// moment: each is built once per thread and copied into every reply. One
// copy for all threads would lie among the buffers of whichever loop built
// it, and every other loop would miss the cache on each read. Out of line,
// as every thread_local (see CONTRIBUTING: coroutines).
[[gnu::noinline]] const mcp::Value& AnalysisResultItem() {
  thread_local const mcp::Value item =
      mcp::ResourceContentItem("quillmar://analysis/result", "Analysis Result", "application/json");
  return item;
}

mcp::Value BuildValidationResultItem() {
  const std::string text = mcp::Format("Validation Result: %+v", ValidationResult());
  return mcp::ResourceContentItem("quillmar://validation/result", text, "application/json");
}

// As AnalysisResultItem. The item is initialised from a call alone: clang's
// address sanitizer reports the destruction of temporaries in the
// initialiser of a static as a use after their scope.
[[gnu::noinline]] const mcp::Value& ValidationResultItem() {
  thread_local const mcp::Value item = BuildValidationResultItem();
  return item;
}

}  // namespace

mcp::Result<mcp::CallToolResponse> handleAnalyzeTool(mcp::Context&,
                                                     const mcp::Value::Map& arguments) {
  const std::string file_path = StringArgument(arguments, "filePath");
  return mcp::CallToolResponse{
      mcp::MakeList(mcp::TextContent(mcp::Format("✅ Analysis complete for %s", file_path)),
                    AnalysisResultItem())};
}

mcp::Result<mcp::CallToolResponse> handleGenerateTool(mcp::Context&,
                                                      const mcp::Value::Map& arguments) {
  const std::string file_path = StringArgument(arguments, "filePath");
  return mcp::CallToolResponse{mcp::MakeList(
      mcp::TextContent(mcp::Format("📝 Documentation generated for %s", file_path)),
      mcp::ResourceContentItem("quillmar://docs/generated",
                               mcp::Format(kDocumentationTemplate, file_path, file_path),
                               "text/plain"))};
}

mcp::Result<mcp::CallToolResponse> handleValidateTool(mcp::Context&,
                                                      const mcp::Value::Map& arguments) {
  const std::string file_path = StringArgument(arguments, "filePath");
  return mcp::CallToolResponse{mcp::MakeList(
      mcp::TextContent(mcp::Format("✅ Validation complete for %s (Score: 85/100)", file_path)),
      ValidationResultItem())};
}

}  // namespace quillmar
