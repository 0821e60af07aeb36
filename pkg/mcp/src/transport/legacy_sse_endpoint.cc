/*
 * Lets a client post messages on one connection and read the replies on another.
 * handleLegacyStream makes and keeps a session, attaches a channel as its standalone stream, tells
 * the client where to post, and then writes the channel out until the stream ends, which ends the
 * session too. handleLegacyMessage finds that session by the id in the URL and passes replies to
 * HttpSession::Send. It never attaches its POST to the session, so Send falls through to the
 * standalone stream.
 */
#include "transport/legacy_sse_endpoint.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmar/mcp/transport/plain_error.h"
#include "transport/authorization.h"
#include "transport/event_stream.h"
#include "transport/http_endpoint.h"

namespace mcp::transport {
namespace {

// The value of the target's "sessionId" parameter; empty when it has none.
// Ids are hex digits, so nothing in one is escaped.
std::string_view SessionIdParameter(std::string_view target) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return {};
  std::string_view rest = target.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    // 10 is the length of "sessionId=". For "/messages?a=1&sessionId=ab12" the first pair is
    // skipped and "ab12" returned. The view points into the target, which must outlive it.
    if (pair.starts_with("sessionId=")) return pair.substr(10);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// True means that the 401 is already in the response and the caller must return at once.
bool RefusedUnauthorized(const TransportOptions& options, Exchange& exchange) {
  if (IsAuthorized(exchange.request(), options.auth_secret)) return false;
  PlainError(exchange.response(), http::status::unauthorized, "Unauthorized");
  exchange.response().set(http::field::www_authenticate, "Bearer");
  return true;
}

}  // namespace

asio::awaitable<void> handleLegacyStream(const TransportOptions& options,
                                         HttpSessionTable& sessions, Exchange& exchange) {
  if (exchange.request().method() != http::verb::get) {
    PlainError(exchange.response(), http::status::method_not_allowed, "Method not allowed");
    exchange.response().set(http::field::allow, "GET");
    co_return;
  }
  // Checked before Begin, so that a refused request takes no place in the table.
  if (RefusedUnauthorized(options, exchange)) co_return;
  std::shared_ptr<HttpSession> http_session = sessions.Begin();
  // Fails when the table is full or no random id could be made.
  if (!sessions.Keep(http_session)) {
    ServiceUnavailable(exchange.response());
    co_return;
  }
  const auto channel = std::make_shared<EventChannel>(co_await asio::this_coro::executor,
                                                      sessions.budget(), kStreamQueueBytes);
  // Attached before the client learns the endpoint; otherwise the reply to a quick first POST
  // would find no stream.
  http_session->AttachStandalone(channel);
  const std::string endpoint =
      std::string(kLegacyMessagesPath) + "?sessionId=" + http_session->id();
  {
    TakenConnection taken(exchange);
    FinishWhenClientLeaves(taken.socket, channel);
    const std::chrono::seconds write_limit = options.limits.body_timeout;
    const std::string head = EventStreamHead() + FormatEvent({}, "endpoint", endpoint);
    // Written straight to the socket before the channel is drained, so "endpoint" comes first even
    // if messages are queued already. A failed write goes on to the cleanup below.
    if (co_await WriteAll(taken.socket, *taken.entry, head, write_limit)) {
      co_await WriteEventStream(taken.socket, *taken.entry, *channel, write_limit);
    }
  }
  http_session->DetachStandalone(*channel);
  // The local pointer keeps the id's string alive while the table drops its own reference. Later
  // POSTs with this id get 404.
  sessions.End(http_session->id());
}

asio::awaitable<void> handleLegacyMessage(Server& server, const TransportOptions& options,
                                          HttpSessionTable& sessions, Exchange& exchange) {
  Response& response = exchange.response();
  if (exchange.request().method() != http::verb::post) {
    PlainError(response, http::status::method_not_allowed, "Method not allowed");
    response.set(http::field::allow, "POST");
    co_return;
  }
  if (RefusedUnauthorized(options, exchange)) co_return;
  const std::shared_ptr<HttpSession> http_session =
      sessions.Find(SessionIdParameter(exchange.request().target()));
  if (!http_session) {
    PlainError(response, http::status::not_found, "Not Found: unknown or expired session");
    co_return;
  }
  // Without a result here the body has not all arrived, and the rest is awaited.
  std::optional<BodyRead> read = exchange.ReadBufferedBody(options.max_message_bytes);
  if (!read) read = co_await exchange.ReadRestOfBody(options.max_message_bytes);
  if (RefusedBody(*read, response)) co_return;
  // The reply goes out on the session's stream, now or when its handler
  // finishes.
  std::optional<mcp::Answered> answered =
      server.Answer(http_session->session(), exchange.context(), exchange.body(),
                    [http_session](mcp::Answered late) {
                      if (late.reply) http_session->Send(std::move(*late.reply));
                    });
  if (answered && answered->reply) http_session->Send(std::move(*answered->reply));
  // Sent whether or not the reply is ready, so 202 says nothing about how the message fared.
  PlainError(response, http::status::accepted, "Accepted");
}

}  // namespace mcp::transport
