// Protection against DNS rebinding for the standard dialect: a web page whose
// host name was pointed at this machine sends its own name as Host and
// Origin, so a request naming any host but a loopback one, or one the
// operator allowed, is refused.
//
//   if (!mcp::transport::IsAllowedHost(exchange.request(), options.allowed_hosts)) ... 403
#ifndef MCP_TRANSPORT_HOST_CHECK_H_
#define MCP_TRANSPORT_HOST_CHECK_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/mcp/transport/exchange.h"

namespace mcp::transport {

// `host` without its port: "localhost:3001" is "localhost", "[::1]:3001" is
// "[::1]".
std::string_view HostName(std::string_view host);

// Whether the request's Host and Origin (each when present) name localhost,
// 127.0.0.1, [::1] or one of `allowed` (compared without letter case and
// port; "*" allows every host).
bool IsAllowedHost(const RequestHead& request, const std::vector<std::string>& allowed);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_HOST_CHECK_H_
