// Path cleaning and the answers a router gives before it picks a route. Every
// listener of the process routes through `RoutePath`, so all of them clean
// and redirect alike.
//
//   std::optional<std::string> path = mcp::transport::RoutePath(exchange);
//   if (!path) co_return;  // answered already: redirect, 400 or 404
//   if (*path == "/metrics") ...
#ifndef MCP_TRANSPORT_ROUTING_H_
#define MCP_TRANSPORT_ROUTING_H_

#include <optional>
#include <string>
#include <string_view>

#include "pkg/mcp/transport/http_server.h"

namespace mcp::transport {

// The canonical form of a path: rooted, no repeated slashes, no "." or ".."
// segments; a trailing slash is kept. The empty path becomes "/".
std::string CleanPath(std::string_view path);

// Whether `path` is its own canonical form (CleanPath would return it as it
// is): rooted, with no empty segment but a final one and no "." or "..".
bool IsCleanPath(std::string_view path);

// `path` in escaped URL form: bytes other than letters, digits and
// -._~$&+,/:;=@ become %XX.
std::string EscapePath(std::string_view path);

// Makes `response` a permanent redirect to `location` for a request with the
// method `method`: GET and HEAD are told the type of the short HTML page that
// only GET gets; other methods get no body.
void Redirect(Response& response, std::string_view method, std::string_view location);

// The percent-decoded path that routes are matched against, or nothing when
// the request was answered here: 400 for the target "*" (closing the
// connection under HTTP/1.1), 400 for a target that is not a URL, 404
// "404 page not found" for a CONNECT without a path, and a redirect when
// cleaning changes the path. A CONNECT is routed by its path as received.
std::optional<std::string> RoutePath(Exchange& exchange);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_ROUTING_H_
