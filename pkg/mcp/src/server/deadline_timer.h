// One thread that runs callbacks when their time comes: the deadlines of the
// requests the server sends its clients, and the delay that gathers bursts of
// catalogue changes into one notification. The server layer has no event
// loop of its own, and one thread for all of these is enough: each callback
// only hands a result on.
#ifndef MCP_SERVER_DEADLINE_TIMER_H_
#define MCP_SERVER_DEADLINE_TIMER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace mcp::detail {

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  DeadlineTimer() = default;
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;
  // Callbacks still waiting are dropped.
  ~DeadlineTimer();

  // Runs `fire` on the timer's thread once `when` has come. The thread starts
  // with the first callback.
  Key At(Clock::time_point when, std::function<void()> fire);
  // Drops the callback of `key` unless it already ran.
  void Cancel(const Key& key);

 private:
  // Shared with the thread, which may outlive the timer by the callback it
  // is running when the timer goes.
  struct State {
    std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    std::uint64_t next_sequence = 0;
    std::map<Key, std::function<void()>> due;
  };
  static void Run(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace mcp::detail

#endif  // MCP_SERVER_DEADLINE_TIMER_H_
