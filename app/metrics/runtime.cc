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
#include <string_view>
#include <utility>
#include <vector>

#include "app/metrics/proc_reader.h"

namespace quillmar::metrics {
namespace {

using io::prometheus::client::COUNTER;
using io::prometheus::client::GAUGE;
using io::prometheus::client::SUMMARY;

// Quantiles over a window of the latest observations, with count and sum over
// all of them. The window keeps memory fixed however many are observed.
//
// The transport observes on every message, so each thread records into a
// shard of its own with plain stores and no lock; a gathering reads every
// shard. The quantiles are then taken over the latest observations of each
// thread. A shard outlives its thread, as its observations still count: the
// shards are as many as the threads that ever observed, which are the event
// loop's.
class WindowedSummary {
 public:
  void Observe(double value) {
    Shard& shard = ShardOfThisThread();
    const std::uint64_t count = shard.count.load(std::memory_order_relaxed);
    shard.window[count % kWindow].store(value, std::memory_order_relaxed);
    shard.sum.store(shard.sum.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
    shard.count.store(count + 1, std::memory_order_release);
  }

  void AddSeriesTo(Family& family) const {
    std::vector<double> sorted;
    std::uint64_t count = 0;
    double sum = 0;
    {
      std::lock_guard lock(mu_);
      for (const std::unique_ptr<Shard>& shard : shards_) {
        const std::uint64_t observed = shard->count.load(std::memory_order_acquire);
        count += observed;
        sum += shard->sum.load(std::memory_order_relaxed);
        const std::size_t kept = std::min<std::uint64_t>(observed, kWindow);
        for (std::size_t i = 0; i < kept; ++i) {
          sorted.push_back(shard->window[i].load(std::memory_order_relaxed));
        }
      }
    }
    auto& summary = *family.add_metric()->mutable_summary();
    summary.set_sample_count(count);
    summary.set_sample_sum(sum);
    std::sort(sorted.begin(), sorted.end());
    for (const double rank : kQuantiles) {
      auto& quantile = *summary.add_quantile();
      quantile.set_quantile(rank);
      quantile.set_value(NearestRank(sorted, rank));
    }
  }

 private:
  static constexpr std::size_t kWindow = 1024;
  static constexpr std::array<double, 5> kQuantiles = {0, 0.25, 0.5, 0.75, 1};

  // Written by its thread alone; atomic so that a gathering may read it.
  struct Shard {
    std::array<std::atomic<double>, kWindow> window{};
    std::atomic<std::uint64_t> count{0};
    std::atomic<double> sum{0};
  };

  static double NearestRank(const std::vector<double>& sorted, double rank) {
    if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
    const auto position = static_cast<std::size_t>(std::ceil(rank * sorted.size()));
    return sorted[std::max<std::size_t>(position, 1) - 1];
  }

  // The process has one summary, so one shard pointer per thread suffices.
  [[gnu::noinline]] Shard& ShardOfThisThread() {
    thread_local Shard* shard = nullptr;
    if (shard == nullptr) {
      std::lock_guard lock(mu_);
      shard = shards_.emplace_back(std::make_unique<Shard>()).get();
    }
    return *shard;
  }

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

std::atomic<std::int64_t> running_tasks{0};

WindowedSummary& SchedulingDelays() {
  static WindowedSummary* const delays = new WindowedSummary;  // outlives every scrape
  return *delays;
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

void RuntimeObserver::TaskStarted(Task) { running_tasks.fetch_add(1, std::memory_order_relaxed); }

void RuntimeObserver::TaskEnded(Task) { running_tasks.fetch_sub(1, std::memory_order_relaxed); }

void RuntimeObserver::Rescheduled(std::chrono::steady_clock::duration delay) {
  ObserveSchedulingDelay(std::chrono::duration<double>(delay).count());
}

void ObserveSchedulingDelay(double seconds) { SchedulingDelays().Observe(seconds); }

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

  AddGauge(out, "cxx_tasks", "Number of tasks (connection and listener coroutines) running.",
           static_cast<double>(running_tasks.load(std::memory_order_relaxed)));
  out.push_back(MakeFamily("cxx_scheduling_delay_seconds",
                           "Time ready tasks waited for the event loop to run them.", SUMMARY));
  SchedulingDelays().AddSeriesTo(out.back());

  if (const auto threads = ReadKeyedCount(proc_root_ + "/self/status", "Threads:")) {
    AddGauge(out, "cxx_threads", "Number of operating-system threads of the process.", *threads);
  }
  CollectAllocator(out);
  CollectContextSwitches(out);
  return {};
}

}  // namespace quillmar::metrics
