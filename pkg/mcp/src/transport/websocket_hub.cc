/*
 * Keeps the set of open WebSocket connections and passes broadcasts and the shutdown notice on to
 * them. `connMu` guards the set and the going-away flag; it is held only to change or copy them,
 * and the work is then posted to each connection's own executor.
 */
#include "quillmar/mcp/transport/detail/websocket_hub.h"

#include <boost/asio/post.hpp>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transport/boost_names.h"
#include "transport/websocket_connection.h"

namespace mcp {

WebSocketHub::WebSocketHub(Server& server, std::size_t max_message_bytes,
                           transport::TransportObserver& observer, transport::MemoryBudget* budget,
                           bool access_log, const transport::ConnectionLimits& limits)
    : server_(server),
      max_message_bytes_(max_message_bytes),
      observer_(observer),
      budget_(budget),
      access_log_(access_log),
      limits_(limits),
      ping_frame_(std::make_shared<const std::string>(ws::EncodeFrame(ws::kPing, ""))) {}

void WebSocketHub::Broadcast(std::string_view json) {
  // Encoded once and shared read-only by the queues of the connections it goes to.
  auto frame = std::make_shared<const std::string>(ws::EncodeFrame(ws::kText, json));
  for (std::shared_ptr<WebSocketConnection>& target : Connections()) {
    asio::post(target->executor(), [target, frame] { target->QueueBroadcast(frame); });
  }
}

void WebSocketHub::GoAway() {
  std::vector<std::shared_ptr<WebSocketConnection>> targets;
  {
    // Flag and copy share one lock, so a connection that joins is either among the targets or
    // learns from Join that the server is going away.
    std::unique_lock lock(connMu);
    going_away_ = true;
    targets.assign(connections_.begin(), connections_.end());
  }
  for (std::shared_ptr<WebSocketConnection>& target : targets) {
    asio::post(target->executor(), [target] { target->GoAway(); });
  }
}

std::size_t WebSocketHub::size() const {
  std::shared_lock lock(connMu);
  return connections_.size();
}

std::vector<std::shared_ptr<WebSocketConnection>> WebSocketHub::Connections() const {
  std::shared_lock lock(connMu);
  return {connections_.begin(), connections_.end()};
}

// The connection is inserted even when the result is true; the caller has to act on it, since
// GoAway has already taken its copy.
bool WebSocketHub::Join(std::shared_ptr<WebSocketConnection> connection) {
  std::unique_lock lock(connMu);
  connections_.insert(std::move(connection));
  return going_away_;
}

void WebSocketHub::Leave(const std::shared_ptr<WebSocketConnection>& connection) {
  std::unique_lock lock(connMu);
  connections_.erase(connection);
}

}  // namespace mcp
