// What the server shares with its sessions, which may outlive it by the
// handlers still running for them: the open sessions, the timer their
// deadlines run on, and the observer told when they open and close.
#ifndef MCP_SERVER_SESSION_HUB_H_
#define MCP_SERVER_SESSION_HUB_H_

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quillmar/mcp/server/server_observer.h"
#include "quillmar/mcp/server/session.h"
#include "server/deadline_timer.h"

namespace mcp::detail {

// The lists whose changes the server announces.
enum class Catalogue : int { kTools, kResources, kPrompts };

// How long the first change of a catalogue waits before it is announced, so
// that the changes of a burst go out as one notification.
inline constexpr std::chrono::milliseconds kListChangedDelay{50};

class SessionHub : public std::enable_shared_from_this<SessionHub> {
 public:
  DeadlineTimer& timer() { return timer_; }

  void Observe(ServerObserver* observer) { observer_.store(observer, std::memory_order_release); }
  ServerObserver* observer() const { return observer_.load(std::memory_order_acquire); }

  void Opened(Session& session);
  void Closed(Session& session);

  // The sessions open now that have seen "notifications/initialized".
  std::vector<std::shared_ptr<Session>> InitializedSessions() const;

  // Announces a change of `catalogue` to every initialized session
  // kListChangedDelay after the first change not yet announced; nothing
  // while no session is open.
  void ListChanged(Catalogue catalogue);

 private:
  void AnnounceListChanged(Catalogue catalogue);

  std::atomic<ServerObserver*> observer_{nullptr};
  mutable std::mutex mu_;
  std::unordered_set<Session*> open_;
  std::array<bool, 3> scheduled_{};
  // Last, so that it stops before the members its callbacks use go.
  DeadlineTimer timer_;
};

}  // namespace mcp::detail

#endif  // MCP_SERVER_SESSION_HUB_H_
