/*
 * Answers one JSON-RPC message sent by HTTP POST. The method and the authorization are checked
 * before the body is read, so a refused request costs no body buffering; a complete body then goes
 * to the server, whose result becomes the reply. Each path only fills in the exchange's response,
 * and sending it is left to the connection.
 */
#include "pkg/mcp/transport/http_endpoint.h"

#include <boost/beast/http/field.hpp>
#include <optional>
#include <string>

#include "pkg/mcp/protocol/envelope.h"
#include "pkg/mcp/transport/authorization.h"
#include "pkg/mcp/transport/plain_error.h"

namespace mcp::transport {
namespace {

// The JSON-RPC error reply to a request without the bearer secret, made once.
const std::string& UnauthorizedReply() {
  // Initialized once even when threads race here, and never deleted, so the reference stays valid
  // through shutdown. Should marshalling fail, the 401 goes out with an empty body.
  static const std::string* const reply = [] {
    Result<std::string> bytes = MarshalResponse(
        NewErrorResponse("", NewError(ErrorCodeUnauthorized, "Unauthorized", nullptr)));
    return new std::string(bytes.ok() ? std::move(bytes).value() : std::string());
  }();
  return *reply;
}

void AnswerUnauthorized(Response& response) {
  response.result(http::status::unauthorized);
  response.set(http::field::www_authenticate, "Bearer");
  response.set(http::field::content_type, "application/json");
  response.body().assign(UnauthorizedReply());
}

}  // namespace

asio::awaitable<void> handleHTTP(Server& server, const TransportOptions& options,
                                 Exchange& exchange) {
  Response& response = exchange.response();
  if (exchange.request().method_string() != "POST") {
    PlainError(response, http::status::method_not_allowed, "Method not allowed");
    co_return;
  }
  if (!IsAuthorized(exchange.request(), options.auth_secret)) {
    AnswerUnauthorized(response);
    co_return;
  }
  std::optional<BodyRead> read = exchange.ReadBufferedBody(options.max_message_bytes);
  // An empty result means that more must come from the socket or that the client awaits its
  // interim answer; only then is a second coroutine needed.
  if (!read) read = co_await exchange.ReadRestOfBody(options.max_message_bytes);
  // For each outcome but kComplete the exchange has already marked the connection to close after
  // this reply.
  switch (*read) {
    case BodyRead::kTooLarge:
      PlainError(response, http::status::payload_too_large, "Request Entity Too Large");
      co_return;
    case BodyRead::kFailed:
      PlainError(response, http::status::bad_request, "Failed to read request body");
      co_return;
    case BodyRead::kTimedOut:
      PlainError(response, http::status::request_timeout, "Request Timeout");
      co_return;
    case BodyRead::kOverBudget:
      ServiceUnavailable(response);
      co_return;
    case BodyRead::kComplete:
      break;
  }
  response.set(http::field::content_type, "application/json");
  response.body() = server.handleMessage(exchange.context(), exchange.body());
}

}  // namespace mcp::transport
