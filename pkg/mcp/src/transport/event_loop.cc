#include "quillmar/mcp/transport/event_loop.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

namespace mcp::transport {
namespace {

thread_local std::size_t current_loop = 0;

int AffinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::optional<long long> Number(std::string_view text) {
  long long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return number;
}

// Whole cores for `quota` of every `period`, rounded up: a quota of 1.5
// cores keeps two loops busy part of the time rather than one all of it.
std::optional<int> QuotaCores(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<int>(std::max(1LL, (*quota + *period - 1) / *period));
}

// cgroup v2: "cpu.max" holds "<quota> <period>", the quota "max" for none.
std::optional<int> UnifiedQuota(const std::string& directory) {
  const std::optional<std::string> text = ReadFile(directory + "/cpu.max");
  if (!text) return std::nullopt;
  std::istringstream fields(*text);
  std::string quota;
  std::string period;
  fields >> quota >> period;
  return QuotaCores(Number(quota), Number(period));
}

// cgroup v1: the quota in microseconds per period, -1 for none.
std::optional<int> LegacyQuota(const std::string& directory) {
  const std::optional<std::string> quota = ReadFile(directory + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = ReadFile(directory + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return QuotaCores(Number(*quota), Number(*period));
}

// The smallest quota on the way from the group `path` up to the hierarchy's
// root under `mount`: a parent's quota bounds its children too.
template <typename Quota>
std::optional<int> SmallestQuotaUp(const std::string& mount, std::string path, Quota quota) {
  std::optional<int> smallest;
  for (;;) {
    if (const std::optional<int> cores = quota(mount + path)) {
      smallest = std::min(smallest.value_or(*cores), *cores);
    }
    if (path.empty() || path == "/") return smallest;
    const std::size_t slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash);
  }
}

bool NamesCpuController(std::string_view controllers) {
  while (!controllers.empty()) {
    const std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

// The quota of the process's group, from its lines in /proc/self/cgroup
// ("<id>:<controllers>:<path>"); none where no group sets one.
std::optional<int> CgroupQuotaCores(const std::string& root) {
  const std::optional<std::string> groups = ReadFile(root + "/proc/self/cgroup");
  if (!groups) return std::nullopt;
  const std::string mounts = root + "/sys/fs/cgroup";
  std::optional<int> smallest;
  std::istringstream lines(*groups);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    std::optional<int> cores;
    if (controllers.empty()) {
      cores = SmallestQuotaUp(mounts, path, UnifiedQuota);
    } else if (NamesCpuController(controllers)) {
      cores = SmallestQuotaUp(mounts + "/" + controllers, path, LegacyQuota);
    }
    if (cores) smallest = std::min(smallest.value_or(*cores), *cores);
  }
  return smallest;
}

}  // namespace

int UsableCores(const std::string& root) {
  const int cores = AffinityCores();
  return std::min(cores, CgroupQuotaCores(root).value_or(cores));
}

// Out of line, as a thread's variable must be for the coroutines that ask.
[[gnu::noinline]] std::size_t CurrentLoop() { return current_loop; }

EventLoop::EventLoop(int loops) {
  for (int i = 0; i < std::max(1, loops); ++i) {
    // One thread runs each: the hint lets the loop keep its own queue.
    auto& loop = *loops_.emplace_back(std::make_unique<boost::asio::io_context>(1));
    // A timer makes the loop's reactor (an epoll, an eventfd and a timerfd)
    // now rather than with the loop's first connection, so that the
    // descriptors of every further loop are open, and can be counted against
    // the process's limit, from the start. The first loop's come with the
    // listeners, as in a process of one loop.
    if (i > 0) boost::asio::steady_timer reactor_now(loop);
  }
}

void EventLoop::Run() {
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy;
  for (const auto& loop : loops_) busy.push_back(boost::asio::make_work_guard(*loop));
  const auto run = [this](std::size_t index) {
    current_loop = index;
    loops_[index]->run();
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back(run, i);
  run(0);
  // The first loop ends only when stopped; whatever stopped it ends the rest.
  Stop();
  for (std::thread& thread : threads) thread.join();
}

void EventLoop::Stop() {
  for (const auto& loop : loops_) loop->stop();
}

}  // namespace mcp::transport
