// What the WebSocket connections of one listener share: the server that
// answers their messages, the bound on a message, the observer of their tasks,
// and the set of open connections that a broadcast reaches.
#ifndef MCP_TRANSPORT_WEBSOCKET_HUB_H_
#define MCP_TRANSPORT_WEBSOCKET_HUB_H_

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "pkg/mcp/server/server.h"
#include "pkg/mcp/transport/observer.h"

namespace mcp {

class WebSocketConnection;

class WebSocketHub {
 public:
  // `server` and `observer` must outlive the hub and every connection in it.
  WebSocketHub(Server& server, std::size_t max_message_bytes,
               transport::TransportObserver& observer = transport::NoObserver());
  WebSocketHub(const WebSocketHub&) = delete;
  WebSocketHub& operator=(const WebSocketHub&) = delete;

  Server& server() const { return server_; }
  std::size_t max_message_bytes() const { return max_message_bytes_; }
  transport::TransportObserver& observer() const { return observer_; }

  // Sends `json` as one text message to every open connection, queued behind
  // whatever each one is writing, so it never splits a reply.
  void Broadcast(std::string_view json);

  // The number of open connections.
  std::size_t size() const;

 private:
  friend class WebSocketConnection;

  void Join(std::shared_ptr<WebSocketConnection> connection);
  void Leave(const std::shared_ptr<WebSocketConnection>& connection);

  Server& server_;
  const std::size_t max_message_bytes_;
  transport::TransportObserver& observer_;

  // Guarded by connMu alone, held only for one insertion, removal or copy:
  // never together with the server's registry lock, never during input or
  // output.
  std::unordered_set<std::shared_ptr<WebSocketConnection>> connections_;
  mutable std::shared_mutex connMu;
};

}  // namespace mcp

#endif  // MCP_TRANSPORT_WEBSOCKET_HUB_H_
