// Access lines: one per HTTP request and one per WebSocket message, written
// only where the transport options ask for them (the debug level). Nothing
// here runs otherwise: the listener wraps its handler only when asked, and a
// WebSocket connection tests one flag per message.
#ifndef MCP_TRANSPORT_ACCESS_LOG_H_
#define MCP_TRANSPORT_ACCESS_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/mcp/server/log.h"
#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/exchange.h"

namespace mcp::transport {

// `handler`, with the access line of each request it answers written once the
// reply is out (for a WebSocket upgrade, once the handshake reply is).
RequestHandler WithAccessLog(RequestHandler handler);

// `server.Answer`, with the access line of the message written once the reply
// is ready.
std::optional<std::string> AnswerAndLogAccess(Server& server, const RequestContext& ctx,
                                              std::string_view message);

// The JSON-RPC method a message names, or nothing when it is not a JSON
// object with a string "method" (read as the server reads it).
std::optional<std::string> RpcMethodOf(std::string_view message);

// What `reply` says of the request it answers; an error's code goes to
// `error_code` when it has one.
MessageAccess::Outcome ReplyOutcome(const std::optional<std::string>& reply,
                                    std::optional<std::int64_t>& error_code);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_ACCESS_LOG_H_
