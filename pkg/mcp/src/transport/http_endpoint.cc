#include "transport/http_endpoint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "protocol/standard_envelope.h"
#include "quillmar/mcp/protocol/envelope.h"
#include "quillmar/mcp/server/session.h"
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

// A POST answered with one JSON body has no way to its client beside the
// reply: what its session would send meanwhile cannot be carried.
class NoChannel final : public SessionSink {
 public:
  bool Send(std::string) override { return false; }
};

NoChannel& NoChannelSink() {
  static NoChannel sink;
  return sink;
}

// A late answer, handed from the thread its handler finished on to the
// request's executor.
struct LateAnswer {
  asio::steady_timer arrived;
  std::optional<mcp::Answered> answer;
};

// The core dialect never sends to a client, and answers every message at
// once: the requests of one connection share one session.
Session& ConnectionSession(Server& server, Exchange& exchange) {
  std::shared_ptr<Session>& session = exchange.shared_session();
  if (!session) session = server.OpenSession(NoChannelSink(), TransportKind::kHttp);
  return *session;
}

// A standard-dialect request is a session of its own, waited for when a
// handler takes its time. The wait ends with the handler, which its own
// bounds end; the late answer's state lives in this frame, which waits for
// it.
asio::awaitable<std::optional<mcp::Answered>> AnswerInSessionOfItsOwn(Server& server,
                                                                      Exchange& exchange) {
  const std::shared_ptr<Session> session =
      server.OpenSession(NoChannelSink(), TransportKind::kHttp);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  LateAnswer late{asio::steady_timer(executor), std::nullopt};
  std::optional<mcp::Answered> answered = server.Answer(
      *session, exchange.context(), exchange.body(), [&late, executor](mcp::Answered answer) {
        asio::post(executor, [&late, answer = std::move(answer)]() mutable {
          late.answer = std::move(answer);
          late.arrived.cancel();
        });
      });
  while (!answered && !late.answer) {
    late.arrived.expires_at(std::chrono::steady_clock::time_point::max());
    co_await late.arrived.async_wait(asio::as_tuple(asio::deferred));
  }
  session->Close();
  co_return answered ? std::move(answered) : std::move(late.answer);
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
  // Not one conditional expression: g++ 12 destroys a temporary of one
  // that awaits twice.
  std::optional<mcp::Answered> answered;
  if (standard) {
    answered = co_await AnswerInSessionOfItsOwn(server, exchange);
  } else {
    answered = server.Answer(ConnectionSession(server, exchange), exchange.context(),
                             exchange.body(), nullptr);
  }
  if (!answered || !answered->reply) {
    response.result(http::status::accepted);
    co_return;
  }
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(*answered->reply);
}

}  // namespace mcp::transport
