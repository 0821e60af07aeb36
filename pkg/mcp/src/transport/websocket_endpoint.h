// The WebSocket endpoint: the catch-all route of the protocol listener, so
// every path that no other route takes is a WebSocket upgrade attempt.
#ifndef MCP_TRANSPORT_WEBSOCKET_ENDPOINT_H_
#define MCP_TRANSPORT_WEBSOCKET_ENDPOINT_H_

#include "quillmar/mcp/transport/detail/websocket_hub.h"
#include "quillmar/mcp/transport/exchange.h"
#include "quillmar/mcp/transport/transport_options.h"
#include "transport/boost_names.h"

namespace mcp::transport {

// Gets the whole exchange: the request head, the socket, the bytes the
// connection already read past the head (`exchange.buffer()`), the request
// context, and the response with the cross-origin headers already decided.
// It either fills the response, and the connection goes on with its next
// request, or calls `exchange.TakeOver()` and keeps the socket for as long as
// it runs; the connection's task ends when it returns.
asio::awaitable<void> handleWebSocket(WebSocketHub& hub, const TransportOptions& options,
                                      Exchange& exchange);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_WEBSOCKET_ENDPOINT_H_
