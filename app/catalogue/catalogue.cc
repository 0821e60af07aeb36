#include "app/catalogue/catalogue.h"

#include <string>
#include <utility>

#include "app/tools/tool_table.h"

namespace quillmar {
namespace {

// Gives each resource the same MIME type. The initializer is positional, so its order has to
// follow the field order of mcp::Resource.
mcp::Resource JsonResource(std::string uri, std::string name, std::string description) {
  return mcp::Resource{
      std::move(uri), std::move(name), std::move(description), "application/json", {}};
}

// Every prompt takes one required argument followed by one optional argument.
mcp::Prompt TwoArgumentPrompt(std::string name, std::string description,
                              mcp::PromptArgument required, mcp::PromptArgument optional) {
  // Both flags are set here, overwriting whatever the caller passed, so callers give just a name
  // and a description and argument position decides which one is required.
  required.Required = true;
  optional.Required = false;
  return mcp::Prompt{
      std::move(name), std::move(description), {std::move(required), std::move(optional)}, {}, {}};
}

// Every Quillmar tool returns fixed sample data shaped by its arguments:
// it changes nothing, here or elsewhere, and answers alike each time.
constexpr mcp::ToolAnnotations kFixedDataTool{
    .ReadOnlyHint = true, .DestructiveHint = false, .IdempotentHint = true, .OpenWorldHint = false};

// A description that names a tool by its core name names it by the one
// the standard dialect lists.
std::string StandardDescription(std::string_view description) {
  std::string text(description);
  for (const ToolEntry& tool : QuillmarTools()) {
    for (std::size_t at = text.find(tool.name); at != std::string::npos;
         at = text.find(tool.name, at + tool.standard_name.size())) {
      text.replace(at, tool.name.size(), tool.standard_name);
    }
  }
  return text;
}

// The tools read a missing or mistyped argument as an empty string, so no
// argument is demanded, though each is described.
mcp::Value AcceptedArguments(mcp::Value schema) {
  mcp::Value::Map accepted;
  for (mcp::Member& member : schema.as_map()) {
    if (member.key == "required") continue;
    if (member.key == "properties") {
      for (mcp::Member& property : member.value.as_map()) {
        const mcp::Value* description = property.value.find("description");
        if (description == nullptr || !description->is_string()) continue;
        property.value["description"] = StandardDescription(description->as_string());
      }
    }
    accepted.insert_or_assign(member.key, std::move(member.value));
  }
  return accepted;
}

mcp::Tool StandardTool(const ToolEntry& tool) {
  mcp::Tool listed{std::string(tool.standard_name), std::string(tool.description),
                   AcceptedArguments(tool.input_schema())};
  listed.Title = tool.title;
  listed.Annotations = kFixedDataTool;
  return listed;
}

// The tools finish their one step at once; a client that asked to follow
// a call's progress is told when it is done, just before the result.
mcp::ToolHandler ReportingProgress(ToolHandler handler) {
  return [handler](mcp::Context& ctx, const mcp::Value::Map& arguments) {
    mcp::Result<mcp::CallToolResponse> response = handler(ctx, arguments);
    ctx.Progress(1, 1);
    return response;
  };
}

}  // namespace

// The core dialect lists each tool under its own name, as it always has;
// the standard dialect under its standard name, the other still answered.
void registerQuillmarTools(mcp::Server& server) {
  for (const ToolEntry& tool : QuillmarTools()) {
    if (server.dialect != mcp::Dialect::kStandard) {
      server.AddTool({std::string(tool.name), std::string(tool.description), tool.input_schema()},
                     tool.handler);
      continue;
    }
    server.AddTool(StandardTool(tool), ReportingProgress(tool.handler));
    server.AddToolAlias(std::string(tool.name), std::string(tool.standard_name));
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
