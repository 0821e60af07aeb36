#include "app/metrics/runtime.h"

#include <gnu/libc-version.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/metrics/proc_reader.h"
#include "quillmar/mcp/transport/event_loop.h"

namespace quillmar::metrics {
namespace {

using io::prometheus::client::COUNTER;
using io::prometheus::client::GAUGE;
using io::prometheus::client::SUMMARY;

// What the event loops observed, kept per thread: the transport observes on
// every message, so each thread records into figures of its own with plain
// stores and no lock, and a gathering reads them all. A thread runs one loop
// for its life (a thread that runs none counts with the first), so the
// figures of a loop are those of its threads. They outlive their thread, as
// its observations still count: they are as many as the threads that ever
// observed, which are the event loops'.
//
// Scheduling delays are summarized by quantiles over a window of the latest
// observations of each thread, with count and sum over all of them; the
// window keeps memory fixed however many are observed.
class LoopFigures {
 public:
  void TaskStarted() { ThisThread().tasks.fetch_add(1, std::memory_order_relaxed); }
  void TaskEnded() { ThisThread().tasks.fetch_sub(1, std::memory_order_relaxed); }

  void ObserveDelay(double value) {
    Shard& shard = ThisThread();
    const std::uint64_t count = shard.count.load(std::memory_order_relaxed);
    shard.window[count % kWindow].store(value, std::memory_order_relaxed);
    shard.sum.store(shard.sum.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
    shard.count.store(count + 1, std::memory_order_release);
  }

  // Raises the number of loops reported apart.
  void ReportLoops(std::size_t loops) {
    std::size_t reported = loops_.load(std::memory_order_relaxed);
    while (loops > reported && !loops_.compare_exchange_weak(reported, loops)) {
    }
  }

  // The tasks gauge and the delay summary: one series each, or one per loop
  // labelled with its index where more than one loop is reported.
  void AddFamiliesTo(std::vector<Family>& out) const {
    const std::size_t loops = loops_.load(std::memory_order_relaxed);
    std::vector<LoopTotals> totals(loops);
    {
      std::lock_guard lock(mu_);
      for (const std::unique_ptr<Shard>& shard : shards_) {
        AddShard(*shard, totals[std::min(shard->loop, loops - 1)]);
      }
    }
    Family tasks = MakeFamily(
        "cxx_tasks", "Number of tasks (connection and listener coroutines) running.", GAUGE);
    Family delays = MakeFamily("cxx_scheduling_delay_seconds",
                               "Time ready tasks waited for the event loop to run them.", SUMMARY);
    for (std::size_t loop = 0; loop < loops; ++loop) {
      const std::string index = std::to_string(loop);
      if (loops == 1) {
        AddSample(tasks, static_cast<double>(totals[loop].tasks));
      } else {
        AddSample(tasks, static_cast<double>(totals[loop].tasks), {{"loop", index}});
      }
      AddSummary(totals[loop], loops == 1 ? std::string() : index, delays);
    }
    out.push_back(std::move(tasks));
    out.push_back(std::move(delays));
  }

 private:
  static constexpr std::size_t kWindow = 1024;
  static constexpr std::array<double, 5> kQuantiles = {0, 0.25, 0.5, 0.75, 1};

  // Written by its thread alone; atomic so that a gathering may read it.
  // Cache lines of its own, which no other thread's writes take from it.
  struct alignas(64) Shard {
    explicit Shard(std::size_t of_loop) : loop(of_loop) {}
    const std::size_t loop;
    std::atomic<std::int64_t> tasks{0};
    std::array<std::atomic<double>, kWindow> window{};
    std::atomic<std::uint64_t> count{0};
    std::atomic<double> sum{0};
  };

  struct LoopTotals {
    std::int64_t tasks = 0;
    std::uint64_t count = 0;
    double sum = 0;
    std::vector<double> delays;
  };

  static void AddShard(const Shard& shard, LoopTotals& totals) {
    totals.tasks += shard.tasks.load(std::memory_order_relaxed);
    const std::uint64_t observed = shard.count.load(std::memory_order_acquire);
    totals.count += observed;
    totals.sum += shard.sum.load(std::memory_order_relaxed);
    const std::size_t kept = std::min<std::uint64_t>(observed, kWindow);
    for (std::size_t i = 0; i < kept; ++i) {
      totals.delays.push_back(shard.window[i].load(std::memory_order_relaxed));
    }
  }

  // One summary series, labelled with `loop` unless that is empty.
  static void AddSummary(LoopTotals& totals, const std::string& loop, Family& family) {
    auto& metric = *family.add_metric();
    if (!loop.empty()) {
      auto& label = *metric.add_label();
      label.set_name("loop");
      label.set_value(loop);
    }
    auto& summary = *metric.mutable_summary();
    summary.set_sample_count(totals.count);
    summary.set_sample_sum(totals.sum);
    std::sort(totals.delays.begin(), totals.delays.end());
    for (const double rank : kQuantiles) {
      auto& quantile = *summary.add_quantile();
      quantile.set_quantile(rank);
      quantile.set_value(NearestRank(totals.delays, rank));
    }
  }

  static double NearestRank(const std::vector<double>& sorted, double rank) {
    if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
    const auto position = static_cast<std::size_t>(std::ceil(rank * sorted.size()));
    return sorted[std::max<std::size_t>(position, 1) - 1];
  }

  // The process has one set of figures, so one shard pointer per thread
  // suffices.
  [[gnu::noinline]] Shard& ThisThread() {
    thread_local Shard* shard = nullptr;
    if (shard == nullptr) {
      std::lock_guard lock(mu_);
      shard = shards_.emplace_back(std::make_unique<Shard>(mcp::transport::CurrentLoop())).get();
    }
    return *shard;
  }

  std::atomic<std::size_t> loops_{1};
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

LoopFigures& Loops() {
  static LoopFigures* const figures = new LoopFigures;  // outlives every scrape
  return *figures;
}

void CollectAllocator(std::vector<Family>& out) {
  const struct mallinfo2 info = mallinfo2();
  AddGauge(out, "cxx_malloc_heap_bytes",
           "Bytes the allocator obtained from the system for its heaps.",
           static_cast<double>(info.arena));
  AddGauge(out, "cxx_malloc_mmap_bytes", "Bytes in blocks the allocator mapped directly.",
           static_cast<double>(info.hblkhd));
  AddGauge(out, "cxx_malloc_allocated_bytes",
           "Bytes allocated and not yet freed, directly mapped blocks included.",
           static_cast<double>(info.uordblks + info.hblkhd));
  AddGauge(out, "cxx_malloc_free_bytes", "Bytes in free chunks that the allocator holds.",
           static_cast<double>(info.fordblks));
}

void CollectContextSwitches(std::vector<Family>& out) {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return;
  out.push_back(MakeFamily("cxx_context_switches_total",
                           "Total context switches of all threads of the process, by kind.",
                           COUNTER));
  AddSample(out.back(), static_cast<double>(usage.ru_nvcsw), {{"kind", "voluntary"}});
  AddSample(out.back(), static_cast<double>(usage.ru_nivcsw), {{"kind", "involuntary"}});
}

}  // namespace

RuntimeObserver::RuntimeObserver(std::size_t loops) { Loops().ReportLoops(loops); }

void RuntimeObserver::TaskStarted(Task) { Loops().TaskStarted(); }

void RuntimeObserver::TaskEnded(Task) { Loops().TaskEnded(); }

void RuntimeObserver::Rescheduled(std::chrono::steady_clock::duration delay) {
  ObserveSchedulingDelay(std::chrono::duration<double>(delay).count());
}

void ObserveSchedulingDelay(double seconds) { Loops().ObserveDelay(seconds); }

std::string RuntimeVersion() {
#if defined(__clang__)
  std::string version = "clang " __clang_version__;
#else
  std::string version = "g++ " __VERSION__;
#endif
#if defined(__GLIBCXX__)
  version +=
      ", libstdc++ " + std::to_string(_GLIBCXX_RELEASE) + " (" + std::to_string(__GLIBCXX__) + ")";
#endif
  version += ", glibc ";
  version += gnu_get_libc_version();
  return version;
}

RuntimeCollector::RuntimeCollector(std::string proc_root) : proc_root_(std::move(proc_root)) {}

mcp::Result<void> RuntimeCollector::Collect(std::vector<Family>& out) const {
  static const std::string version = RuntimeVersion();
  out.push_back(MakeFamily("cxx_info", "Information about the C++ runtime of the process.", GAUGE));
  AddSample(out.back(), 1, {{"version", version}});

  Loops().AddFamiliesTo(out);

  if (const auto threads = ReadKeyedCount(proc_root_ + "/self/status", "Threads:")) {
    AddGauge(out, "cxx_threads", "Number of operating-system threads of the process.", *threads);
  }
  CollectAllocator(out);
  CollectContextSwitches(out);
  return {};
}

}  // namespace quillmar::metrics
