// Protection against DNS rebinding for the standard dialect: a web page whose
// host name was pointed at this machine sends its own name as Host and
// Origin, so a request naming any host but a loopback one, or one the
// operator allowed, is refused.
//
//   if (!mcp::transport::IsAllowedHost(exchange.request(), options.allowed_hosts)) ... 403
#ifndef MCP_TRANSPORT_HOST_CHECK_H_
#define MCP_TRANSPORT_HOST_CHECK_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/mcp/transport/exchange.h"

namespace mcp::transport {

// The host of `authority` ("host" or "host:port", the port digits only)
// without its port: "localhost:3001" is "localhost", "[::1]:3001" is
// "[::1]"; nothing when it is not of that form ("[::1]evil", "a:b", "").
std::optional<std::string_view> AuthorityName(std::string_view authority);

// Whether the request names only localhost, 127.0.0.1, [::1] or one of
// `allowed` (compared without letter case and port; "*" allows every host)
// in each of its Host, its Origin and the authority of its target, when it
// has one. An HTTP/1.1 request without Host, or one with two Hosts or two
// Origins, names no single host and is refused too.
bool IsAllowedHost(const RequestHead& request, const std::vector<std::string>& allowed);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_HOST_CHECK_H_
