// What the protocol listener needs beyond the server it answers for: the
// bearer secret, the bound on a message, the origin policy of WebSocket
// upgrades, the hosts the standard dialect accepts, and the limits it keeps
// its clients within.
#ifndef QUILLMAR_MCP_TRANSPORT_TRANSPORT_OPTIONS_H_
#define QUILLMAR_MCP_TRANSPORT_TRANSPORT_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "quillmar/mcp/transport/connection_limits.h"
#include "quillmar/mcp/transport/detail/websocket_handshake.h"

namespace mcp {

// Incoming messages above this many bytes (all WebSocket fragments together)
// are refused unless the transport is configured otherwise.
inline constexpr std::size_t kDefaultMaxMessageBytes = std::size_t{16} << 20;

// What unfinished requests and WebSocket messages may hold together, unless
// configured otherwise.
inline constexpr std::size_t kDefaultMaxBufferedBytes = std::size_t{256} << 20;

// The standard dialect's HTTP sessions, unless configured otherwise: how
// many may live at once, and how long one may go unused before it expires.
inline constexpr std::size_t kDefaultMaxSessions = 10000;
inline constexpr std::chrono::seconds kDefaultSessionIdleTimeout{600};

struct TransportOptions {
  // When not empty, a JSON-RPC POST and a WebSocket upgrade must carry
  // "Authorization: Bearer <auth_secret>".
  std::string auth_secret;
  // The largest message a client may send, in bytes.
  std::size_t max_message_bytes = kDefaultMaxMessageBytes;
  WebSocketUpgrader upgrader;
  // In the standard dialect, the host names besides the loopback ones that a
  // request's Host and Origin may name ("*": any); see host_check.h.
  std::vector<std::string> allowed_hosts;
  transport::ConnectionLimits limits;
  // The memory budget of unfinished requests and messages; 0: none.
  std::size_t max_buffered_bytes = kDefaultMaxBufferedBytes;
  // One access line per HTTP request and per WebSocket message.
  bool access_log = false;
  // In the standard dialect, a client that initializes over HTTP is issued
  // a session (Mcp-Session-Id, a GET stream, DELETE); off, every POST is a
  // session of its own, for replicas behind a balancer without affinity.
  bool http_sessions = true;
  std::size_t max_sessions = kDefaultMaxSessions;
  std::chrono::seconds session_idle_timeout = kDefaultSessionIdleTimeout;
  // Begins every session id this process issues, so that a proxy in front
  // of several can send each request of a session to the one that issued
  // it; kept only when it is visible ASCII.
  std::string session_id_prefix;
};

}  // namespace mcp

#endif  // QUILLMAR_MCP_TRANSPORT_TRANSPORT_OPTIONS_H_
