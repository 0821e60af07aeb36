#include "quillmar/mcp/transport/event_loop.h"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace mcp::transport {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

EventLoop::EventLoop(int threads) : threads_(std::max(1, threads)), io_(threads_) {}

void EventLoop::Run() {
  std::vector<std::thread> pool;
  for (int i = 1; i < threads_; ++i) pool.emplace_back([this] { io_.run(); });
  io_.run();
  io_.stop();
  for (std::thread& thread : pool) thread.join();
}

}  // namespace mcp::transport
