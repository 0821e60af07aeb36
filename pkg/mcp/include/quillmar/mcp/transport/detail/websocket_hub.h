// What the WebSocket connections of one listener share: the server that
// answers their messages, the bound on a message, the deadlines of their
// writes and pings, the observer of their tasks, the memory budget, and the
// set of open connections that a broadcast reaches.
#ifndef QUILLMAR_MCP_TRANSPORT_DETAIL_WEBSOCKET_HUB_H_
#define QUILLMAR_MCP_TRANSPORT_DETAIL_WEBSOCKET_HUB_H_

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/connection_limits.h"
#include "quillmar/mcp/transport/memory_budget.h"
#include "quillmar/mcp/transport/observer.h"

namespace mcp {

class WebSocketConnection;

class WebSocketHub {
 public:
  // `server` and `observer` must outlive the hub and every connection in it.
  WebSocketHub(Server& server, std::size_t max_message_bytes,
               transport::TransportObserver& observer = transport::NoObserver(),
               transport::MemoryBudget* budget = nullptr, bool access_log = false,
               const transport::ConnectionLimits& limits = {});
  WebSocketHub(const WebSocketHub&) = delete;
  WebSocketHub& operator=(const WebSocketHub&) = delete;

  Server& server() const { return server_; }
  std::size_t max_message_bytes() const { return max_message_bytes_; }
  transport::TransportObserver& observer() const { return observer_; }
  // What messages being assembled are held against; null: no bound.
  transport::MemoryBudget* budget() const { return budget_; }
  // Whether each message gets an access line.
  bool access_log() const { return access_log_; }
  // The reply deadline (body_timeout) and the ping interval and pong wait.
  const transport::ConnectionLimits& limits() const { return limits_; }
  // An empty ping, one frame shared by every connection that sends it.
  const std::shared_ptr<const std::string>& ping_frame() const { return ping_frame_; }

  // Sends `json` as one text message to every open connection, queued behind
  // whatever each one is writing, so it never splits a reply. The core
  // dialect's broadcast; the standard one goes through the sessions.
  void Broadcast(std::string_view json);

  // Ends every open connection with close code 1001 once the reply it is
  // writing, if any, is out, and every connection that opens from now on
  // as soon as it joins.
  void GoAway();

  // The number of open connections.
  std::size_t size() const;

 private:
  friend class WebSocketConnection;

  // A copy of the open connections, taken under the lock.
  std::vector<std::shared_ptr<WebSocketConnection>> Connections() const;
  // Whether the hub is going away, in which case the connection must too.
  bool Join(std::shared_ptr<WebSocketConnection> connection);
  void Leave(const std::shared_ptr<WebSocketConnection>& connection);

  Server& server_;
  const std::size_t max_message_bytes_;
  transport::TransportObserver& observer_;
  transport::MemoryBudget* const budget_;
  const bool access_log_;
  const transport::ConnectionLimits limits_;
  const std::shared_ptr<const std::string> ping_frame_;

  // Guarded by connMu alone, held only for one insertion, removal or copy:
  // never together with the server's registry lock, never during input or
  // output.
  std::unordered_set<std::shared_ptr<WebSocketConnection>> connections_;
  bool going_away_ = false;
  mutable std::shared_mutex connMu;
};

}  // namespace mcp

#endif  // QUILLMAR_MCP_TRANSPORT_DETAIL_WEBSOCKET_HUB_H_
