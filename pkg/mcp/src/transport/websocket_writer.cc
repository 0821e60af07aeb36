// How a WebSocket connection writes: one queue of whole frames, in the order
// queued, shared by its replies, its automatic answers and broadcasts.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <utility>

#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/server/log.h"
#include "transport/boost_names.h"
#include "transport/websocket_connection.h"

namespace mcp {
namespace {

// How long an automatic answer (pong, close) may take to go out.
constexpr std::chrono::seconds kControlTimeLimit{1};

}  // namespace

// Writes one final frame and waits until it is out.
asio::awaitable<error_code> WebSocketConnection::send(ws::Opcode opcode, std::string_view payload) {
  if (opcode == ws::kClose) close_sent_ = true;
  FrameRest rest;
  error_code ec;
  if (sendAtOnce(opcode, payload, rest, ec)) co_return ec;
  co_return co_await sendRest(rest);
}

// With nothing queued before it, a frame is written straight away and
// usually fits whole into the socket. True when nothing is left to wait for:
// the frame is out, or writing failed (`ec`); else `rest` holds what is still
// to go, for sendRest. Plain, not a coroutine, so that a reply that goes out
// at once costs no coroutine frame.
bool WebSocketConnection::sendAtOnce(ws::Opcode opcode, std::string_view payload, FrameRest& rest,
                                     error_code& ec) {
  rest.header_size = ws::EncodeFrameHeader(opcode, payload.size(), rest.header);
  rest.payload = payload;
  if (!outbox_.empty() || write_failure_) return false;
  ec = writeWithoutWaiting(rest.header, rest.header_size, rest.payload);
  if (ec) {
    failWrites(ec);
    return true;
  }
  return rest.header_size == 0 && rest.payload.empty();
}

// Queues what is left of a frame behind everything queued, and waits until
// it is out.
asio::awaitable<error_code> WebSocketConnection::sendRest(FrameRest rest) {
  auto [ec] = co_await asio::async_initiate<decltype(kNoThrow), void(error_code)>(
      [&](auto handler) {
        enqueue(Outgoing{rest.header, rest.header_size, rest.payload, nullptr, std::move(handler)});
      },
      kNoThrow);
  co_return ec;
}

// Writes what the socket takes at once of the header, then the payload, and
// drops that from them.
error_code WebSocketConnection::writeWithoutWaiting(
    std::array<std::uint8_t, ws::kMaxServerHeaderSize>& header, std::size_t& header_size,
    std::string_view& payload) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header.data(), header_size),
                                                  asio::buffer(payload)};
  error_code ec;
  const std::size_t written = asio::write(socket_, buffers, ec);
  const std::size_t from_header = std::min(written, header_size);
  std::memmove(header.data(), header.data() + from_header, header_size - from_header);
  header_size -= from_header;
  payload.remove_prefix(written - from_header);
  return ec == asio::error::would_block ? error_code() : ec;
}

// An automatic answer may not take longer than the control time limit. When
// it does, the frame being written is cut off, which leaves the stream
// unusable, so every later write fails too.
asio::awaitable<error_code> WebSocketConnection::sendWithinLimit(ws::Opcode opcode,
                                                                 std::string_view payload) {
  auto sent = std::make_shared<bool>(false);
  asio::steady_timer limit(executor_, kControlTimeLimit);
  limit.async_wait([self = shared_from_this(), sent](error_code ec) {
    if (!ec && !*sent) self->abandonWrites(asio::error::timed_out);
  });
  const error_code ec = co_await send(opcode, payload);
  *sent = true;
  co_return ec;
}

// Tells the peer the server is going away, then lets it answer with its own
// close and end the connection, dropping whatever it still sends, for as long
// as the control time limit.
asio::awaitable<void> WebSocketConnection::closeGoingAway() {
  if (co_await sendWithinLimit(ws::kClose, ws::EncodeClosePayload(ws::kCloseGoingAway, ""))) {
    co_return;
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer limit(executor_, kControlTimeLimit);
  limit.async_wait([self = shared_from_this()](error_code ec) {
    error_code ignored;
    if (!ec) self->socket_.cancel(ignored);
  });
  char scratch[512];
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kNoThrow);
    if (ec) break;
  }
  limit.cancel();
}

// Dispatched, not posted: a handler that sends from the connection's own
// step (one that answers at once) has its message queued before its reply.
bool WebSocketConnection::Send(std::string message) {
  if (!open_.load()) return false;
  std::shared_ptr<WebSocketConnection> self = weak_from_this().lock();
  if (!self) return false;
  asio::dispatch(executor_, [self = std::move(self), message = std::move(message)]() mutable {
    self->queueText(std::move(message));
  });
  return true;
}

// The frame's payload is the message itself, kept by the queue.
void WebSocketConnection::queueText(std::string message) {
  if (close_sent_ || ended_) return;
  auto owned = std::make_shared<const std::string>(std::move(message));
  std::array<std::uint8_t, ws::kMaxServerHeaderSize> header{};
  const std::size_t header_size = ws::EncodeFrameHeader(ws::kText, owned->size(), header);
  const std::string_view payload = *owned;
  enqueue(Outgoing{header, header_size, payload, std::move(owned), nullptr});
}

// Nothing may follow a close.
void WebSocketConnection::QueueBroadcast(std::shared_ptr<const std::string> frame) {
  if (close_sent_) return;
  const std::string_view payload = *frame;
  enqueue(Outgoing{{}, 0, payload, std::move(frame), nullptr});
}

// A frame queued behind others waits for a peer that may not read; the
// queue's bytes are bounded, whatever the frames are.
void WebSocketConnection::enqueue(Outgoing frame) {
  const std::size_t size = frame.header_size + frame.payload.size();
  if (!write_failure_ && !outbox_.empty() &&
      outbox_bytes_ + size > transport::kMaxQueuedReplyBytes) {
    cutOff(asio::error::no_buffer_space,
           Format("its unsent replies passed %d bytes", transport::kMaxQueuedReplyBytes));
  }
  if (write_failure_) {
    // Posted, not called: the awaiting coroutine is still initiating.
    if (frame.done) {
      asio::post(executor_, [done = std::move(frame.done), ec = write_failure_]() mutable {
        std::move(done)(ec);
      });
    }
    return;
  }
  outbox_bytes_ += size;
  outbox_.push_back(std::move(frame));
  if (!writing_) writeFront();
}

void WebSocketConnection::writeFront() {
  writing_ = true;
  armWriteDeadline();
  const Outgoing& front = outbox_.front();
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(front.header.data(), front.header_size), asio::buffer(front.payload)};
  asio::async_write(
      socket_, buffers,
      asio::bind_executor(executor_, [self = shared_from_this()](error_code ec, std::size_t) {
        self->onWritten(ec);
      }));
}

void WebSocketConnection::onWritten(error_code ec) {
  if (write_failure_) ec = write_failure_;
  if (ec) {
    failWrites(ec);
    return;
  }
  Outgoing written = std::move(outbox_.front());
  outbox_.pop_front();
  outbox_bytes_ -= written.header_size + written.payload.size();
  ++frames_written_;
  if (outbox_.empty()) {
    writing_ = false;
    write_deadline_.cancel();
  } else {
    writeFront();
  }
  // Called here, with the queue already consistent, so that the awaiting
  // coroutine resumes before any time limit can run out on a sent frame.
  if (written.done) std::move(written.done)(error_code());
}

void WebSocketConnection::failWrites(error_code ec) {
  write_failure_ = ec;
  writing_ = false;
  write_deadline_.cancel();
  outbox_bytes_ = 0;
  std::list<Outgoing> failed = std::move(outbox_);
  outbox_.clear();
  for (Outgoing& frame : failed) {
    if (frame.done) std::move(frame.done)(ec);
  }
}

// Cuts the write in progress short (and with it any read); the write's
// completion then fails everything queued.
void WebSocketConnection::abandonWrites(error_code reason) {
  write_failure_ = reason;
  error_code ignored;
  socket_.cancel(ignored);
}

// Each frame at the front of the queue has the reply deadline to go out. A
// peer that takes longer is cut off: the frame is half written, so no close
// can follow it.
void WebSocketConnection::armWriteDeadline() {
  const std::chrono::seconds limit = hub_.limits().body_timeout;
  if (limit.count() == 0) return;
  write_deadline_.expires_after(limit);
  write_deadline_.async_wait(
      [self = shared_from_this(), front = frames_written_, limit](error_code ec) {
        if (ec || self->frames_written_ != front || !self->writing_) return;
        self->cutOff(asio::error::timed_out,
                     Format("the peer did not take a reply within %d s", limit.count()));
      });
}

void WebSocketConnection::watchLiveness() {
  const transport::ConnectionLimits& limits = hub_.limits();
  if (ended_ || limits.ws_ping_interval.count() == 0) return;
  liveness_.expires_after(ping_outstanding_ ? limits.ws_pong_timeout : limits.ws_ping_interval);
  liveness_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->checkLiveness();
  });
}

// A connection writing a reply is not asked for more: its write has a
// deadline of its own, and the peer's answer would wait behind the reply.
void WebSocketConnection::checkLiveness() {
  if (ended_ || write_failure_) return;
  const bool heard = frames_received_ != frames_at_check_;
  frames_at_check_ = frames_received_;
  if (heard || writing_) {
    ping_outstanding_ = false;
  } else if (!ping_outstanding_) {
    ping_outstanding_ = true;
    QueueBroadcast(hub_.ping_frame());
  } else {
    cutOff(asio::error::timed_out,
           Format("no frame within %d s of a ping", hub_.limits().ws_pong_timeout.count()));
    return;
  }
  watchLiveness();
}

// Ends the connection whatever it is waiting for, from its own executor: the
// socket is shut down in both directions, so that every wait ends now and
// every later one at once, and each write from here on fails.
void WebSocketConnection::cutOff(error_code reason, std::string_view why) {
  if (cut_off_) return;
  cut_off_ = true;
  open_ = false;
  Logf("WebSocket connection from %s cut off: %v", ctx_.remote_address, why);
  write_failure_ = reason;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
}

}  // namespace mcp
