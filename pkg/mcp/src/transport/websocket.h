// The WebSocket endpoint: JSON-RPC over a connection taken over from the HTTP
// server after an accepted upgrade, one session for its whole life. Every
// data message, text or binary, is one JSON-RPC message for `Server::Answer`;
// every reply, and whatever the session sends, goes back as one text message.
//
// The WebSocket endpoint uses it like this:
//
//   auto decision = mcp::CheckWebSocketUpgrade(request, options.upgrader);
//   if (auto* refusal = std::get_if<mcp::WebSocketRefusal>(&decision)) {
//     ... answer and log the refusal (see websocket_handshake.h) ...
//     co_return;
//   }
//   co_await mcp::ServeWebSocket(hub, std::move(socket), std::move(bytes_read_past_head),
//                                std::get<mcp::WebSocketAcceptance>(std::move(decision)),
//                                std::move(context));
#ifndef MCP_TRANSPORT_WEBSOCKET_H_
#define MCP_TRANSPORT_WEBSOCKET_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/detail/connection_registry.h"
#include "quillmar/mcp/transport/detail/websocket_handshake.h"
#include "quillmar/mcp/transport/detail/websocket_hub.h"

namespace mcp {

// Completes an accepted upgrade on `socket`, then hands the connection to a
// task of its own, which serves it until the peer closes it, the transport
// fails or a reply cannot be written, and then closes the socket. Returns once
// the handshake is over, so that the caller's task, and whatever it holds for
// the HTTP exchange, ends while the connection stays open. `entry`, when
// given, keeps the connection counted in its listener's registry while it is
// open. `already_read` holds the bytes the HTTP
// layer read past the request head: a client that sent any before the 101 reply is refused and its
// connection closed. Incoming messages over the hub's `max_message_bytes()` end the connection with
// close code 1009.
//
// The connection runs on the socket's executor, which must run its work one
// step at a time: a strand, or an io_context that one thread runs (the HTTP
// listener hands out sockets of the one or the other kind). The hub's
// `Broadcast` may then write to it from any thread. Never fails or throws;
// every outcome is logged as the endpoint prescribes. True once the handshake
// reply is out and the connection served.
boost::asio::awaitable<bool> ServeWebSocket(
    WebSocketHub& hub, boost::asio::ip::tcp::socket socket, std::string already_read,
    WebSocketAcceptance acceptance, RequestContext ctx,
    std::unique_ptr<transport::ConnectionEntry> entry = nullptr);

}  // namespace mcp

#endif  // MCP_TRANSPORT_WEBSOCKET_H_
