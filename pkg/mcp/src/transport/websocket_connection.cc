#include "transport/websocket_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "quillmar/mcp/server/log.h"
#include "transport/access_log.h"
#include "transport/boost_names.h"
#include "transport/websocket.h"

namespace mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDataBeforeHandshake =
    "websocket: client sent data before handshake is complete";

}  // namespace

WebSocketConnection::Registration::Registration(WebSocketConnection& connection)
    : hub_(connection.hub_), connection_(connection.shared_from_this()) {
  // An upgrade that completes after the hub was told to go away (one that
  // an orderly stop let in from the listen queue) goes away at once too.
  if (hub_.Join(connection_)) connection.GoAway();
}

// The timers hold the connection too; they let go of it here.
WebSocketConnection::Registration::~Registration() {
  connection_->ended_ = true;
  connection_->liveness_.cancel();
  connection_->write_deadline_.cancel();
  hub_.Leave(connection_);
}

asio::awaitable<void> WebSocketConnection::Serve(std::shared_ptr<WebSocketConnection>) {
  const transport::ObservedTask task(hub_.observer(),
                                     transport::TransportObserver::Task::kWebSocketConnection);
  {
    const Registration registration(*this);
    Logf("New WebSocket connection from %s", ctx_.remote_address);
    watchLiveness();
    bool going_away = false;
    while (!(going_away = going_away_)) {
      if (in_flight_ == transport::kMaxRequestsInFlight) co_await awaitAnswers(in_flight_ - 1);
      std::string assembled;
      const ReadOutcome read = co_await readMessage(assembled);
      if (read.kind == ReadOutcome::Kind::kPeerClosed && read.close.code != ws::kCloseGoingAway) {
        Logf("WebSocket error: %v", ws::CloseDescription(read.close));
      }
      going_away = going_away_ && read.kind == ReadOutcome::Kind::kFailed;
      if (read.kind != ReadOutcome::Kind::kMessage) break;
      std::optional<Answered> answered = answer(read.message);
      std::string().swap(assembled);
      message_hold_.Resize(0);
      if (!answered || !answered->reply) continue;
      std::string& reply = *answered->reply;
      transport::BudgetHold reply_hold(hub_.budget());
      // One too large to hold is refused before any of it is sent.
      if (!transport::HoldReply(reply_hold, reply)) {
        std::string().swap(reply);
        co_await failProtocol(ws::kCloseTryAgainLater, "server is busy");
        break;
      }
      FrameRest rest;
      error_code ec;
      if (!sendAtOnce(ws::kText, reply, rest, ec)) ec = co_await sendRest(rest);
      if (ec) {
        if (!cut_off_) Logf("WebSocket write error: %v", ec.message());
        break;
      }
    }
    if (going_away) {
      co_await awaitAnswers(0);
      co_await closeGoingAway();
    }
    open_ = false;
  }
  session_->Close();
  entry_.reset();
  error_code ignored;
  socket_.close(ignored);
}

// The core dialect answers every message at once, in order. In the standard
// dialect reading goes on while a request is worked on; its late answer
// comes back to the executor.
std::optional<Answered> WebSocketConnection::answer(std::string_view message) {
  Server& server = hub_.server();
  if (server.dialect == Dialect::kCore && !hub_.access_log()) {
    return server.Answer(*session_, ctx_, message, nullptr);
  }
  const Clock::time_point started = Clock::now();
  ++in_flight_;
  std::optional<Answered> answered =
      server.Answer(*session_, ctx_, message, [self = shared_from_this(), started](Answered late) {
        asio::post(self->executor_, [self, started, late = std::move(late)]() mutable {
          self->finishLate(std::move(late), started);
        });
      });
  if (answered) {
    --in_flight_;
    if (hub_.access_log()) transport::LogMessageAccess(*answered, ctx_, Clock::now() - started);
  }
  return answered;
}

void WebSocketConnection::finishLate(Answered late, Clock::time_point started) {
  --in_flight_;
  answered_.cancel();
  // The last of its requests is answered: it waits for its next message only.
  if (in_flight_ == 0 && waiting_between_messages_ && entry_) {
    entry_->Await(transport::Wait::kMessage, std::chrono::seconds(0));
  }
  if (hub_.access_log()) transport::LogMessageAccess(late, ctx_, Clock::now() - started);
  if (late.reply) queueText(std::move(*late.reply));
}

// Answers arrive on the executor, each cancelling the wait. Each ends by its
// handler's own bounds (a request to the client has its timeout), so the
// wait has none of its own.
asio::awaitable<void> WebSocketConnection::awaitAnswers(std::size_t at_most) {
  while (in_flight_ > at_most) {
    answered_.expires_at(Clock::time_point::max());
    co_await answered_.async_wait(kNoThrow);
  }
}

void WebSocketConnection::GoAway() {
  going_away_ = true;
  error_code ignored;
  if (waiting_between_messages_) socket_.cancel(ignored);
}

namespace {

// A coroutine of its own, so the reply's bytes are gone once it is written.
asio::awaitable<error_code> WriteHandshakeReply(tcp::socket& socket,
                                                const WebSocketAcceptance& acceptance) {
  const std::string reply = HandshakeReply(acceptance.accept_key, acceptance.subprotocol);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), kNoThrow);
  co_return ec;
}

}  // namespace

asio::awaitable<bool> ServeWebSocket(WebSocketHub& hub, tcp::socket socket,
                                     std::string already_read, WebSocketAcceptance acceptance,
                                     RequestContext ctx,
                                     std::unique_ptr<transport::ConnectionEntry> entry) {
  error_code ignored;
  // Replies are small and each is written whole; holding one back until the
  // previous is acknowledged would only add latency.
  socket.set_option(tcp::no_delay(true), ignored);
  // Reads and writes are first tried without waiting; only those that would
  // block are handed to the reactor.
  socket.non_blocking(true, ignored);
  if (!already_read.empty()) {
    Logf("WebSocket upgrade error: %v", kDataBeforeHandshake);
    entry.reset();
    socket.close(ignored);
    co_return false;
  }
  if (const error_code ec = co_await WriteHandshakeReply(socket, acceptance)) {
    Logf("WebSocket upgrade error: %v", ec.message());
    entry.reset();
    socket.close(ignored);
    co_return false;
  }
  // A task of its own, so that nothing of the HTTP exchange that led here
  // stays alive, for as long as the connection is open.
  auto connection = std::make_shared<WebSocketConnection>(hub, std::move(socket), std::move(ctx),
                                                          std::move(entry));
  asio::co_spawn(connection->executor(), connection->Serve(connection), asio::detached);
  co_return true;
}

}  // namespace mcp
