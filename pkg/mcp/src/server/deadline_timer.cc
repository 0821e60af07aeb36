/*
 * Runs callbacks in order of time on one thread, which sleeps until the first entry of `due` comes
 * up or a change wakes it.
 */
#include "server/deadline_timer.h"

namespace mcp::detail {

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->due.clear();
  }
  state_->wake.notify_all();
  if (!thread_.joinable()) return;
  // The last owner may let go from a callback, on the timer's own thread.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

DeadlineTimer::Key DeadlineTimer::At(Clock::time_point when, std::function<void()> fire) {
  Key key;
  {
    std::lock_guard lock(state_->mu);
    // The sequence number keeps callbacks with equal times apart and in the order added.
    key = {when, state_->next_sequence++};
    state_->due.emplace(key, std::move(fire));
    // Captures the shared state and not `this`, which may be gone while the thread still runs.
    if (!thread_.joinable()) thread_ = std::thread([state = state_] { Run(state); });
  }
  state_->wake.notify_one();
  return key;
}

void DeadlineTimer::Cancel(const Key& key) {
  std::lock_guard lock(state_->mu);
  state_->due.erase(key);
}

void DeadlineTimer::Run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  while (!state->stopping) {
    if (state->due.empty()) {
      state->wake.wait(lock);
      continue;
    }
    const Clock::time_point next = state->due.begin()->first.first;
    if (Clock::now() < next) {
      // Loops to look again, as an earlier callback or the stop may have ended the wait.
      state->wake.wait_until(lock, next);
      continue;
    }
    std::function<void()> fire = std::move(state->due.begin()->second);
    state->due.erase(state->due.begin());
    lock.unlock();
    fire();
    lock.lock();
  }
}

}  // namespace mcp::detail
