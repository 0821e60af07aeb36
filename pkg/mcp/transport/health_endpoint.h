// "/health": the server's name, version and catalogue counts, for any method.
#ifndef MCP_TRANSPORT_HEALTH_ENDPOINT_H_
#define MCP_TRANSPORT_HEALTH_ENDPOINT_H_

#include "pkg/mcp/server/server.h"
#include "pkg/mcp/transport/exchange.h"

namespace mcp::transport {

void handleHealth(const Server& server, Exchange& exchange);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_HEALTH_ENDPOINT_H_
