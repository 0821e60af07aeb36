/*
 * Checks the metrics collectors and the registry that joins them, mostly through the text they
 * render to. A collector is put into a registry, gathering merges the families of all its
 * collectors, and each family is appended to one text, which is compared whole or searched for
 * single samples. The process collector reads a made-up /proc tree with fixed figures, and once
 * the real one. Scheduling delays are recorded for the whole process and outlive any collector:
 * the test that expects none at its start must run before the one that records them from several
 * threads.
 */
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/metrics/exposition.h"
#include "app/metrics/process_collector.h"
#include "app/metrics/registry.h"
#include "app/metrics/runtime.h"
#include "quillmar/mcp/protocol/format.h"
#include "tests/metrics/metrics_test_util.h"

namespace quillmar::metrics {
namespace {

namespace fs = std::filesystem;

std::string GatherText(const Registry& registry) {
  auto families = registry.Gather();
  // A failed gathering is recorded here without ending the test; the result must then not be
  // dereferenced, so the caller gets an empty text.
  EXPECT_TRUE(families.ok()) << families.failure().message();
  std::string text;
  if (!families.ok()) return text;
  for (const Family& family : *families)
    EXPECT_TRUE(AppendFamily(family, Encoding::kText, text).ok());
  return text;
}

// The registry is made anew for each call, so the text holds the families of this collector alone.
std::string CollectText(std::shared_ptr<Collector> collector) {
  Registry registry;
  registry.Register("under_test", std::move(collector));
  return GatherText(registry);
}

// A /proc tree with made-up figures for one process.
class FakeProc {
 public:
  // The process id keeps test programs running side by side apart. Two of these objects in one
  // process would share the directory, so only one may live at a time. Whatever an earlier run
  // left under the same name is cleared first.
  FakeProc() : root_(fs::temp_directory_path() / ("fake-proc-" + std::to_string(getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "self/fd");
    // Three entries make three open descriptors. Plain files will do in place of links, since the
    // entries are only counted.
    for (const char* fd : {"0", "1", "2"}) Write("self/fd/" + std::string(fd), "");
    // The process name holds spaces and parentheses, so the fields can only be counted from the
    // last ")". At 100 ticks a second, 250 user and 150 system ticks make 4 seconds of CPU time,
    // and a start at tick 5000 is 50 seconds after boot.
    Write("self/stat",
          "1234 (odd) (name) S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 3 0 5000 104857600 2560 "
          "18446744073709551615 1 1 0\n");
    // Machines with many interrupts have an "intr" line of many KiB before "btime".
    std::string interrupts = "intr";
    while (interrupts.size() < 200000) interrupts += " 0";
    // The boot time lies some 200000 bytes into the file, out of reach of a reader with a small
    // fixed buffer. With the 50 seconds from self/stat it gives a start time of 1700000050.
    Write("stat", "cpu  1 2 3 4\n" + interrupts + "\nbtime 1700000000\nprocesses 5\n");
    // Names contain single spaces, so a row cannot simply be split at each space. The soft limit,
    // 1024, is the one reported, not the hard limit beside it.
    Write("self/limits",
          "Limit                     Soft Limit           Hard Limit           Units     \n"
          "Max cpu time              unlimited            unlimited            seconds   \n"
          "Max open files            1024                 524288               files     \n"
          "Max address space         unlimited            unlimited            bytes     \n");
  }
  ~FakeProc() { fs::remove_all(root_); }

  // Replaces what the file held. The temporary stream is closed at the end of the statement, so a
  // collector run afterwards reads the whole content.
  void Write(const std::string& path, const std::string& content) {
    std::ofstream(root_ / path) << content;
  }
  void Remove(const std::string& path) { fs::remove_all(root_ / path); }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

TEST(RegistryTest, GathersInNameOrderAndDropsEmptyFamilies) {
  Registry registry;
  auto families = testing::SampleFamilies();
  // The expected text is the one the next test gets from a single collector holding all the
  // families, so splitting them must make no difference.
  const auto half = families.begin() + 3;
  registry.Register("first", std::make_shared<testing::FixedCollector>(
                                 std::vector<Family>(families.begin(), half)));
  registry.Register("second", std::make_shared<testing::FixedCollector>(
                                  std::vector<Family>(half, families.end())));
  EXPECT_EQ(GatherText(registry), testing::kSampleText);
}

TEST(RegistryTest, KeepsTheFirstCollectorOfAKey) {
  Registry registry;
  auto first = std::make_shared<testing::FixedCollector>(testing::SampleFamilies());
  EXPECT_EQ(registry.Register("key", first), first);
  // Register returns the collector that holds the key, here still the first. Had the second been
  // taken, the gathering below would fail, as the next test shows.
  EXPECT_EQ(registry.Register("key", std::make_shared<testing::BreakableCollector>()), first);
  EXPECT_EQ(GatherText(registry), testing::kSampleText);
}

TEST(RegistryTest, FailsOnCollectorFailureAndOnAFamilyCollectedTwice) {
  Registry broken;
  // One failing collector fails the whole gathering, and its message is passed on.
  broken.Register("broken", std::make_shared<testing::BreakableCollector>());
  auto gathered = broken.Gather();
  ASSERT_FALSE(gathered.ok());
  EXPECT_EQ(gathered.failure().message(), "collector broke");

  Registry doubled;
  // The keys differ, so both are registered; the clash of family names only comes out when
  // gathering.
  doubled.Register("one", std::make_shared<testing::FixedCollector>(testing::SampleFamilies()));
  doubled.Register("two", std::make_shared<testing::FixedCollector>(testing::SampleFamilies()));
  gathered = doubled.Gather();
  ASSERT_FALSE(gathered.ok());
  EXPECT_EQ(gathered.failure().message(), "metric family alpha_gauge was collected more than once");
}

TEST(ProcessCollectorTest, ReportsEveryFamilyFromProc) {
  FakeProc proc;
  std::string resident;
  // The stat file counts resident memory in pages, and their size depends on the machine, so this
  // figure is worked out here: 2560 pages of 4096 bytes are 10485760.
  mcp::AppendRenderedDouble(2560.0 * static_cast<double>(sysconf(_SC_PAGESIZE)), resident);
  EXPECT_EQ(CollectText(std::make_shared<ProcessCollector>(proc.root())),
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 4\n"
            "# HELP process_max_fds Maximum number of open file descriptors.\n"
            "# TYPE process_max_fds gauge\n"
            "process_max_fds 1024\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 3\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes " +
                resident +
                "\n"
                "# HELP process_start_time_seconds Start time of the process since unix epoch in "
                "seconds.\n"
                "# TYPE process_start_time_seconds gauge\n"
                "process_start_time_seconds 1.70000005e+09\n"
                "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
                "# TYPE process_virtual_memory_bytes gauge\n"
                "process_virtual_memory_bytes 1.048576e+08\n"
                "# HELP process_virtual_memory_max_bytes Maximum amount of virtual memory "
                "available in bytes.\n"
                "# TYPE process_virtual_memory_max_bytes gauge\n"
                "process_virtual_memory_max_bytes 1.8446744073709552e+19\n");
}

TEST(ProcessCollectorTest, LeavesOutWhatCannotBeRead) {
  FakeProc proc;
  // Each source is spoilt in its own way: one file is gone, a limit is no number, and the stat
  // line ends too early. What depends on them is left out rather than shown as 0, and only the
  // descriptor count, which comes from self/fd, remains.
  proc.Remove("stat");
  proc.Write("self/limits", "Max open files            many                 4096   files\n");
  proc.Write("self/stat", "1234 (short) S 1 2 3\n");
  EXPECT_EQ(CollectText(std::make_shared<ProcessCollector>(proc.root())),
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 3\n");

  // The process line is whole again but the boot time is still missing, so CPU time can be
  // reported and the start time cannot. SampleValue gives "" for a series that is absent.
  proc.Write("self/stat",
             "1234 (x) S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 3 0 5000 104857600 2560 0\n");
  const std::string text = CollectText(std::make_shared<ProcessCollector>(proc.root()));
  EXPECT_EQ(testing::SampleValue(text, "process_cpu_seconds_total"), "4");
  EXPECT_EQ(testing::SampleValue(text, "process_start_time_seconds"), "");

  // Even with no tree at all, gathering succeeds and gives an empty text.
  EXPECT_EQ(CollectText(std::make_shared<ProcessCollector>(proc.root() + "/absent")), "");
}

TEST(ProcessCollectorTest, ReadsThisProcess) {
  const std::string text = CollectText(std::make_shared<ProcessCollector>());
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_resident_memory_bytes", "process_start_time_seconds"}) {
    EXPECT_NE(testing::SampleValue(text, name), "") << name;
  }
  const double start = std::stod(testing::SampleValue(text, "process_start_time_seconds"));
  // An hour leaves room for a long test run, yet a start time counted from boot instead of from
  // the epoch would be far outside it.
  EXPECT_NEAR(start, static_cast<double>(time(nullptr)), 3600);
}

TEST(RuntimeCollectorTest, ReportsVersionsThreadsTasksAndAllocator) {
  const std::string before = CollectText(std::make_shared<RuntimeCollector>());
  std::string after;
  {
    RuntimeObserver observer;
    const mcp::transport::ObservedTask one(observer, RuntimeObserver::Task::kHttpConnection);
    const mcp::transport::ObservedTask two(observer, RuntimeObserver::Task::kListener);
    // Collected inside the block, while both observed tasks are alive. The count is compared with
    // the one taken before, so tasks from elsewhere in the process do not matter.
    after = CollectText(std::make_shared<RuntimeCollector>());
  }
  EXPECT_EQ(std::stoi(testing::SampleValue(after, "cxx_tasks")),
            std::stoi(testing::SampleValue(before, "cxx_tasks")) + 2);
  EXPECT_GE(std::stoi(testing::SampleValue(after, "cxx_threads")), 1);
  EXPECT_EQ(testing::SampleValue(after, "cxx_info{version=\"" + RuntimeVersion() + "\"}"), "1");
#if defined(__clang__)
  EXPECT_NE(RuntimeVersion().find(__clang_version__), std::string::npos);
#else
  EXPECT_NE(RuntimeVersion().find(__VERSION__), std::string::npos);
#endif
  // The compiler's version is fixed when the tests are built, but this one is asked of the C
  // library in use at run time.
  EXPECT_NE(RuntimeVersion().find(gnu_get_libc_version()), std::string::npos);
  for (const char* series :
       {"cxx_malloc_heap_bytes", "cxx_malloc_mmap_bytes", "cxx_malloc_allocated_bytes",
        "cxx_malloc_free_bytes", "cxx_context_switches_total{kind=\"involuntary\"}",
        "cxx_context_switches_total{kind=\"voluntary\"}"}) {
    EXPECT_NE(testing::SampleValue(after, series), "") << series;
  }
}

TEST(RuntimeCollectorTest, SummarizesSchedulingDelays) {
  const std::string empty = CollectText(std::make_shared<RuntimeCollector>());
  // With no observations a quantile has no value and shows as NaN, while the count is a plain 0.
  EXPECT_EQ(testing::SampleValue(empty, "cxx_scheduling_delay_seconds{quantile=\"0.5\"}"), "NaN");
  EXPECT_EQ(testing::SampleValue(empty, "cxx_scheduling_delay_seconds_count"), "0");

  // The delays come out of order, so they must be sorted for the quantiles. Five values put each
  // quantile right on one of them: 0.25 times 4 is 1, which is the second smallest, 0.002.
  for (const double delay : {0.004, 0.001, 0.003, 0.002, 0.005}) ObserveSchedulingDelay(delay);
  const std::string text = CollectText(std::make_shared<RuntimeCollector>());
  const std::map<std::string, std::string> expected = {
      {"cxx_scheduling_delay_seconds{quantile=\"0\"}", "0.001"},
      {"cxx_scheduling_delay_seconds{quantile=\"0.25\"}", "0.002"},
      {"cxx_scheduling_delay_seconds{quantile=\"0.5\"}", "0.003"},
      {"cxx_scheduling_delay_seconds{quantile=\"0.75\"}", "0.004"},
      {"cxx_scheduling_delay_seconds{quantile=\"1\"}", "0.005"},
      {"cxx_scheduling_delay_seconds_sum", "0.015"},
      {"cxx_scheduling_delay_seconds_count", "5"},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(testing::SampleValue(text, series), value) << series;
  }
}

// Each thread records its delays apart; a gathering must still count every
// observation of every thread, and take its quantiles over all of them.
TEST(RuntimeCollectorTest, SchedulingDelaysOfEveryThreadCount) {
  // Earlier tests may have left delays behind, so the figures are taken before and after, and only
  // their differences are checked.
  auto count_and_sum = [] {
    const std::string text = CollectText(std::make_shared<RuntimeCollector>());
    return std::pair(std::stod(testing::SampleValue(text, "cxx_scheduling_delay_seconds_count")),
                     std::stod(testing::SampleValue(text, "cxx_scheduling_delay_seconds_sum")));
  };
  const auto [count_before, sum_before] = count_and_sum();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The number is captured by value, since the loop changes it while the thread may still be
    // running.
    threads.emplace_back([t] {
      for (int i = 0; i < 1500; ++i) ObserveSchedulingDelay(0.25);
      // A single large delay in one thread alone: the top quantile can only be 64 if that thread's
      // record is read too.
      if (t == 3) ObserveSchedulingDelay(64);
    });
  }
  // All threads must be done before gathering, or observations could be missing from the count.
  for (std::thread& thread : threads) thread.join();

  const auto [count_after, sum_after] = count_and_sum();
  // Four threads with 1500 delays each, and the single large one, make 6001. Their sum is 6000
  // times 0.25 plus 64, which is 1564; it is compared with a tolerance because earlier fractions
  // in the sum may round.
  EXPECT_EQ(count_after - count_before, 6001);
  EXPECT_NEAR(sum_after - sum_before, 1564, 1e-6);
  const std::string text = CollectText(std::make_shared<RuntimeCollector>());
  EXPECT_EQ(testing::SampleValue(text, "cxx_scheduling_delay_seconds{quantile=\"1\"}"), "64");
  // The few delays of other sizes cannot move the median away from the 6000 equal ones.
  EXPECT_EQ(testing::SampleValue(text, "cxx_scheduling_delay_seconds{quantile=\"0.5\"}"), "0.25");
}

TEST(DefaultRegistryTest, HoldsTheProcessAndRuntimeCollectors) {
  const std::string text = GatherText(DefaultRegistry());
  // One family stands for each collector. The newlines on both sides make the match a whole line.
  EXPECT_NE(text.find("\n# TYPE process_open_fds gauge\n"), std::string::npos);
  EXPECT_NE(text.find("\n# TYPE cxx_info gauge\n"), std::string::npos);
}

}  // namespace
}  // namespace quillmar::metrics
