// "/mcp": JSON-RPC over HTTP POST, one message per body, answered with the
// reply `Server::Answer` gives; in the standard dialect each request is a
// session of its own, in the core dialect a connection's requests share one.
#ifndef MCP_TRANSPORT_HTTP_ENDPOINT_H_
#define MCP_TRANSPORT_HTTP_ENDPOINT_H_

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/exchange.h"
#include "quillmar/mcp/transport/transport_options.h"
#include "transport/boost_names.h"

namespace mcp::transport {

asio::awaitable<void> handleHTTP(Server& server, const TransportOptions& options,
                                 Exchange& exchange);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_HTTP_ENDPOINT_H_
