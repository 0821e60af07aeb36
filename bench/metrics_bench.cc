// The cost of one scrape of the process metrics through the exposition
// handler, as the metrics listener runs it: gathering from /proc and the
// allocator, encoding, and gzip when the scraper asks for it.
#include <benchmark/benchmark.h>

#include <string>

#include "app/metrics/scrape_handler.h"

namespace {

using quillmar::metrics::ScrapeHandler;
using quillmar::metrics::ScrapeRequest;

void ScrapeWith(benchmark::State& state, const ScrapeRequest& request) {
  const ScrapeHandler handler;
  std::size_t body_bytes = 0;
  for (auto _ : state) {
    auto scrape = handler.Serve(request);
    body_bytes = scrape.reply().body.size();
    benchmark::DoNotOptimize(scrape.reply().body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
}

void BM_ScrapeText(benchmark::State& state) { ScrapeWith(state, {.method = "GET"}); }
BENCHMARK(BM_ScrapeText);

void BM_ScrapeTextGzip(benchmark::State& state) {
  ScrapeWith(state, {.method = "GET", .accept_encoding = "gzip"});
}
BENCHMARK(BM_ScrapeTextGzip);

void BM_ScrapeProtobufDelimited(benchmark::State& state) {
  ScrapeWith(state, {.method = "GET",
                     .accept = "application/vnd.google.protobuf;"
                               "proto=io.prometheus.client.MetricFamily;encoding=delimited"});
}
BENCHMARK(BM_ScrapeProtobufDelimited);

}  // namespace
