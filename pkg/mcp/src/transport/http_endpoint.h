// "/mcp": JSON-RPC over HTTP POST, one message per body, answered with the
// reply `Server::Answer` gives. In the core dialect a connection's requests
// share one session. In the standard dialect a POST is answered with JSON
// when its handlers send nothing first, else with an event stream that
// carries what they send and then the reply; a client that initializes is
// issued a session (see http_sessions.h) unless the options keep every POST
// a session of its own.
#ifndef MCP_TRANSPORT_HTTP_ENDPOINT_H_
#define MCP_TRANSPORT_HTTP_ENDPOINT_H_

#include <vector>

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/exchange.h"
#include "quillmar/mcp/transport/memory_budget.h"
#include "quillmar/mcp/transport/routing.h"
#include "quillmar/mcp/transport/transport_options.h"
#include "transport/boost_names.h"
#include "transport/http_sessions.h"

namespace mcp::transport {

asio::awaitable<void> handleHTTP(Server& server, const TransportOptions& options,
                                 HttpSessionTable& sessions, Exchange& exchange);

// Answers a request whose body could not be read whole (413, 400, 408 or
// 503); false, answering nothing, when it was.
bool RefusedBody(BodyRead read, Response& response);

// The routes of JSON-RPC over HTTP, sharing one table of sessions: "/mcp",
// and in the standard dialect the older HTTP+SSE transport's two paths
// (legacy_sse_endpoint.h). `options` and `budget` outlive the routes.
std::vector<Route> HttpRoutes(Server& server, const TransportOptions& options,
                              MemoryBudget& budget);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_HTTP_ENDPOINT_H_
