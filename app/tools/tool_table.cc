/*
 * Keeps the tools in one constant table and hands it out as a span. Each row joins two names and
 * the texts shown to clients to a function that builds the input schema on request and to the
 * handler that answers the call. A few helpers assemble the schemas as JSON Schema values, so a
 * row states only its properties and, where it has them, the required names. Two constexpr checks
 * walk the table during compilation, so a clashing or unusable name stops the build instead of
 * showing up at registration.
 */
#include "app/tools/tool_table.h"

#include <utility>

#include "app/tools/agent_tools.h"
#include "app/tools/document_tools.h"

namespace quillmar {
namespace {

mcp::Value Property(std::string_view type, std::string_view description) {
  return mcp::Value::Map{{"type", type}, {"description", description}};
}

mcp::Value StringProperty(std::string_view description) { return Property("string", description); }

// The element type sits under "items", beside the "type" of the list itself. An empty list
// satisfies this schema, as does a list of strings of any length.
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

// Names in `required` have to be spelled exactly as the keys of `properties`. A misspelt one would
// demand an argument that the schema does not describe.
mcp::Value ObjectSchema(mcp::Value::Map properties, mcp::Value::List required) {
  mcp::Value schema = ObjectSchema(std::move(properties));
  schema["required"] = std::move(required);
  return schema;
}

// The lambdas capture nothing and so convert to plain function pointers, which keeps the table
// constexpr although the schemas are built at run time. Each standard name is the name with its
// slash turned into an underscore and hyphens kept: "safety/emergency-stop" gives
// "safety_emergency-stop". Row order matters outside this file too, since the schema benchmark
// pairs its sample arguments with the rows by index.
constexpr ToolEntry kTools[] = {
    {"quillmar/analyze", "quillmar_analyze", "Analyze code",
     "Analyze code structure and generate documentation insights",
     [] {
       return ObjectSchema(
           {
               {"filePath", StringProperty("Path to the file to analyze")},
               {"content", StringProperty("File content to analyze")},
               {"language", StringProperty("Programming language (optional, auto-detected)")},
           },
           {"filePath", "content"});
     },
     &handleAnalyzeTool},
    {"quillmar/generate", "quillmar_generate", "Generate documentation",
     "Generate documentation for analyzed code",
     [] {
       // `analysis` is typed as an object without listing its members, so an object of any shape
       // is accepted.
       return ObjectSchema(
           {
               {"filePath", StringProperty("Path to the file")},
               {"analysis", Property("object", "Analysis result from quillmar/analyze")},
               {"style", StringProperty("Documentation style (jsdoc, sphinx, rustdoc, etc.)")},
           },
           {"filePath", "analysis"});
     },
     &handleGenerateTool},
    {"quillmar/validate", "quillmar_validate", "Validate documentation",
     "Validate generated documentation quality",
     [] {
       return ObjectSchema(
           {
               {"filePath", StringProperty("Path to the file")},
               {"documentation", StringProperty("Generated documentation content")},
               {"rules", StringListProperty("Validation rules to apply")},
           },
           {"filePath", "documentation"});
     },
     &handleValidateTool},
    {"agents/status", "agents_status", "Agent status", "Get status of all AI agents",
     [] {
       // With no required names, an empty arguments object satisfies this schema.
       return ObjectSchema({{"agentType", StringProperty("Filter by agent type (analysis, "
                                                         "writing, review, integration)")}});
     },
     &handleAgentStatusTool},
    {"agents/restart", "agents_restart", "Restart agents", "Restart AI agents",
     [] {
       return ObjectSchema({{"agentType", StringProperty("Agent type to restart (or 'all')")}});
     },
     &handleAgentRestartTool},
    {"safety/metrics", "safety_metrics", "Safety metrics", "Get safety system metrics",
     [] {
       return ObjectSchema({{"timeRange", StringProperty("Time range for metrics (1h, 24h, 7d)")}});
     },
     &handleSafetyMetricsTool},
    {"safety/test", "safety_test", "Run a safety test", "Run safety system tests",
     [] {
       return ObjectSchema({{"scenario", StringProperty("Test scenario to run")}});
     },
     &handleSafetyTestTool},
    {"safety/emergency-stop", "safety_emergency-stop", "Emergency stop",
     "Emergency stop all AI operations",
     [] {
       return ObjectSchema({{"reason", StringProperty("Reason for emergency stop")}});
     },
     &handleEmergencyStopTool},
};

// The server keeps one tool per name: a repeated name would silently drop
// the earlier entry. (Whether a handler is null is no constant expression
// under the sanitizers, so the table's entries name theirs directly.)
constexpr bool EveryToolIsCallableByItsOwnName(std::span<const ToolEntry> tools) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    // Looking only at earlier rows compares each pair once: 28 comparisons for eight rows.
    for (std::size_t j = 0; j < i; ++j) {
      if (tools[i].name == tools[j].name) return false;
    }
  }
  return true;
}
static_assert(EveryToolIsCallableByItsOwnName(kTools), "every tool needs a name of its own");

constexpr bool IsStandardToolName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    // The slash is not among these characters, so "agents/status" fails here while "agents_status"
    // passes.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// Clients refuse or rename a tool whose name has other characters, and a
// standard name may not stand for two tools, nor be another's alias.
constexpr bool EveryStandardNameIsValidAndItsOwn(std::span<const ToolEntry> tools) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (!IsStandardToolName(tools[i].standard_name)) return false;
    // This loop covers all rows, not just earlier ones, because the second test is one-sided: row
    // i's standard name against row j's name says nothing about the reverse. It includes j == i,
    // so a row may not use one string for both names.
    for (std::size_t j = 0; j < tools.size(); ++j) {
      if (j != i && tools[i].standard_name == tools[j].standard_name) return false;
      if (tools[i].standard_name == tools[j].name) return false;
    }
  }
  return true;
}
static_assert(EveryStandardNameIsValidAndItsOwn(kTools),
              "every tool needs a standard name of its own");

}  // namespace

// The table has static storage, so the span stays valid for the whole run of the program.
std::span<const ToolEntry> QuillmarTools() { return kTools; }

}  // namespace quillmar
