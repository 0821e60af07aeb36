// Quillmar tools through handleMessage, and for one of them the parts of that
// cost taken one by one: reading the request, decoding the params, the tool
// handler, and writing the reply.
#include <benchmark/benchmark.h>

#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "app/quillmar_server.h"
#include "app/tools/document_tools.h"
#include "quillmar/mcp/protocol/envelope.h"
#include "quillmar/mcp/protocol/records.h"

namespace {

// `tool` only labels the result. The tool that gets called is the one named inside `message`, so
// the two have to agree.
struct ToolRequest {
  std::string_view tool;
  std::string_view message;
};

constexpr ToolRequest kToolRequests[] = {
    {"quillmar/analyze",
     R"({"jsonrpc":"2.0","id":"42","method":"tools/call","params":{"name":"quillmar/analyze",)"
     R"("arguments":{"filePath":"src/main.go","content":"package main\nfunc main() {}\n",)"
     R"("language":"go"}}})"},
    {"quillmar/generate",
     R"({"jsonrpc":"2.0","id":"42","method":"tools/call","params":{"name":"quillmar/generate",)"
     R"("arguments":{"filePath":"src/main.go","analysis":{"functions":1},"style":"jsdoc"}}})"},
    {"quillmar/validate",
     R"({"jsonrpc":"2.0","id":"42","method":"tools/call","params":{"name":"quillmar/validate",)"
     R"("arguments":{"filePath":"src/main.go","documentation":"/** main */",)"
     R"("rules":["params","returns"]}}})"},
    {"agents/status",
     R"({"jsonrpc":"2.0","id":"42","method":"tools/call","params":{"name":"agents/status",)"
     R"("arguments":{"agentType":"review"}}})"},
    {"agents/restart",
     R"({"jsonrpc":"2.0","id":"42","method":"tools/call","params":{"name":"agents/restart",)"
     R"("arguments":{"agentType":"writing"}}})"},
    {"safety/metrics",
     R"({"jsonrpc":"2.0","id":"42","method":"tools/call","params":{"name":"safety/metrics",)"
     R"("arguments":{"timeRange":"24h"}}})"},
    {"safety/test",
     R"({"jsonrpc":"2.0","id":"42","method":"tools/call","params":{"name":"safety/test",)"
     R"("arguments":{"scenario":"overload"}}})"},
    {"safety/emergency-stop",
     R"({"jsonrpc":"2.0","id":"42","method":"tools/call",)"
     R"("params":{"name":"safety/emergency-stop","arguments":{"reason":"benchmark"}}})"},
};

// Row 0 has to stay the analyze call: the benchmarks below take the request apart and pass its
// arguments straight to `handleAnalyzeTool`.
const std::string_view kAnalyzeRequest = kToolRequests[0].message;

// Dereferences the parse result without a check, so the request text must stay valid.
mcp::Request AnalyzeRequest() { return *mcp::ParseRequest(kAnalyzeRequest); }

// Argument 0 is the whole call whose parts the BM_Analyze benchmarks time. Their sum is only
// roughly this figure: decoding there includes an extra copy, and the routing between the parts is
// not timed on its own.
void BM_ToolCall(benchmark::State& state) {
  const ToolRequest& request = kToolRequests[static_cast<std::size_t>(state.range(0))];
  auto server = quillmar::NewQuillmarServer();
  const mcp::RequestContext context;
  for (auto _ : state) {
    std::string reply = server->handleMessage(context, request.message);
    benchmark::DoNotOptimize(reply);
  }
  state.SetLabel(std::string(request.tool));
}

void BM_AnalyzeReadRequest(benchmark::State& state) {
  for (auto _ : state) {
    mcp::Result<mcp::Request> request = mcp::ParseRequest(kAnalyzeRequest);
    benchmark::DoNotOptimize(request);
  }
}

// Decoding and dispatch take params of their own: each round pays for a copy
// of them, which the server, handing over the params it read, does not.
void BM_AnalyzeDecodeParams(benchmark::State& state) {
  // The params are kept in a local value because the request they come from is a temporary that is
  // gone after this statement.
  const mcp::Value params = AnalyzeRequest().Params;
  for (auto _ : state) {
    mcp::Result<mcp::CallToolRequest> call =
        mcp::DecodeParams<mcp::CallToolRequest>(params, "failed to parse tool call request");
    benchmark::DoNotOptimize(call);
  }
}

void BM_AnalyzeToolHandler(benchmark::State& state) {
  const mcp::Value params = AnalyzeRequest().Params;
  // This refers into `params`, which must therefore outlive the loop. `find` yields a pointer that
  // is followed unchecked, so the request has to carry "arguments".
  const mcp::Value::Map& arguments = params.find("arguments")->as_map();
  const mcp::RequestContext request;
  // The handler runs here with no server around it, hence the null pointers. That suits only a
  // handler that does not need what they would point to. `request` is declared first so that it
  // outlives the context.
  mcp::Context context(request, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    mcp::Result<mcp::CallToolResponse> response = quillmar::handleAnalyzeTool(context, arguments);
    benchmark::DoNotOptimize(response);
  }
}

void BM_AnalyzeWriteReply(benchmark::State& state) {
  const mcp::Value params = AnalyzeRequest().Params;
  const mcp::RequestContext request;
  mcp::Context context(request, nullptr, nullptr, nullptr);
  // The handler runs once, before the loop, and its response is wrapped with the id of the sample
  // request. Only turning the finished reply into text is timed.
  const mcp::Value reply = mcp::NewResponse(
      "42", mcp::Value(*quillmar::handleAnalyzeTool(context, params.find("arguments")->as_map())));
  for (auto _ : state) {
    mcp::Result<std::string> text = mcp::Marshal(reply);
    benchmark::DoNotOptimize(text);
  }
}

// `DenseRange` includes its upper bound, so eight rows give arguments 0 to 7. A row added to the
// table is picked up without a change here.
BENCHMARK(BM_ToolCall)->DenseRange(0, std::size(kToolRequests) - 1);
BENCHMARK(BM_AnalyzeReadRequest);
BENCHMARK(BM_AnalyzeDecodeParams);
BENCHMARK(BM_AnalyzeToolHandler);
BENCHMARK(BM_AnalyzeWriteReply);

}  // namespace
