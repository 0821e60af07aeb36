// The bounds a listener keeps its clients within: how long each wait on a
// peer may take, how many connections may be open, and how many bytes of
// unfinished requests all of them together may make the server hold.
#ifndef QUILLMAR_MCP_TRANSPORT_CONNECTION_LIMITS_H_
#define QUILLMAR_MCP_TRANSPORT_CONNECTION_LIMITS_H_

#include <chrono>
#include <cstddef>

namespace mcp::transport {

struct ConnectionLimits {
  // A zero duration or count means no bound.
  //
  // The whole request head, from its first byte.
  std::chrono::seconds header_timeout{30};
  // The whole request body, and the whole reply.
  std::chrono::seconds body_timeout{60};
  // A keep-alive connection waiting for its next request (the first one
  // included).
  std::chrono::seconds idle_timeout{120};
  // Open connections, upgraded ones included.
  std::size_t max_connections = 10000;
  // Open connections from one peer address.
  std::size_t max_connections_per_address = 0;
  // A WebSocket that sent no frame for this long is pinged, and cut when no
  // frame follows within the pong timeout.
  std::chrono::seconds ws_ping_interval{60};
  std::chrono::seconds ws_pong_timeout{30};
};

// Past the cap, when no connection is idle, this many more are let in for the
// health check alone, each with its whole request due within
// kReserveTimeLimit: a liveness probe still gets its answer while every
// other connection is busy.
inline constexpr std::size_t kHealthReserve = 16;
inline constexpr std::chrono::seconds kReserveTimeLimit{5};

// Bytes of replies a WebSocket connection may have queued behind the frame
// it is writing; past it the peer is cut off rather than the server's
// memory growing with it.
inline constexpr std::size_t kMaxQueuedReplyBytes = std::size_t{16} << 20;

// Standard-dialect requests of one session that may be answered at once:
// its connection or stream keeps reading while they run, so that a
// cancellation or a client's response can arrive, and past this many stops
// reading until one is answered.
inline constexpr std::size_t kMaxRequestsInFlight = 64;

// How long a closing connection reads what the client still sends, so that
// the kernel does not answer it with a reset that could destroy the reply.
inline constexpr std::chrono::seconds kDrainTimeLimit{5};

// During an orderly stop, how long an idle connection must have been quiet
// (since its last reply, or since it was opened) before it is closed: its
// client may be writing a request on it, with no way to know it would not be
// answered, only until a moment after its last reply or its connect.
inline constexpr std::chrono::seconds kQuietBeforeStopClose{1};

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_CONNECTION_LIMITS_H_
