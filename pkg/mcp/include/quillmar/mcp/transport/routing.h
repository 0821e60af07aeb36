// The router of exact paths with a catch-all, and the path cleaning and
// answers it gives before it picks a route. Every listener of the process
// routes through `RoutePath`, so all of them clean and redirect alike.
//
//   mcp::transport::Router router({{"/metrics", scrape}}, not_found);
//   mcp::transport::HttpListener listener(loop, std::cref(router));
#ifndef QUILLMAR_MCP_TRANSPORT_ROUTING_H_
#define QUILLMAR_MCP_TRANSPORT_ROUTING_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/mcp/transport/exchange.h"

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

// One exact path and the handler that answers it.
struct Route {
  std::string path;
  RequestHandler handler;
};

// Hands each request to the route whose path equals its cleaned path, or to
// the catch-all when none does; a request that `RoutePath` answered goes to
// neither.
class Router {
 public:
  Router(std::vector<Route> routes, RequestHandler catch_all);

  // Adds `route`, replacing a route with the same path.
  void Add(Route route);

  // Not a coroutine itself: the route's own task is handed back as it is,
  // so a request pays for one coroutine frame fewer.
  boost::asio::awaitable<void> operator()(Exchange& exchange) const;

 private:
  std::vector<Route> routes_;
  RequestHandler catch_all_;
};

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_ROUTING_H_
