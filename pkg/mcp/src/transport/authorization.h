// The bearer-secret check in front of the JSON-RPC endpoints.
#ifndef MCP_TRANSPORT_AUTHORIZATION_H_
#define MCP_TRANSPORT_AUTHORIZATION_H_

#include <string_view>

#include "quillmar/mcp/transport/exchange.h"

namespace mcp::transport {

// Whether `request` carries "Authorization: Bearer <secret>"; always true
// when `secret` is empty. Compares in constant time.
bool IsAuthorized(const RequestHead& request, std::string_view secret);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_AUTHORIZATION_H_
