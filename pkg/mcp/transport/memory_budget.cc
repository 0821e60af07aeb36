/*
 * Counts bytes against a shared limit with atomics instead of a lock; a hold passes on only the
 * difference between its old and new size.
 */
#include "pkg/mcp/transport/memory_budget.h"

namespace mcp::transport {

bool MemoryBudget::Take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Compares by subtraction because held + bytes could overflow; a failed exchange reloads
    // `held`, so the limit is checked afresh.
    if (limit_ != 0 && bytes > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  if (held + bytes >= kBurstBytes) burst_.store(true, std::memory_order_relaxed);
  return true;
}

void MemoryBudget::Give(std::size_t bytes) {
  const std::size_t before = held_.fetch_sub(bytes, std::memory_order_relaxed);
  if (before == bytes && burst_.exchange(false, std::memory_order_relaxed) && drained_) {
    drained_();
  }
}

bool BudgetHold::Resize(std::size_t bytes) {
  if (budget_ == nullptr || bytes == held_) return true;
  if (bytes < held_) {
    budget_->Give(held_ - bytes);
  } else if (!budget_->Take(bytes - held_)) {
    return false;
  }
  held_ = bytes;
  return true;
}

}  // namespace mcp::transport
