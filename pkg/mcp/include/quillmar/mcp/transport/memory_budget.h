// A bound on the memory that clients make the server hold for them: the bytes
// of unfinished request heads and bodies, of WebSocket messages being
// assembled, of replies not yet written and of batch replies being built,
// together. Whoever would pass it refuses the client instead.
//
//   mcp::transport::MemoryBudget budget(256 << 20);
//   mcp::transport::BudgetHold hold(&budget);
//   if (!GrowHeld(hold, text, incoming, bound)) ... refuse: 503 or close 1013 ...
#ifndef QUILLMAR_MCP_TRANSPORT_MEMORY_BUDGET_H_
#define QUILLMAR_MCP_TRANSPORT_MEMORY_BUDGET_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "quillmar/mcp/server/server.h"

namespace mcp::transport {

// Also what the server builds a batch's reply in (ReplyMemory).
class MemoryBudget final : public ReplyMemory {
 public:
  // No bound when `limit` is 0.
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Called, on the thread that gave bytes back, once what the budget holds
  // has fallen after a burst of at least `kBurstBytes`: when it is empty
  // again, or at most once per `kTrimInterval` when it has fallen below a
  // quarter of its peak while clients keep holding the rest. The moment to
  // hand freed memory back to the system.
  static constexpr std::size_t kBurstBytes = std::size_t{16} << 20;
  static constexpr std::chrono::seconds kTrimInterval{1};
  void OnDrainedAfterBurst(std::function<void()> drained) { drained_ = std::move(drained); }

  // Takes `bytes` more, or nothing and false when that would pass the limit.
  bool Take(std::size_t bytes) override;
  void Give(std::size_t bytes) override;

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  bool FellFarBelowPeak(std::size_t held, std::size_t peak);

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  // The most held since the budget was last empty.
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::chrono::steady_clock::rep> last_trim_{0};
  std::function<void()> drained_;
};

// The share of a budget that one buffer holds: resized with the buffer, given
// back whole on destruction. Without a budget every size is granted. The
// first `allowance` bytes it holds are its owner's own and not taken from
// the budget, for a fixed cost that the owner has anyway.
class BudgetHold {
 public:
  explicit BudgetHold(MemoryBudget* budget, std::size_t allowance = 0)
      : budget_(budget), allowance_(allowance) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { Resize(0); }

  // Holds `bytes` from now on; false, holding what it held, when growing to
  // it would pass the budget. Inline for the common cases of no change and of
  // a change within the allowance, which the requests of a keep-alive
  // connection meet.
  bool Resize(std::size_t bytes) {
    if (bytes == held_ || budget_ == nullptr) return true;
    if (bytes > allowance_ || held_ > allowance_) return Change(bytes);
    held_ = bytes;
    return true;
  }

  std::size_t held() const { return held_; }

 private:
  bool Change(std::size_t bytes);
  std::size_t Taken(std::size_t bytes) const { return bytes > allowance_ ? bytes - allowance_ : 0; }

  MemoryBudget* budget_;
  const std::size_t allowance_;
  std::size_t held_ = 0;
};

// Makes room in `text` for `incoming` more bytes before they are read, so
// that a buffer grows with what arrived rather than with what a peer claims.
// The capacity grows geometrically, never past `bound` (the claimed or
// allowed total), and `hold` is resized to it plus `beside` (what the same
// hold counts for other buffers) before anything is allocated. False, with
// `text` unchanged, when the budget has no room.
bool GrowHeld(BudgetHold& hold, std::string& text, std::size_t incoming, std::size_t bound,
              std::size_t beside = 0);

// A reply larger than this is held against the memory budget until it is
// written; a smaller one is at most what the socket takes at once.
inline constexpr std::size_t kUnheldReplyBytes = std::size_t{16} << 10;

// Holds `reply`, about to be written, with `hold` when it is larger than
// kUnheldReplyBytes; false when the budget has no room for it, and the reply
// must then not be sent unaccounted.
inline bool HoldReply(BudgetHold& hold, const std::string& reply) {
  return reply.size() <= kUnheldReplyBytes || hold.Resize(reply.capacity());
}

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_MEMORY_BUDGET_H_
