// The HTTP+SSE transport of MCP revision 2024-11-05, for hosts and bridges
// that still pick it: GET /sse opens a session's event stream, whose first
// event ("endpoint") names where to POST its messages,
// /messages?sessionId=<id>. Each POST there gets 202 and its reply goes out
// on the stream as a "message" event; the session ends with its stream.
#ifndef MCP_TRANSPORT_LEGACY_SSE_ENDPOINT_H_
#define MCP_TRANSPORT_LEGACY_SSE_ENDPOINT_H_

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/exchange.h"
#include "quillmar/mcp/transport/transport_options.h"
#include "transport/boost_names.h"
#include "transport/http_sessions.h"

namespace mcp::transport {

inline constexpr std::string_view kLegacyStreamPath = "/sse";
inline constexpr std::string_view kLegacyMessagesPath = "/messages";

asio::awaitable<void> handleLegacyStream(const TransportOptions& options,
                                         HttpSessionTable& sessions, Exchange& exchange);
asio::awaitable<void> handleLegacyMessage(Server& server, const TransportOptions& options,
                                          HttpSessionTable& sessions, Exchange& exchange);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_LEGACY_SSE_ENDPOINT_H_
