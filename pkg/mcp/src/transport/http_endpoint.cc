#include "transport/http_endpoint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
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
#include "transport/event_stream.h"
#include "transport/legacy_sse_endpoint.h"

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

// The core dialect never sends to a client, and answers every message at
// once: the requests of one connection share one session.
Session& ConnectionSession(Server& server, Exchange& exchange) {
  std::shared_ptr<Session>& session = exchange.shared_session();
  if (!session) session = server.OpenSession(NoChannelSink(), TransportKind::kHttp);
  return *session;
}

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

// Beast looks up a name it has no field for by comparing it, letter case
// aside, with the name at every node it passes; the few names of a request
// mostly differ in length, which a scan in order of arrival looks at first.
std::string_view SessionIdOf(const RequestHead& request) {
  for (const auto& header : request) {
    if (beast::iequals(header.name_string(), kSessionHeader)) return header.value();
  }
  return {};
}

void UnknownSession(Response& response) {
  PlainError(response, http::status::not_found, "Not Found: unknown or expired session");
}

void NoSessionNamed(Response& response) {
  PlainError(response, http::status::bad_request, "Bad Request: Mcp-Session-Id required");
}

// A client that does not list event streams among what it accepts is
// answered with JSON alone, as before streams existed: what its handlers send
// meanwhile has no way to it.
bool AcceptsEventStream(const RequestHead& request) {
  return FirstValue(request, http::field::accept).find("text/event-stream") !=
         std::string_view::npos;
}

// Whether the answer is the first reply of a session the client may keep.
bool OpensSession(const std::optional<mcp::Answered>& answered) {
  return answered && answered->reply && answered->method == "initialize" &&
         answered->error_code == 0 && answered->error_type.empty();
}

// The handlers sent something before their reply: the POST is answered with
// an event stream of what they send, ending with the reply.
asio::awaitable<void> StreamTheAnswer(HttpSession& http_session, HttpSession::Post post,
                                      const std::shared_ptr<EventChannel>& shared_channel,
                                      const TransportOptions& options, Exchange& exchange) {
  const bool resumable = !http_session.id().empty();
  EventChannel& channel = *shared_channel;
  TakenConnection taken(exchange);
  FinishWhenClientLeaves(taken.socket, shared_channel);
  std::string head = EventStreamHead();
  if (resumable) head.append(PrimingEvent(std::to_string(post.stream) + "-0"));
  const std::chrono::seconds write_limit = options.limits.body_timeout;
  if (!co_await WriteAll(taken.socket, *taken.entry, head, write_limit)) co_return;
  for (;;) {
    std::string events = channel.Take();
    if (std::optional<mcp::Answered> answered = channel.TakeAnswer()) {
      http_session.DetachPost(post.post);
      events.append(channel.Take());
      if (answered->reply) events.append(http_session.Record(post.stream, *answered->reply));
      co_await WriteAll(taken.socket, *taken.entry, events, write_limit);
      co_return;
    }
    if (events.empty() && channel.finished()) co_return;
    if (!events.empty() && !co_await WriteAll(taken.socket, *taken.entry, events, write_limit)) {
      co_return;
    }
    co_await channel.Wait(kStreamKeepAlive);
    if (!channel.HasEvents() && !channel.answered() &&
        !co_await WriteAll(taken.socket, *taken.entry, ":\n\n", write_limit)) {
      co_return;
    }
  }
}

// Waits for the answer that comes later, or for what the handlers send
// before it; the wait ends with the handler, which its own bounds end.
asio::awaitable<std::optional<mcp::Answered>> AwaitAnswer(EventChannel& channel) {
  while (!channel.answered() && !channel.HasEvents() && !channel.finished()) {
    co_await channel.Wait(std::chrono::hours(24));
  }
  co_return channel.TakeAnswer();
}

// Answers one standard-dialect POST in `http_session`, with JSON when its
// handlers answered at once and sent nothing before, which takes no channel.
// `fresh`: the session was begun for this POST.
asio::awaitable<void> AnswerStandard(Server& server, const TransportOptions& options,
                                     HttpSessionTable& sessions,
                                     std::shared_ptr<HttpSession> http_session, bool fresh,
                                     Exchange& exchange) {
  const HttpSession::Post post = http_session->AttachPost(co_await asio::this_coro::executor,
                                                          AcceptsEventStream(exchange.request()));
  std::optional<mcp::Answered> answered =
      server.Answer(http_session->session(), exchange.context(), exchange.body(),
                    http_session->LateAnswerTo(post.post));
  std::shared_ptr<EventChannel> channel;
  if (answered) {
    channel = http_session->DetachPost(post.post);
  } else {
    channel = http_session->AwaitLateAnswer(post.post);
    answered = co_await AwaitAnswer(*channel);
    if (answered) http_session->DetachPost(post.post);
  }
  if (!answered || (channel && channel->HasEvents())) {
    if (answered) channel->SetAnswer(std::move(*answered));
    co_await StreamTheAnswer(*http_session, post, channel, options, exchange);
    // A stream its client left, or its session's end, cut short.
    http_session->DetachPost(post.post);
    co_return;
  }
  Response& response = exchange.response();
  if (fresh && options.http_sessions && OpensSession(answered)) {
    if (!sessions.Keep(http_session)) {
      ServiceUnavailable(response);
      co_return;
    }
    response.set(kSessionHeader, http_session->id());
  }
  if (!answered->reply) {
    response.result(http::status::accepted);
    co_return;
  }
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(*answered->reply);
}

// Without HTTP sessions every POST is a session of its own. The POSTs of one
// connection come one after another, so they take turns in one session,
// renewed after each; one that something still holds is left to it.
std::shared_ptr<HttpSession> StatelessSession(HttpSessionTable& sessions, Exchange& exchange) {
  std::shared_ptr<SessionSink>& kept = exchange.shared_sink();
  if (!kept) kept = sessions.Begin();
  // Only this endpoint sets the connection's sink, always to an HttpSession.
  return std::static_pointer_cast<HttpSession>(kept);
}

void RenewStatelessSession(Exchange& exchange) {
  std::shared_ptr<SessionSink>& kept = exchange.shared_sink();
  if (kept && !static_cast<HttpSession&>(*kept).Renew()) kept.reset();
}

// GET: the session's own stream, for what the server sends outside any
// POST. With "Last-Event-ID" it first replays what followed that event; a
// POST's stream, once replayed, ends.
asio::awaitable<void> OpenSessionStream(HttpSessionTable& sessions, const TransportOptions& options,
                                        Exchange& exchange) {
  const std::string_view id = SessionIdOf(exchange.request());
  if (id.empty()) {
    NoSessionNamed(exchange.response());
    co_return;
  }
  const std::shared_ptr<HttpSession> http_session = sessions.Find(id);
  if (!http_session) {
    UnknownSession(exchange.response());
    co_return;
  }
  std::optional<EventPosition> resumed;
  const auto last_event = exchange.request().find("Last-Event-ID");
  if (last_event != exchange.request().end()) resumed = ParseEventId(last_event->value());
  const bool standalone = !resumed || resumed->stream == kStandaloneStream;
  const auto channel = std::make_shared<EventChannel>(co_await asio::this_coro::executor,
                                                      sessions.budget(), kStreamQueueBytes);
  if (standalone && !http_session->AttachStandalone(channel)) {
    PlainError(exchange.response(), http::status::conflict,
               "Conflict: the session's stream is open already");
    co_return;
  }
  // A resumed stream goes on from the client's last event, whose id it has;
  // a new one is primed with an id to come back with.
  std::string head = EventStreamHead();
  if (resumed) {
    head.append(http_session->Replay(*resumed).value_or(std::string()));
  } else {
    head.append(PrimingEvent(http_session->PrimingId(kStandaloneStream)));
  }
  TakenConnection taken(exchange);
  FinishWhenClientLeaves(taken.socket, channel);
  const std::chrono::seconds write_limit = options.limits.body_timeout;
  const bool written = co_await WriteAll(taken.socket, *taken.entry, head, write_limit);
  if (!standalone) co_return;
  if (written) co_await WriteEventStream(taken.socket, *taken.entry, *channel, write_limit);
  http_session->DetachStandalone(*channel);
}

void EndSession(HttpSessionTable& sessions, Exchange& exchange) {
  const std::string_view id = SessionIdOf(exchange.request());
  if (id.empty()) {
    NoSessionNamed(exchange.response());
  } else if (!sessions.End(id)) {
    UnknownSession(exchange.response());
  }
}

}  // namespace

bool RefusedBody(BodyRead read, Response& response) {
  switch (read) {
    case BodyRead::kTooLarge:
      PlainError(response, http::status::payload_too_large, "Request Entity Too Large");
      return true;
    case BodyRead::kFailed:
      PlainError(response, http::status::bad_request, "Failed to read request body");
      return true;
    case BodyRead::kTimedOut:
      PlainError(response, http::status::request_timeout, "Request Timeout");
      return true;
    case BodyRead::kOverBudget:
      ServiceUnavailable(response);
      return true;
    case BodyRead::kComplete:
      break;
  }
  return false;
}

asio::awaitable<void> handleHTTP(Server& server, const TransportOptions& options,
                                 HttpSessionTable& sessions, Exchange& exchange) {
  Response& response = exchange.response();
  const bool standard = server.dialect == Dialect::kStandard;
  const bool stateful = standard && options.http_sessions;
  const http::verb method = exchange.request().method();
  if (method != http::verb::post) {
    const bool session_method = method == http::verb::get || method == http::verb::delete_;
    if (stateful && session_method && !IsAuthorized(exchange.request(), options.auth_secret)) {
      AnswerUnauthorized(response, server.dialect);
    } else if (stateful && method == http::verb::get) {
      co_await OpenSessionStream(sessions, options, exchange);
    } else if (stateful && method == http::verb::delete_) {
      EndSession(sessions, exchange);
    } else {
      PlainError(response, http::status::method_not_allowed, "Method not allowed");
      // Without sessions the standard dialect opens no event stream (GET)
      // and keeps no session to end (DELETE): it answers each POST on its
      // own.
      if (standard) response.set(http::field::allow, stateful ? "GET, POST, DELETE" : "POST");
    }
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
  std::shared_ptr<HttpSession> http_session;
  const std::string_view session_id = stateful ? SessionIdOf(exchange.request()) : "";
  if (!session_id.empty()) {
    http_session = sessions.Find(session_id);
    if (!http_session) {
      UnknownSession(response);
      co_return;
    }
  }
  std::optional<BodyRead> read = exchange.ReadBufferedBody(options.max_message_bytes);
  if (!read) read = co_await exchange.ReadRestOfBody(options.max_message_bytes);
  if (RefusedBody(*read, response)) co_return;
  if (standard && !stateful) {
    co_await AnswerStandard(server, options, sessions, StatelessSession(sessions, exchange), true,
                            exchange);
    RenewStatelessSession(exchange);
    co_return;
  }
  if (standard) {
    const bool fresh = !http_session;
    if (fresh) http_session = sessions.Begin();
    co_await AnswerStandard(server, options, sessions, std::move(http_session), fresh, exchange);
    co_return;
  }
  std::optional<mcp::Answered> answered = server.Answer(
      ConnectionSession(server, exchange), exchange.context(), exchange.body(), nullptr);
  if (!answered || !answered->reply) {
    response.result(http::status::accepted);
    co_return;
  }
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(*answered->reply);
}

std::vector<Route> HttpRoutes(Server& server, const TransportOptions& options,
                              MemoryBudget& budget) {
  const auto sessions =
      std::make_shared<HttpSessionTable>(server, &budget, options.max_sessions,
                                         options.session_idle_timeout, options.session_id_prefix);
  std::vector<Route> routes{{"/mcp", [&server, &options, sessions](Exchange& exchange) {
                               return handleHTTP(server, options, *sessions, exchange);
                             }}};
  if (server.dialect == Dialect::kStandard) {
    routes.push_back({std::string(kLegacyStreamPath), [&options, sessions](Exchange& exchange) {
                        return handleLegacyStream(options, *sessions, exchange);
                      }});
    routes.push_back(
        {std::string(kLegacyMessagesPath), [&server, &options, sessions](Exchange& exchange) {
           return handleLegacyMessage(server, options, *sessions, exchange);
         }});
  }
  return routes;
}

}  // namespace mcp::transport
