#include "transport/websocket_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <utility>

#include "quillmar/mcp/server/log.h"
#include "transport/access_log.h"
#include "transport/boost_names.h"
#include "transport/websocket.h"

namespace mcp {
namespace {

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
      std::string assembled;
      const ReadOutcome read = co_await readMessage(assembled);
      if (read.kind == ReadOutcome::Kind::kPeerClosed && read.close.code != ws::kCloseGoingAway) {
        Logf("WebSocket error: %v", ws::CloseDescription(read.close));
      }
      going_away = going_away_ && read.kind == ReadOutcome::Kind::kFailed;
      if (read.kind != ReadOutcome::Kind::kMessage) break;
      std::optional<std::string> reply =
          hub_.access_log() ? transport::AnswerAndLogAccess(hub_.server(), ctx_, read.message)
                            : hub_.server().Answer(ctx_, read.message);
      std::string().swap(assembled);
      message_hold_.Resize(0);
      if (!reply) continue;
      transport::BudgetHold reply_hold(hub_.budget());
      // One too large to hold is refused before any of it is sent.
      if (!transport::HoldReply(reply_hold, *reply)) {
        reply.reset();
        co_await failProtocol(ws::kCloseTryAgainLater, "server is busy");
        break;
      }
      FrameRest rest;
      error_code ec;
      if (!sendAtOnce(ws::kText, *reply, rest, ec)) ec = co_await sendRest(rest);
      if (ec) {
        if (!cut_off_) Logf("WebSocket write error: %v", ec.message());
        break;
      }
    }
    if (going_away) co_await closeGoingAway();
  }
  entry_.reset();
  error_code ignored;
  socket_.close(ignored);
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
