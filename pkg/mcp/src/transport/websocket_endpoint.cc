#include "transport/websocket_endpoint.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quillmar/mcp/server/log.h"
#include "quillmar/mcp/transport/detail/websocket_handshake.h"
#include "quillmar/mcp/transport/plain_error.h"
#include "transport/authorization.h"
#include "transport/boost_names.h"
#include "transport/websocket.h"

namespace mcp::transport {
namespace {

// Says what was wrong without repeating what the client sent, which may be a
// near miss of the secret.
constexpr std::string_view kUnauthorizedUpgrade =
    "websocket: unauthorized: the request does not carry the bearer secret in its "
    "'Authorization' header";

constexpr std::string_view kCannotTakeOver =
    "websocket: cannot take over the connection: the socket is closed";

void RefuseUpgrade(Response& response, const WebSocketRefusal& refusal) {
  PlainError(response, refusal.status, http::obsolete_reason(refusal.status));
  response.set(kWebSocketVersionHeaderName, "13");
  Logf("WebSocket upgrade error: %v", refusal.description);
}

void RefuseUnauthorized(Response& response) {
  PlainError(response, http::status::unauthorized, "Unauthorized");
  response.set(http::field::www_authenticate, "Bearer");
  Logf("WebSocket upgrade error: %v", kUnauthorizedUpgrade);
}

}  // namespace

// The secret is asked for only once the request is a complete, valid
// handshake: a client that does not speak the protocol (a browser opening the
// page) gets the same answer with or without a secret configured.
asio::awaitable<void> handleWebSocket(WebSocketHub& hub, const TransportOptions& options,
                                      Exchange& exchange) {
  WebSocketUpgradeDecision decision = CheckWebSocketUpgrade(exchange.request(), options.upgrader);
  if (const auto* refusal = std::get_if<WebSocketRefusal>(&decision)) {
    RefuseUpgrade(exchange.response(), *refusal);
    co_return;
  }
  if (!IsAuthorized(exchange.request(), options.auth_secret)) {
    RefuseUnauthorized(exchange.response());
    co_return;
  }
  if (!exchange.socket().is_open()) {
    RefuseUpgrade(exchange.response(),
                  {http::status::internal_server_error, std::string(kCannotTakeOver)});
    co_return;
  }
  std::string already_read = beast::buffers_to_string(exchange.buffer().data());
  tcp::socket socket = std::move(exchange.socket());
  RequestContext context = exchange.context();
  std::unique_ptr<ConnectionEntry> entry = exchange.TakeEntry();
  exchange.TakeOver();
  const bool serving = co_await ServeWebSocket(hub, std::move(socket), std::move(already_read),
                                               std::get<WebSocketAcceptance>(std::move(decision)),
                                               std::move(context), std::move(entry));
  // Written by the WebSocket side; said here for the access line.
  if (serving) exchange.response().result(http::status::switching_protocols);
}

}  // namespace mcp::transport
