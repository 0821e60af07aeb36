#include "quillmar/mcp/transport/memory_budget.h"

#include <algorithm>

namespace mcp::transport {

bool MemoryBudget::Take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (limit_ != 0 && bytes > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  const std::size_t now = held + bytes;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return true;
}

void MemoryBudget::Give(std::size_t bytes) {
  const std::size_t held = held_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  if (peak < kBurstBytes || !drained_) return;
  if (held != 0) {
    if (FellFarBelowPeak(held, peak)) drained_();
    return;
  }
  // Of the threads that see the budget empty, the one that resets the peak
  // trims.
  if (peak_.compare_exchange_strong(peak, 0, std::memory_order_relaxed)) drained_();
}

// Handing memory back walks the whole heap, so while clients still hold
// part of the budget it is done at most once per interval, by one thread.
bool MemoryBudget::FellFarBelowPeak(std::size_t held, std::size_t peak) {
  if (held >= peak / 4) return false;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_trim_.load(std::memory_order_relaxed);
  const auto interval = std::chrono::steady_clock::duration(kTrimInterval).count();
  return now - last >= interval &&
         last_trim_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

bool BudgetHold::Change(std::size_t bytes) {
  if (budget_ == nullptr) return true;
  const std::size_t taken = Taken(held_);
  const std::size_t wanted = Taken(bytes);
  if (wanted < taken) {
    budget_->Give(taken - wanted);
  } else if (wanted > taken && !budget_->Take(wanted - taken)) {
    return false;
  }
  held_ = bytes;
  return true;
}

bool GrowHeld(BudgetHold& hold, std::string& text, std::size_t incoming, std::size_t bound,
              std::size_t beside) {
  const std::size_t needed = std::min(bound, text.size() + incoming);
  if (needed <= text.capacity()) return hold.Resize(text.capacity() + beside);
  const std::size_t capacity = std::min(bound, std::max(needed, 2 * text.capacity()));
  if (!hold.Resize(capacity + beside)) return false;
  // Reserving on a new string allocates what is asked; growing `text` in
  // place could take twice its capacity.
  std::string grown;
  grown.reserve(capacity);
  grown.append(text);
  text.swap(grown);
  return true;
}

}  // namespace mcp::transport
