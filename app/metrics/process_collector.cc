/*
 * Turns a process's /proc files into metric families. Collect runs three independent steps that
 * read their files anew on each call and append to the same vector. A figure that cannot be read
 * is left out without affecting the others, so Collect itself reports success whatever was found.
 */
#include "app/metrics/process_collector.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "app/metrics/proc_reader.h"

namespace quillmar::metrics {
namespace {

using io::prometheus::client::COUNTER;

// /proc reports times in USER_HZ, which Linux fixes at 100 for user space
// whatever the kernel's own tick rate.
constexpr double kTicksPerSecond = 100;

// Indexes into the fields after the command name (proc(5) number minus 3).
constexpr std::size_t kUserTicks = 11;
constexpr std::size_t kSystemTicks = 12;
// For example, the start time is field 22 in proc(5), hence index 19.
constexpr std::size_t kStartTicks = 19;
constexpr std::size_t kVirtualBytes = 20;
constexpr std::size_t kResidentPages = 21;

// The soft limit from a /proc/<pid>/limits line such as
// "Max open files            1024                 524288               files".
std::optional<double> SoftLimit(std::string_view limits, std::string_view name) {
  const auto line_start = limits.find(name);
  if (line_start == std::string_view::npos) return std::nullopt;
  std::string_view rest = limits.substr(line_start + name.size());
  // With nothing but spaces left, the search returns npos; taking the smaller of that and the size
  // keeps remove_prefix within the view.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  const std::string_view soft = rest.substr(0, rest.find_first_of(" \n"));
  // As a double, this maximum rounds to 2^64, about 1.8e19.
  if (soft == "unlimited") return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  return ParseCount(soft);
}

}  // namespace

// The root is given without a trailing slash, since paths are appended as "/self/stat": "/proc"
// leads to "/proc/self/stat".
ProcessCollector::ProcessCollector(std::string proc_root) : proc_root_(std::move(proc_root)) {}

mcp::Result<void> ProcessCollector::Collect(std::vector<Family>& out) const {
  CollectStat(out);
  CollectOpenFds(out);
  CollectLimits(out);
  return {};
}

void ProcessCollector::CollectStat(std::vector<Family>& out) const {
  const auto stat = ReadSmallFile(proc_root_ + "/self/stat");
  if (!stat) return;
  const auto fields = StatFields(*stat);
  // kResidentPages is the highest index used, so this one check, for at least 22 fields, covers
  // each lookup below.
  if (fields.size() <= kResidentPages) return;
  const auto field = [&](std::size_t index) { return ParseCount(fields[index]); };

  // Both figures are needed, since a sum missing one would understate the total. User 250 and
  // system 50 ticks give 3 seconds.
  if (const auto user = field(kUserTicks), system = field(kSystemTicks); user && system) {
    out.push_back(MakeFamily("process_cpu_seconds_total",
                             "Total user and system CPU time spent in seconds.", COUNTER));
    AddSample(out.back(), (*user + *system) / kTicksPerSecond);
  }
  if (const auto bytes = field(kVirtualBytes)) {
    AddGauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", *bytes);
  }
  if (const auto pages = field(kResidentPages)) {
    // The kernel counts resident memory in pages: 1000 pages of 4096 bytes are 4096000 bytes.
    AddGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
             *pages * static_cast<double>(sysconf(_SC_PAGESIZE)));
  }
  // The start time is counted in ticks since boot, so the boot time from the system-wide stat file
  // is added. A boot time of 1700000000 and 5000 ticks give 1700000050.
  const auto boot_time = ReadKeyedCount(proc_root_ + "/stat", "btime ");
  if (const auto start = field(kStartTicks); start && boot_time) {
    AddGauge(out, "process_start_time_seconds",
             "Start time of the process since unix epoch in seconds.",
             *boot_time + *start / kTicksPerSecond);
  }
}

void ProcessCollector::CollectOpenFds(std::vector<Family>& out) const {
  std::error_code error;
  std::filesystem::directory_iterator entries(proc_root_ + "/self/fd", error);
  if (error) return;
  double count = 0;
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // done. The check after it tells the two apart and drops a partial count.
  for (const auto end = std::filesystem::directory_iterator(); entries != end;
       entries.increment(error)) {
    ++count;
  }
  if (error) return;
  AddGauge(out, "process_open_fds", "Number of open file descriptors.", count);
}

void ProcessCollector::CollectLimits(std::vector<Family>& out) const {
  const auto limits = ReadSmallFile(proc_root_ + "/self/limits");
  if (!limits) return;
  // The two limits are looked up separately, so either can be reported without the other.
  if (const auto files = SoftLimit(*limits, "Max open files")) {
    AddGauge(out, "process_max_fds", "Maximum number of open file descriptors.", *files);
  }
  if (const auto address_space = SoftLimit(*limits, "Max address space")) {
    AddGauge(out, "process_virtual_memory_max_bytes",
             "Maximum amount of virtual memory available in bytes.", *address_space);
  }
}

}  // namespace quillmar::metrics
