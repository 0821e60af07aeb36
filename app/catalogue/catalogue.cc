#include "app/catalogue/catalogue.h"

#include <string_view>
#include <utility>

namespace quillmar {
namespace {

mcp::Value Property(std::string_view type, std::string_view description) {
  return mcp::Value::Map{{"type", type}, {"description", description}};
}

mcp::Value StringProperty(std::string_view description) { return Property("string", description); }

mcp::Value StringListProperty(std::string_view description) {
  mcp::Value property = Property("array", description);
  property["items"] = mcp::Value::Map{{"type", "string"}};
  return property;
}

// A tool without required arguments gets no "required" key at all, not an
// empty list.
mcp::Value ObjectSchema(mcp::Value::Map properties) {
  return mcp::Value::Map{{"type", "object"}, {"properties", std::move(properties)}};
}

mcp::Value ObjectSchema(mcp::Value::Map properties, mcp::Value::List required) {
  mcp::Value schema = ObjectSchema(std::move(properties));
  schema["required"] = std::move(required);
  return schema;
}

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
  server.RegisterTool(
      {"quillmar/analyze", "Analyze code structure and generate documentation insights",
       ObjectSchema(
           {
               {"filePath", StringProperty("Path to the file to analyze")},
               {"content", StringProperty("File content to analyze")},
               {"language", StringProperty("Programming language (optional, auto-detected)")},
           },
           {"filePath", "content"})});
  server.RegisterTool(
      {"quillmar/generate", "Generate documentation for analyzed code",
       ObjectSchema(
           {
               {"filePath", StringProperty("Path to the file")},
               {"analysis", Property("object", "Analysis result from quillmar/analyze")},
               {"style", StringProperty("Documentation style (jsdoc, sphinx, rustdoc, etc.)")},
           },
           {"filePath", "analysis"})});
  server.RegisterTool({"quillmar/validate", "Validate generated documentation quality",
                       ObjectSchema(
                           {
                               {"filePath", StringProperty("Path to the file")},
                               {"documentation", StringProperty("Generated documentation content")},
                               {"rules", StringListProperty("Validation rules to apply")},
                           },
                           {"filePath", "documentation"})});
  server.RegisterTool(
      {"agents/status", "Get status of all AI agents",
       ObjectSchema({{"agentType", StringProperty("Filter by agent type (analysis, writing, "
                                                  "review, integration)")}})});
  server.RegisterTool(
      {"agents/restart", "Restart AI agents",
       ObjectSchema({{"agentType", StringProperty("Agent type to restart (or 'all')")}})});
  server.RegisterTool(
      {"safety/metrics", "Get safety system metrics",
       ObjectSchema({{"timeRange", StringProperty("Time range for metrics (1h, 24h, 7d)")}})});
  server.RegisterTool({"safety/test", "Run safety system tests",
                       ObjectSchema({{"scenario", StringProperty("Test scenario to run")}})});
  server.RegisterTool({"safety/emergency-stop", "Emergency stop all AI operations",
                       ObjectSchema({{"reason", StringProperty("Reason for emergency stop")}})});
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
