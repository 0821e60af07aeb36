// The permissive cross-origin layer in front of the protocol router: every
// origin, the methods GET, POST, PUT, DELETE and OPTIONS, every request
// header, credentials allowed. It answers preflights itself and marks every
// other response.
#ifndef MCP_TRANSPORT_CROSS_ORIGIN_H_
#define MCP_TRANSPORT_CROSS_ORIGIN_H_

#include <string>
#include <string_view>

#include "quillmar/mcp/transport/exchange.h"

namespace mcp::transport {

// For a preflight, makes `response` the complete 204 answer and returns true:
// nothing behind the layer may see it. For any other request, adds "Vary"
// and, for an accepted method with an origin, the allow headers, and returns
// false so the request goes on.
bool ApplyCrossOrigin(const RequestHead& request, Response& response);

// `name` with its first letter and every letter after a hyphen in upper case
// and the rest in lower case; unchanged when it holds a byte that a header
// name may not.
std::string CanonicalHeaderName(std::string_view name);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_CROSS_ORIGIN_H_
