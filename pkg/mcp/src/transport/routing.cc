/*
 * Turns a request's target into a decoded, clean path and hands the exchange to the handler
 * registered for exactly that path, or else to the catch-all. The router calls RoutePath first; an
 * empty result means the response already holds an error or a redirect, so no handler runs. The
 * path is decoded once and then cleaned, and one that cleaning changes is answered with a redirect
 * to its re-escaped form, query kept. CONNECT skips the cleaning and the redirect.
 */
#include "quillmar/mcp/transport/routing.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <utility>

#include "quillmar/mcp/protocol/text.h"
#include "quillmar/mcp/transport/plain_error.h"
#include "transport/boost_names.h"

namespace mcp::transport {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Takes an unsigned byte so that the shift yields an index from 0 to 15: 0xE9 becomes "%E9".
void AppendEscaped(unsigned char byte, std::string& out) {
  out.push_back('%');
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0xF]);
}

bool IsPathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Gives nothing when a "%" lacks two hex digits after it. A "+" stays a plus.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41" has
    // size 3 and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigitValue(text[i + 1]);
    const int low = HexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A query is passed on as received; only bytes that a header value must not
// carry raw are escaped.
void AppendQuery(std::string_view query, std::string& out) {
  for (char c : query) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      AppendEscaped(byte, out);
    } else {
      out.push_back(c);
    }
  }
}

struct Target {
  std::string_view path;   // still escaped
  std::string_view query;  // without the "?"
};

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q")
// request target; anything else is not a URL a request may name.
std::optional<Target> SplitTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    const std::size_t path_start = target.find_first_of("/?", scheme_end + 3);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return Target{target, {}};
  return Target{target.substr(0, question), target.substr(question + 1)};
}

// CONNECT names an authority ("host:443") unless its target is a path.
std::optional<std::string> ConnectPath(Exchange& exchange) {
  const std::string_view target = exchange.request().target();
  std::optional<std::string> path;
  if (!target.empty() && target.front() == '/')
    path = PercentDecode(target.substr(0, target.find('?')));
  // Reached by a target that is no path and by one with a broken escape alike.
  if (!path) PlainError(exchange.response(), http::status::not_found, "404 page not found");
  return path;
}

}  // namespace

// Resolves "." and "..", and drops empty segments: "/a/../b//c/" becomes "/b/c/". The result
// begins with exactly one slash, and a trailing slash survives because it can tell two routes
// apart.
std::string CleanPath(std::string_view path) {
  std::string clean = "/";
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Cuts the last segment with its slash, "/a/b" to "/a", but keeps at least the leading
      // slash, so ".." at the root changes nothing.
      clean.erase(std::max<std::size_t>(clean.rfind('/'), 1));
      continue;
    }
    if (clean.size() > 1) clean.push_back('/');
    clean.append(segment);
  }
  if (!path.empty() && path.back() == '/' && clean.size() > 1) clean.push_back('/');
  return clean;
}

// Tells without allocating whether CleanPath would leave the path as it is; the two must agree, or
// RoutePath's shortcut would let through paths it should redirect.
bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    // The last segment may be empty, which accepts "/" and "/a/"; an empty one earlier means a
    // doubled slash.
    if (end == path.size()) return segment != "." && segment != "..";
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsPathSafe(byte)) {
      out.push_back(c);
    } else {
      AppendEscaped(byte, out);
    }
  }
  return out;
}

void Redirect(Response& response, std::string_view method, std::string_view location) {
  response.result(http::status::moved_permanently);
  response.set(http::field::location, location);
  if (method == "GET" || method == "HEAD") {
    response.set(http::field::content_type, "text/html; charset=utf-8");
  }
  if (method == "GET") {
    // AppendQuery leaves ASCII quotes and angle brackets raw, so the location is escaped here
    // before it goes inside the attribute.
    response.body() = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}

// Returns the path to match, or nothing once the response has been filled in.
std::optional<std::string> RoutePath(Exchange& exchange) {
  const RequestHead& request = exchange.request();
  if (request.target() == "*") {
    exchange.response().result(http::status::bad_request);
    if (request.version() >= 11) exchange.CloseAfterResponse();
    return std::nullopt;
  }
  if (request.method() == http::verb::connect) return ConnectPath(exchange);

  const std::optional<Target> target = SplitTarget(request.target());
  // Most paths need neither decoding nor cleaning.
  if (target && target->path.find('%') == std::string_view::npos && IsCleanPath(target->path)) {
    return std::string(target->path);
  }
  std::optional<std::string> path;
  if (target) path = PercentDecode(target->path);
  if (!path) {
    PlainError(exchange.response(), http::status::bad_request, "Bad Request");
    exchange.CloseAfterResponse();
    return std::nullopt;
  }
  // Cleaning follows decoding, so escaped dots and slashes count too: "/a/%2E%2E/b" is redirected
  // to "/b". A path such as "/a%20b" needs no redirect and is returned decoded.
  std::string clean = CleanPath(*path);
  if (clean == *path) return path;

  std::string location = EscapePath(clean);
  if (!target->query.empty()) {
    location.push_back('?');
    AppendQuery(target->query, location);
  }
  Redirect(exchange.response(), request.method_string(), location);
  return std::nullopt;
}

Router::Router(std::vector<Route> routes, RequestHandler catch_all)
    : catch_all_(std::move(catch_all)) {
  for (Route& route : routes) Add(std::move(route));
}

// Keeps paths unique: adding one that exists replaces its handler in place, so the later
// registration wins.
void Router::Add(Route route) {
  const auto same_path = [&](const Route& existing) { return existing.path == route.path; };
  if (const auto found = std::find_if(routes_.begin(), routes_.end(), same_path);
      found != routes_.end()) {
    found->handler = std::move(route.handler);
    return;
  }
  routes_.push_back(std::move(route));
}

// Not a coroutine: it returns the chosen handler's awaitable, and the exchange must outlive that.
// Matching is exact, so "/mcp/" does not reach a route for "/mcp".
asio::awaitable<void> Router::operator()(Exchange& exchange) const {
  const std::optional<std::string> path = RoutePath(exchange);
  if (!path) return Answered();
  for (const Route& route : routes_) {
    if (route.path == *path) return route.handler(exchange);
  }
  return catch_all_(exchange);
}

}  // namespace mcp::transport
