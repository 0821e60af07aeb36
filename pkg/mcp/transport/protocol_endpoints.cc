/*
 * Routes each request to the JSON-RPC, health or WebSocket handler and answers the first two here.
 * ServeProtocol applies the cross-origin rules before it looks at the path, and a step that has
 * already answered ends the request. Handlers fill in the exchange's response, and the task they
 * return completes when the answer is ready. Server::Start ties this to the network by wrapping
 * ServeProtocol in the handler it gives to ListenAndServe.
 */
#include "pkg/mcp/transport/protocol_endpoints.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/mcp/protocol/json.h"
#include "pkg/mcp/server/log.h"
#include "pkg/mcp/transport/catch_all.h"
#include "pkg/mcp/transport/cross_origin.h"
#include "pkg/mcp/transport/plain_error.h"
#include "pkg/mcp/transport/routing.h"

namespace mcp::transport {
namespace {

constexpr std::string_view kUnauthorizedReply =
    R"({"id":"","error":{"code":-32001,"message":"Unauthorized"},"jsonrpc":"2.0"})";

// Takes the same time for every token of the right length, so the answer
// says nothing about how much of a guess was right.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differing bits pile up and are never cleared, so the loop runs to the end wherever the first
    // mismatch is: 'a' ^ 'c' leaves 2 whatever follows.
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

bool IsAuthorized(const RequestHead& request, std::string_view secret) {
  // An empty secret turns the check off: every request passes, with or without a header.
  if (secret.empty()) return true;
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) return false;
  const std::string_view value = header->value();
  constexpr std::string_view kScheme = "Bearer ";
  // Strictly longer, so a scheme with no token after it fails and substr stays in range. The
  // scheme's case is ignored, the token's is not: "bearer abc" matches the secret "abc".
  return value.size() > kScheme.size() &&
         beast::iequals(value.substr(0, kScheme.size()), kScheme) &&
         ConstantTimeEquals(value.substr(kScheme.size()), secret);
}

namespace {

void AnswerUnauthorized(Response& response) {
  response.result(http::status::unauthorized);
  response.set(http::field::www_authenticate, "Bearer");
  response.set(http::field::content_type, "application/json");
  response.body().assign(kUnauthorizedReply);
}

// RFC 3339 in UTC with whole seconds: "2026-12-15T16:15:17Z".
std::string UtcTimestamp() {
  const std::time_t now = std::time(nullptr);
  // gmtime_r fills a local struct, where gmtime would share a static one between threads.
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

}  // namespace

namespace {

// The task of a route that answered without waiting.
asio::awaitable<void> Answered() { co_return; }

}  // namespace

// Not a coroutine itself: the route's task is handed to the connection as it
// is, so a request pays for one coroutine frame fewer.
asio::awaitable<void> ServeProtocol(Server& server, Exchange& exchange) {
  // True means that the response is already settled, so no route may run after it.
  if (ApplyCrossOrigin(exchange.request(), exchange.response())) return Answered();
  const std::optional<std::string> path = RoutePath(exchange);
  // Without a path there is nothing left to route, and the response stands as RoutePath left it.
  if (!path) return Answered();
  if (*path == "/mcp") return handleHTTP(server, exchange);
  if (*path == "/health") {
    handleHealth(server, exchange);
    return Answered();
  }
  // Every path still left goes to the WebSocket handler, not just "/".
  return handleWebSocket(server, exchange);
}

asio::awaitable<void> handleHTTP(Server& server, Exchange& exchange) {
  Response& response = exchange.response();
  if (exchange.request().method_string() != "POST") {
    PlainError(response, http::status::method_not_allowed, "Method not allowed");
    co_return;
  }
  const TransportOptions& options = server.transportOptions();
  // Checked before the body is read, so an unauthorized client cannot make the server buffer a
  // message here.
  if (!IsAuthorized(exchange.request(), options.auth_secret)) {
    AnswerUnauthorized(response);
    co_return;
  }
  // A body that has already arrived is read without suspending; an empty result means more is to
  // come, and only then does the coroutine wait. Both calls get the same size limit.
  std::optional<BodyRead> read = exchange.ReadBufferedBody(options.max_message_bytes);
  if (!read) read = co_await exchange.ReadRestOfBody(options.max_message_bytes);
  switch (*read) {
    case BodyRead::kTooLarge:
      PlainError(response, http::status::payload_too_large, "Request Entity Too Large");
      co_return;
    case BodyRead::kFailed:
      PlainError(response, http::status::bad_request, "Failed to read request body");
      co_return;
    case BodyRead::kComplete:
      break;
  }
  response.set(http::field::content_type, "application/json");
  // Reached only with a complete body. The status is not touched, so whatever handleMessage
  // returns goes out under the status the response already had.
  response.body() = server.handleMessage(exchange.context(), exchange.body());
}

void handleHealth(const Server& server, Exchange& exchange) {
  const CatalogueSize size = server.catalogueSize();
  const Value report = Value::Map{
      {"prompts", size.prompts},        {"resources", size.resources},
      {"server", server.info.Name},     {"status", "healthy"},
      {"timestamp", UtcTimestamp()},    {"tools", size.tools},
      {"version", server.info.Version},
  };
  Response& response = exchange.response();
  response.set(http::field::content_type, "application/json");
  // The report is written straight into the response body; the closing newline is added only when
  // that succeeded.
  if (AppendJson(report, response.body()).ok()) response.body().push_back('\n');
}

}  // namespace mcp::transport

namespace mcp {

void Server::SetTransportOptions(TransportOptions options) {
  transport_options = std::move(options);
}

const TransportOptions& Server::transportOptions() const { return transport_options; }

Result<void> Server::Start(std::string_view addr) {
  // The handler keeps a plain pointer to this server, which must therefore outlive all serving.
  transport::RequestHandler routes = [this](transport::Exchange& exchange) {
    return transport::ServeProtocol(*this, exchange);
  };
  // Logged before the address is parsed or bound, so these lines appear even when listening then
  // fails; the returned result tells which it was.
  Logf("MCP server starting on %s", addr);
  Logf("Health check: http://%s/health", addr);
  Logf("WebSocket: ws://%s/", addr);
  Logf("HTTP: http://%s/mcp", addr);
  return transport::ListenAndServe(addr, std::move(routes));
}

}  // namespace mcp
