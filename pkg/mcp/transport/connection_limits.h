// The bounds a listener keeps its clients within: how long each wait on a
// peer may take, how many connections may be open, and how many bytes of
// unfinished requests all of them together may make the server hold.
#ifndef MCP_TRANSPORT_CONNECTION_LIMITS_H_
#define MCP_TRANSPORT_CONNECTION_LIMITS_H_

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
};

// How long a closing connection reads what the client still sends, so that
// the kernel does not answer it with a reset that could destroy the reply.
inline constexpr std::chrono::seconds kDrainTimeLimit{5};

// During an orderly stop, how long an idle connection must have been quiet
// (since its last reply, or since it was opened) before it is closed: its
// client may be writing a request on it, with no way to know it would not be
// answered, only until a moment after its last reply or its connect.
inline constexpr std::chrono::seconds kQuietBeforeStopClose{1};

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_CONNECTION_LIMITS_H_
