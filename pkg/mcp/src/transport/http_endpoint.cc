#include "transport/http_endpoint.h"

#include <boost/beast/http/field.hpp>
#include <optional>
#include <string>
#include <utility>

#include "protocol/standard_envelope.h"
#include "quillmar/mcp/protocol/envelope.h"
#include "quillmar/mcp/transport/plain_error.h"
#include "transport/authorization.h"
#include "transport/boost_names.h"

namespace mcp::transport {
namespace {

// The JSON-RPC error reply to a request without the bearer secret, made once
// for each dialect.
const std::string& UnauthorizedReply(Dialect dialect) {
  static const std::string* const core = [] {
    Result<std::string> bytes = MarshalResponse(
        NewErrorResponse("", NewError(ErrorCodeUnauthorized, "Unauthorized", nullptr)));
    return new std::string(bytes.ok() ? std::move(bytes).value() : std::string());
  }();
  static const std::string* const standard = new std::string(
      MarshalStandardError(kNullId, NewError(ErrorCodeUnauthorized, "Unauthorized", nullptr)));
  return dialect == Dialect::kCore ? *core : *standard;
}

void AnswerUnauthorized(Response& response, Dialect dialect) {
  response.result(http::status::unauthorized);
  response.set(http::field::www_authenticate, "Bearer");
  response.set(http::field::content_type, "application/json");
  response.body().assign(UnauthorizedReply(dialect));
}

// A client names the revision it speaks after "initialize"; one this server
// does not speak cannot be answered in it. Without the header the client is
// taken at its word in the message.
bool HasSupportedProtocolVersion(const RequestHead& request) {
  const auto header = request.find("MCP-Protocol-Version");
  return header == request.end() || IsSupportedProtocolVersion(header->value());
}

}  // namespace

asio::awaitable<void> handleHTTP(Server& server, const TransportOptions& options,
                                 Exchange& exchange) {
  Response& response = exchange.response();
  const bool standard = server.dialect == Dialect::kStandard;
  if (exchange.request().method_string() != "POST") {
    PlainError(response, http::status::method_not_allowed, "Method not allowed");
    // The standard dialect opens no event stream (GET) and keeps no session
    // to end (DELETE): it answers each POST on its own.
    if (standard) response.set(http::field::allow, "POST");
    co_return;
  }
  if (!IsAuthorized(exchange.request(), options.auth_secret)) {
    AnswerUnauthorized(response, server.dialect);
    co_return;
  }
  if (standard && !HasSupportedProtocolVersion(exchange.request())) {
    PlainError(response, http::status::bad_request,
               "Bad Request: unsupported MCP-Protocol-Version");
    co_return;
  }
  std::optional<BodyRead> read = exchange.ReadBufferedBody(options.max_message_bytes);
  if (!read) read = co_await exchange.ReadRestOfBody(options.max_message_bytes);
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
  std::optional<std::string> reply = server.Answer(exchange.context(), exchange.body());
  if (!reply) {
    response.result(http::status::accepted);
    co_return;
  }
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(*reply);
}

}  // namespace mcp::transport
