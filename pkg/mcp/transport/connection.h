// The task of one HTTP connection: it reads each request head, lets the
// handler answer, writes the answer, and goes on while both sides keep the
// connection open. The requests of one connection are served in order.
#ifndef MCP_TRANSPORT_CONNECTION_H_
#define MCP_TRANSPORT_CONNECTION_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/mcp/transport/exchange.h"
#include "pkg/mcp/transport/observer.h"

namespace mcp::transport {

// Serves `socket` until the connection ends. `socket` must be in
// non-blocking mode, as the listener sets every accepted one; `handler` and
// `observer` must outlive the task.
asio::awaitable<void> ServeConnection(tcp::socket socket, const RequestHandler& handler,
                                      TransportObserver& observer);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_CONNECTION_H_
