/*
 * Hands submitted work to a fixed set of threads that share one queue guarded by `mu_`.
 */
#include "server/blocking_pool.h"

#include <utility>

namespace mcp::detail {

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool BlockingPool::Submit(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= queue_bound_) return false;
    queue_.push_back(std::move(work));
    if (threads_.empty()) {
      for (std::size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { Run(); });
    }
  }
  wake_.notify_one();
  return true;
}

void BlockingPool::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Tests the queue and not `stopping_`, so work accepted before the stop still runs.
    if (queue_.empty()) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    // Runs the work unlocked, so other threads can take or submit work meanwhile.
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace mcp::detail
