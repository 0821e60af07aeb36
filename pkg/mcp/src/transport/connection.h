// The task of one HTTP connection: it reads each request head, lets the
// handler answer, writes the answer, and goes on while both sides keep the
// connection open. The requests of one connection are served in order.
#ifndef MCP_TRANSPORT_CONNECTION_H_
#define MCP_TRANSPORT_CONNECTION_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "quillmar/mcp/transport/exchange.h"
#include "quillmar/mcp/transport/observer.h"
#include "transport/boost_names.h"

namespace mcp::transport {

// Serves `socket`, entered in its listener's registry as `entry`, until the
// connection ends. `socket` must be in non-blocking mode, as the listener sets
// every accepted one; `settings` must outlive the task.
asio::awaitable<void> ServeConnection(tcp::socket socket, std::unique_ptr<ConnectionEntry> entry,
                                      const ConnectionSettings& settings);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_CONNECTION_H_
