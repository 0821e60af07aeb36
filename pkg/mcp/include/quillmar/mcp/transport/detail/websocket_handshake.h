// The server side of the WebSocket opening handshake: deciding whether an
// HTTP request may be upgraded, and the exact bytes of the 101 reply.
//
//   auto decision = mcp::CheckWebSocketUpgrade(request, options.upgrader);
//   if (auto* refusal = std::get_if<mcp::WebSocketRefusal>(&decision)) {
//     // Plain error reply with refusal->status and its standard reason phrase,
//     // plus kWebSocketVersionHeaderName: "13"; then log
//     // "WebSocket upgrade error: %v" with refusal->description.
//   }
#ifndef QUILLMAR_MCP_TRANSPORT_DETAIL_WEBSOCKET_HANDSHAKE_H_
#define QUILLMAR_MCP_TRANSPORT_DETAIL_WEBSOCKET_HANDSHAKE_H_

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mcp {

// The same-origin rule: accepts when the host (with its port, if any) of the
// URL `origin` equals `host`, ASCII letter case aside. An origin that does not
// parse as a URL, "null" included, is refused.
bool IsSameOrigin(std::string_view origin, std::string_view host);

// The host (with its port, if any) of the URL `url` as written, empty for a
// URL without an authority; nothing when the text does not parse as a URL.
std::optional<std::string> UrlHost(std::string_view url);

struct WebSocketUpgrader {
  // Decides on requests that carry an "Origin" header, given its first value
  // and the request's Host; requests without one are always accepted.
  bool (*check_origin)(std::string_view origin, std::string_view host) = &IsSameOrigin;
  // The subprotocol agreed to when the client offers it; when empty, none is
  // ever agreed to and the 101 reply names none.
  std::string_view subprotocol;
};

// A refused upgrade: the HTTP status to answer with and the description to log.
struct WebSocketRefusal {
  boost::beast::http::status status;
  std::string description;
};

// An accepted upgrade: the "Sec-WebSocket-Accept" value of the 101 reply and
// the subprotocol it names (none when empty).
struct WebSocketAcceptance {
  std::string accept_key;
  std::string subprotocol;
};

using WebSocketUpgradeDecision = std::variant<WebSocketRefusal, WebSocketAcceptance>;

// Every refusal carries this header with the value "13". Set it by this name
// (not by Beast's field constant) so that its letter case goes out as is.
inline constexpr std::string_view kWebSocketVersionHeaderName = "Sec-Websocket-Version";

// Runs the upgrade checks in order; the first that fails decides.
WebSocketUpgradeDecision CheckWebSocketUpgrade(const boost::beast::http::request_header<>& request,
                                               const WebSocketUpgrader& upgrader = {});

// The "Sec-WebSocket-Accept" value for a client's "Sec-WebSocket-Key".
std::string ComputeAcceptKey(std::string_view client_key);

// The complete 101 reply: the status line, "Upgrade", "Connection",
// "Sec-WebSocket-Accept", "Sec-WebSocket-Protocol" when `subprotocol` is not
// empty, and the empty line. Nothing else.
std::string HandshakeReply(std::string_view accept_key, std::string_view subprotocol = {});

}  // namespace mcp

#endif  // QUILLMAR_MCP_TRANSPORT_DETAIL_WEBSOCKET_HANDSHAKE_H_
