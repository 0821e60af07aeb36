// Our JSON reader and writer against RapidJSON on the same inputs, and the
// cost of one generic "tools/call" through handleMessage.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/server/server.h"

namespace {

// The literals are raw, so each \n in `content` stays a backslash and an n, a JSON escape that the
// reader has to decode. A real line break inside a JSON string would be invalid.
constexpr char kSmallRequest[] =
    R"({"jsonrpc":"2.0","id":"42","method":"tools/call","params":{"name":"quillmar/analyze",)"
    R"("arguments":{"filePath":"src/main.go","content":"package main\nfunc main() {}\n",)"
    R"("language":"go"}}})";

// A document of about `target_bytes`: a wide list of records with strings
// (escapes and non-ASCII included), integers, fractions, booleans and nulls,
// plus one branch nested 64 levels deep.
std::string MakeDocument(std::size_t target_bytes) {
  std::string deep;
  // Each round opens an object and an array, so 64 rounds wrap the null in 128 containers. The
  // closing loop must run as many rounds to keep the text balanced.
  for (int i = 0; i < 64; ++i) deep += R"({"level":)" + std::to_string(i) + R"(,"next":[)";
  deep += "null";
  for (int i = 0; i < 64; ++i) deep += "]}";

  std::string json = R"({"deep":)" + deep + R"(,"items":[)";
  // The size is tested only between records, so the document ends on a whole record and passes the
  // target by less than one record plus the closing brackets. Since the size includes the nested
  // branch, a very small target yields an empty list.
  for (int i = 0; json.size() < target_bytes; ++i) {
    if (i > 0) json += ',';
    // Record 3, for example, gets id 23757, name "item-3" and score 3.125.
    json += R"({"id":)" + std::to_string(i * 7919) + R"(,"name":"item-)" + std::to_string(i) +
            R"(","description":"Line one\nLine \"two\" with caf\u00e9 and \u2603 <tag> & more",)"
            R"("score":)" +
            std::to_string(i) +
            R"(.125,"ratio":-0.000123456789,"active":true,"parent":null,)"
            R"("tags":["alpha","beta","gamma","delta"],"matrix":[[1,2,3],[4.5,6.25,7e10]],)"
            R"("meta":{"created":"2026-12-15T16:15:17Z","owner":"quillmar","version":3}})";
  }
  json += "]}";
  return json;
}

// A tools/call whose `content` argument is about `content_bytes` of source
// text: one long string with escapes and non-ASCII all through it.
std::string MakeContentCall(std::size_t content_bytes) {
  // The line is already in JSON-escaped form, so it can be pasted between the quotes as it is. The
  // size checked below therefore counts escaped bytes, not decoded ones.
  constexpr char kLine[] =
      R"(\tif (value != \"quoted\") { return fmt.Sprintf(\"%d items\", count) } // café\n)";
  std::string content;
  while (content.size() < content_bytes) content += kLine;
  return R"({"jsonrpc":"2.0","id":"7","method":"tools/call","params":{"name":"quillmar/analyze",)"
         R"("arguments":{"filePath":"src/main.go","content":")" +
         content + R"("}}})";
}

// All four texts are built on the first call, whichever is asked for, and then kept. The
// benchmarks call this before their timed loop, so building is not measured. `which` must be 0 to
// 3.
const std::string& Input(int which) {
  static const std::string small = kSmallRequest;
  static const std::string medium = MakeDocument(100 * 1024);
  static const std::string large = MakeDocument(1024 * 1024);
  static const std::string content_call = MakeContentCall(100 * 1024);
  const std::string* const inputs[] = {&small, &medium, &large, &content_call};
  return *inputs[which];
}

// Has to be called after the timed loop, when the iteration count is final. The byte count is the
// size of the input text for the writers as well, so reading and writing rates share one base.
void SetLabel(benchmark::State& state) {
  static const char* const kNames[] = {"small request", "100 KB", "1 MB", "100 KB content call"};
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Input(static_cast<int>(state.range(0))).size()));
}

void BM_ReadJson(benchmark::State& state) {
  const std::string& input = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The value is destroyed at the end of each round, so the time includes freeing it. The
    // RapidJSON loops do the same with their document.
    mcp::Result<mcp::Value> value = mcp::ReadJson(input);
    benchmark::DoNotOptimize(value);
  }
  SetLabel(state);
}

void BM_RapidJsonParse(benchmark::State& state) {
  const std::string& input = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(input.data(), input.size());
    benchmark::DoNotOptimize(document);
  }
  SetLabel(state);
}

// By default RapidJSON converts numbers by a faster method that can be slightly off in the last
// digits. This flag asks for correctly rounded doubles at some cost in speed, which matters for
// inputs with many fractions.
void BM_RapidJsonParseFullPrecision(benchmark::State& state) {
  const std::string& input = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseFullPrecisionFlag>(input.data(), input.size());
    benchmark::DoNotOptimize(document);
  }
  SetLabel(state);
}

void BM_WriteJson(benchmark::State& state) {
  // Reading happens once, outside the loop, and the result is dereferenced unchecked, so each
  // input must be valid JSON.
  const mcp::Value value = *mcp::ReadJson(Input(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    mcp::Result<std::string> text = mcp::WriteJson(value);
    benchmark::DoNotOptimize(text);
  }
  SetLabel(state);
}

void BM_RapidJsonWrite(benchmark::State& state) {
  const std::string& input = Input(static_cast<int>(state.range(0)));
  rapidjson::Document document;
  document.Parse(input.data(), input.size());
  for (auto _ : state) {
    // A new buffer each round makes RapidJSON pay for its output memory, as the string returned by
    // `WriteJson` does.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  SetLabel(state);
}

void BM_HandleMessageGenericToolsCall(benchmark::State& state) {
  // One server answers every round, so setting it up is not timed. This function registers no tool
  // on it.
  auto server = mcp::NewServer({"quillmar-core", "1.0.0"});
  const mcp::RequestContext context;
  for (auto _ : state) {
    std::string reply = server->handleMessage(context, kSmallRequest);
    benchmark::DoNotOptimize(reply);
  }
}

// The range is inclusive and its numbers index both the inputs and their labels. Another input
// needs an entry in both arrays and a wider range here.
BENCHMARK(BM_ReadJson)->DenseRange(0, 3);
BENCHMARK(BM_RapidJsonParse)->DenseRange(0, 3);
BENCHMARK(BM_RapidJsonParseFullPrecision)->DenseRange(0, 3);
BENCHMARK(BM_WriteJson)->DenseRange(0, 3);
BENCHMARK(BM_RapidJsonWrite)->DenseRange(0, 3);
BENCHMARK(BM_HandleMessageGenericToolsCall);

}  // namespace
