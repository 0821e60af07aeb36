// The protocol listener's endpoints behind the cross-origin layer and the
// router: JSON-RPC over HTTP POST at "/mcp", the health report at "/health"
// and the catch-all route (catch_all.h) for every other path.
#ifndef MCP_TRANSPORT_PROTOCOL_ENDPOINTS_H_
#define MCP_TRANSPORT_PROTOCOL_ENDPOINTS_H_

#include "pkg/mcp/server/server.h"
#include "pkg/mcp/transport/http_server.h"

namespace mcp::transport {

// The whole handler of the protocol listener: cross-origin layer, router and
// the three routes.
asio::awaitable<void> ServeProtocol(Server& server, Exchange& exchange);

// "/mcp": one JSON-RPC message per POST body, answered with the reply bytes
// of `handleMessage`.
asio::awaitable<void> handleHTTP(Server& server, Exchange& exchange);

// "/health": the server's name, version and catalogue counts, any method.
void handleHealth(const Server& server, Exchange& exchange);

// Whether `request` carries "Authorization: Bearer <secret>"; always true
// when `secret` is empty. Compares in constant time.
bool IsAuthorized(const RequestHead& request, std::string_view secret);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_PROTOCOL_ENDPOINTS_H_
