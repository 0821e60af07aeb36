// Checking tool arguments against the tools' input schemas: one validation
// per Quillmar tool with the arguments a client typically sends, the failing
// case that builds its message, and compiling a schema, which registration
// does once.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "app/tools/tool_table.h"
#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/json_schema.h"

namespace {

// Typical arguments, in the order of quillmar::QuillmarTools().
constexpr std::array<std::string_view, 8> kArguments{{
    R"({"filePath":"src/main.go","content":"package main\nfunc main() {}\n","language":"go"})",
    R"({"filePath":"src/main.go","analysis":{"functions":1},"style":"jsdoc"})",
    R"({"filePath":"src/main.go","documentation":"/** main */","rules":["params","returns"]})",
    R"({"agentType":"review"})",
    R"({"agentType":"writing"})",
    R"({"timeRange":"24h"})",
    R"({"scenario":"overload"})",
    R"({"reason":"benchmark"})",
}};

mcp::JsonSchema ToolSchema(std::size_t tool) {
  return *mcp::JsonSchema::Compile(quillmar::QuillmarTools()[tool].input_schema());
}

void BM_SchemaValidate(benchmark::State& state) {
  const auto tool = static_cast<std::size_t>(state.range(0));
  const mcp::JsonSchema schema = ToolSchema(tool);
  const mcp::Value arguments = *mcp::ReadJson(kArguments[tool]);
  if (schema.Validate(arguments)) state.SkipWithError("the typical arguments do not validate");
  for (auto _ : state) benchmark::DoNotOptimize(schema.Validate(arguments));
  state.SetLabel(std::string(quillmar::QuillmarTools()[tool].name));
}
BENCHMARK(BM_SchemaValidate)->DenseRange(0, static_cast<int>(kArguments.size()) - 1);

void BM_SchemaValidateFailure(benchmark::State& state) {
  const mcp::JsonSchema schema = ToolSchema(0);
  const mcp::Value arguments = *mcp::ReadJson(R"({"filePath":"src/main.go","content":42})");
  for (auto _ : state) benchmark::DoNotOptimize(schema.Validate(arguments));
}
BENCHMARK(BM_SchemaValidateFailure);

void BM_SchemaCompile(benchmark::State& state) {
  const mcp::Value schema = quillmar::QuillmarTools()[0].input_schema();
  for (auto _ : state) benchmark::DoNotOptimize(mcp::JsonSchema::Compile(schema));
}
BENCHMARK(BM_SchemaCompile);

}  // namespace
