// The WebSocket upgrade settings a `Server` carries. Kept free of Asio and
// Beast so that every user of the server header does not pay for them.
#ifndef MCP_TRANSPORT_WEBSOCKET_UPGRADER_H_
#define MCP_TRANSPORT_WEBSOCKET_UPGRADER_H_

#include <cstddef>
#include <string_view>

namespace mcp {

// The same-origin rule: accepts when the host (with its port, if any) of the
// URL `origin` equals `host`, ASCII letter case aside. An origin that does not
// parse as a URL, "null" included, is refused.
bool IsSameOrigin(std::string_view origin, std::string_view host);

// Incoming messages above this many bytes (all fragments together) end the
// connection unless the server is configured otherwise.
inline constexpr std::size_t kDefaultMaxMessageBytes = std::size_t{16} << 20;

struct WebSocketUpgrader {
  // Decides on requests that carry an "Origin" header, given its first value
  // and the request's Host; requests without one are always accepted.
  bool (*check_origin)(std::string_view origin, std::string_view host) = &IsSameOrigin;
};

}  // namespace mcp

#endif  // MCP_TRANSPORT_WEBSOCKET_UPGRADER_H_
