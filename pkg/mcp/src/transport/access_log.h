// Access lines: one per HTTP request and one per WebSocket message, written
// only where the transport options ask for them (the debug level). Nothing
// here runs otherwise: the listener wraps its handler only when asked, and a
// WebSocket connection tests one flag per message.
#ifndef MCP_TRANSPORT_ACCESS_LOG_H_
#define MCP_TRANSPORT_ACCESS_LOG_H_

#include <chrono>

#include "quillmar/mcp/server/log.h"
#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/exchange.h"

namespace mcp::transport {

// `handler`, with the access line of each request it answers written once the
// reply is out (for a WebSocket upgrade, once the handshake reply is).
RequestHandler WithAccessLog(RequestHandler handler);

// The access line of a message the server answered with `answered`, which
// says what the message was, `took` after it was read.
MessageAccess AccessOf(const mcp::Answered& answered, const RequestContext& ctx,
                       std::chrono::nanoseconds took);
void LogMessageAccess(const mcp::Answered& answered, const RequestContext& ctx,
                      std::chrono::nanoseconds took);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_ACCESS_LOG_H_
