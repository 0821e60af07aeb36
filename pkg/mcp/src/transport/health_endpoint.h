// "/health": the server's name, version and catalogue counts, for any method.
// While the server drains for an orderly stop, the same report says
// "draining" instead of "healthy" and comes with 503, so that a balancer
// sends the next requests elsewhere.
#ifndef MCP_TRANSPORT_HEALTH_ENDPOINT_H_
#define MCP_TRANSPORT_HEALTH_ENDPOINT_H_

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/exchange.h"

namespace mcp::transport {

void handleHealth(const Server& server, Exchange& exchange, bool draining);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_HEALTH_ENDPOINT_H_
