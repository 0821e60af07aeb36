// What feeding the operation metrics costs one answered message, on one
// thread and on many at once: set it against BM_ToolCall (tools_bench.cc),
// the whole cost of answering a "tools/call".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/metrics/operation_metrics.h"
#include "app/metrics/registry.h"

namespace {

using quillmar::metrics::OperationObserver;

OperationObserver& Observer() {
  static quillmar::metrics::Registry registry;
  static OperationObserver observer(
      std::vector<std::string>{"quillmar/analyze", "quillmar/generate", "quillmar/validate",
                               "agents/status", "agents/restart", "safety/metrics", "safety/test",
                               "safety/emergency-stop"},
      registry);
  return observer;
}

void AnswerRepeatedly(benchmark::State& state, const mcp::AnswerInfo& info) {
  OperationObserver& observer = Observer();
  std::uint64_t round = 0;
  for (auto _ : state) {
    // Up to a millisecond, as answers take: the first bucket.
    observer.Answered(info, std::chrono::nanoseconds((++round & 1023) * 997));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// A tool call that succeeded: the common case.
void BM_OperationAnsweredToolCall(benchmark::State& state) {
  AnswerRepeatedly(
      state,
      {.method = "tools/call", .tool = "safety/emergency-stop", .error_type = {}, .error_code = 0});
}
BENCHMARK(BM_OperationAnsweredToolCall)->Threads(1)->Threads(4)->Threads(8);

// An unknown method: every name is looked up and missed.
void BM_OperationAnsweredUnknownMethod(benchmark::State& state) {
  AnswerRepeatedly(
      state,
      {.method = "no/such-method", .tool = {}, .error_type = "-32601", .error_code = -32601});
}
BENCHMARK(BM_OperationAnsweredUnknownMethod)->Threads(1)->Threads(8);

// Timing an answer takes two readings of the clock, which whoever reports
// the duration pays on top of the observer's cost.
void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClockNow);

}  // namespace
