// A bound on the memory that clients make the server hold for them: the bytes
// of unfinished request heads and bodies and of WebSocket messages being
// assembled, together. Whoever would pass it refuses the client instead.
//
//   mcp::transport::MemoryBudget budget(256 << 20);
//   mcp::transport::BudgetHold hold(&budget);
//   if (!hold.Resize(buffer.capacity())) ... refuse: 503 or close 1013 ...
#ifndef MCP_TRANSPORT_MEMORY_BUDGET_H_
#define MCP_TRANSPORT_MEMORY_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <functional>

namespace mcp::transport {

class MemoryBudget {
 public:
  // No bound when `limit` is 0.
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Called, on the thread that gave the last bytes back, each time the
  // budget is empty again after holding at least `kBurstBytes`: the moment to
  // hand freed memory back to the system.
  static constexpr std::size_t kBurstBytes = std::size_t{16} << 20;
  void OnDrainedAfterBurst(std::function<void()> drained) { drained_ = std::move(drained); }

  // Takes `bytes` more, or nothing and false when that would pass the limit.
  bool Take(std::size_t bytes);
  void Give(std::size_t bytes);

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> burst_{false};
  std::function<void()> drained_;
};

// The share of a budget that one buffer holds: resized with the buffer, given
// back whole on destruction. Without a budget every size is granted.
class BudgetHold {
 public:
  explicit BudgetHold(MemoryBudget* budget) : budget_(budget) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { Resize(0); }

  // Holds `bytes` from now on; false, holding what it held, when growing to
  // it would pass the budget.
  bool Resize(std::size_t bytes);

 private:
  MemoryBudget* budget_;
  std::size_t held_ = 0;
};

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_MEMORY_BUDGET_H_
