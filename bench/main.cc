// The benchmarks run under the allocator policy of the server itself, so the
// figures are those of the deployed program.
#include <benchmark/benchmark.h>

#include "app/runtime/heap.h"

int main(int argc, char** argv) {
  quillmar::configureHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
