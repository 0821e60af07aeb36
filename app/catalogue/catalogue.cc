#include "app/catalogue/catalogue.h"

#include <string>
#include <utility>

#include "app/tools/tool_table.h"

namespace quillmar {
namespace {

mcp::Resource JsonResource(std::string uri, std::string name, std::string description) {
  return mcp::Resource{
      std::move(uri), std::move(name), std::move(description), "application/json", {}};
}

// Every prompt takes one required argument followed by one optional argument.
mcp::Prompt TwoArgumentPrompt(std::string name, std::string description,
                              mcp::PromptArgument required, mcp::PromptArgument optional) {
  required.Required = true;
  optional.Required = false;
  return mcp::Prompt{
      std::move(name), std::move(description), {std::move(required), std::move(optional)}, {}, {}};
}

}  // namespace

void registerQuillmarTools(mcp::Server& server) {
  for (const ToolEntry& tool : QuillmarTools()) {
    server.AddTool({std::string(tool.name), std::string(tool.description), tool.input_schema()},
                   tool.handler);
  }
}

void registerQuillmarResources(mcp::Server& server) {
  server.RegisterResource(JsonResource("quillmar://project/analysis", "Project Analysis",
                                       "Current project analysis and documentation status"));
  server.RegisterResource(JsonResource("quillmar://agents/status", "Agent Status",
                                       "Real-time status of all AI agents"));
  server.RegisterResource(JsonResource("quillmar://safety/metrics", "Safety Metrics",
                                       "Safety system metrics and monitoring data"));
  server.RegisterResource(
      JsonResource("quillmar://config", "Configuration", "Current system configuration"));
}

void registerQuillmarPrompts(mcp::Server& server) {
  server.RegisterPrompt(TwoArgumentPrompt(
      "analyze-code", "Analyze code structure and generate documentation insights",
      {"filePath", "Path to the file to analyze"}, {"language", "Programming language"}));
  server.RegisterPrompt(
      TwoArgumentPrompt("generate-docs", "Generate comprehensive documentation for code",
                        {"analysis", "Code analysis result"}, {"style", "Documentation style"}));
  server.RegisterPrompt(
      TwoArgumentPrompt("validate-safety", "Validate code and documentation for safety compliance",
                        {"content", "Content to validate"}, {"rules", "Validation rules"}));
}

}  // namespace quillmar
