// How a WebSocket connection reads: frames through its inbox, control frames
// answered on the way, data messages handed out whole.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <tuple>
#include <utility>

#include "transport/boost_names.h"
#include "transport/websocket_connection.h"
#include "transport/yield.h"

namespace mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kProbeEvery = 8;

// Marks a payload that holding would have passed the memory budget.
const error_code kOverBudget = asio::error::no_buffer_space;

}  // namespace

// Reads frames until one completes a data message, answering control frames
// on the way. A message that arrived whole in one frame is handed out in place;
// fragments are joined in `assembled`.
asio::awaitable<WebSocketConnection::ReadOutcome> WebSocketConnection::readMessage(
    std::string& assembled) {
  bool message_open = false;
  while (true) {
    if (inbox_.size() == 0) {
      // Under load the peer has often sent its next message by the time the
      // other connections had their turn, so after one yield a read that does
      // not wait comes first, here rather than in a coroutine of its own.
      // When it finds nothing, the read that waits tries the socket once
      // more before it waits: a peer slower than the server would cost two
      // empty reads per message. So after an empty one, only every
      // kProbeEvery-th yield tries it, to notice when the peer is quick again.
      const std::optional<Clock::time_point> yielded = yield_timing_.Start();
      co_await transport::YieldTo(executor_);
      if (yielded) hub_.observer().Rescheduled(Clock::now() - *yielded);
      error_code ec = asio::error::would_block;
      if (reads_skipped_ == 0 || reads_skipped_ == kProbeEvery) {
        ec = readWithoutWaiting();
        reads_skipped_ = ec == asio::error::would_block ? 1 : 0;
      } else {
        ++reads_skipped_;
      }
      if (ec == asio::error::would_block) ec = co_await awaitData();
      if (ec) co_return ReadOutcome{};
    }
    // The header is usually in the inbox already; a fill is only awaited
    // when it is not.
    if (inbox_.size() < 2 && co_await fill(2)) co_return ReadOutcome{};
    const auto* start = reinterpret_cast<const std::uint8_t*>(inbox_.data());
    ws::FrameHeader header = ws::DecodeFrameStart(start[0], start[1]);
    if (const std::string problems = ws::FrameProblems(header, message_open); !problems.empty()) {
      co_return co_await failProtocol(ws::kCloseProtocolError, problems);
    }
    const std::size_t header_size = ws::FrameHeaderSize(header);
    if (inbox_.size() < header_size && co_await fill(header_size)) co_return ReadOutcome{};
    ws::DecodeFrameHeaderRest({reinterpret_cast<const std::uint8_t*>(inbox_.data()), header_size},
                              header);
    inbox_.Consume(header_size);
    ++frames_received_;  // a sign of life (see checkLiveness)

    if (ws::IsControl(header.opcode)) {
      std::optional<ReadOutcome> end = co_await answerControl(header);
      if (!end) continue;
      co_return std::move(*end);
    }
    if (header.payload_length > hub_.max_message_bytes() - assembled.size()) {
      co_return co_await failProtocol(ws::kCloseMessageTooBig, "message too big");
    }
    const bool whole_message = header.fin && !message_open;
    message_open = !header.fin;
    if (whole_message && header.payload_length <= inbox_.size()) {
      const std::span<char> payload(inbox_.data(), header.payload_length);
      ws::ApplyMask(payload, header.mask_key, 0);
      inbox_.Consume(payload.size());
      co_return ReadOutcome{ReadOutcome::Kind::kMessage, {payload.data(), payload.size()}, {}};
    }
    if (const error_code ec = co_await readPayload(header, assembled, message_hold_)) {
      if (ec != kOverBudget) co_return ReadOutcome{};
      // Given back before the close, which may wait on the peer.
      std::string().swap(assembled);
      message_hold_.Resize(0);
      co_return co_await failProtocol(ws::kCloseTryAgainLater, "server is busy");
    }
    if (header.fin) co_return ReadOutcome{ReadOutcome::Kind::kMessage, assembled, {}};
  }
}

// Pings get their pong and pongs nothing; reading then goes on (no outcome).
// A close gets its echo and ends reading.
asio::awaitable<std::optional<WebSocketConnection::ReadOutcome>> WebSocketConnection::answerControl(
    const ws::FrameHeader& header) {
  std::string payload;
  transport::BudgetHold unheld(nullptr);  // at most 125 bytes
  if (co_await readPayload(header, payload, unheld)) co_return ReadOutcome{};
  if (header.opcode == ws::kPing) co_await sendWithinLimit(ws::kPong, payload);
  if (header.opcode != ws::kClose) co_return std::nullopt;

  Result<ws::CloseFrame> close = ws::DecodeClosePayload(payload);
  if (!close.ok())
    co_return co_await failProtocol(ws::kCloseProtocolError, close.failure().message());
  const std::string echo =
      close->code == ws::kCloseNoStatus ? std::string() : ws::EncodeClosePayload(close->code, "");
  if (co_await sendWithinLimit(ws::kClose, echo)) co_return ReadOutcome{};
  co_return ReadOutcome{ReadOutcome::Kind::kPeerClosed, {}, std::move(close).value()};
}

// Tells the peer why the connection ends; reading has failed either way.
asio::awaitable<WebSocketConnection::ReadOutcome> WebSocketConnection::failProtocol(
    std::uint16_t code, std::string_view problem) {
  co_await sendWithinLimit(ws::kClose, ws::EncodeClosePayload(code, problem));
  co_return ReadOutcome{};
}

// Reads what the socket holds into the empty inbox, without waiting. When the
// read finds nothing or fails, the inbox gives its storage back.
error_code WebSocketConnection::readWithoutWaiting() {
  const std::span<char> space = inbox_.PrepareRead();
  error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(space), ec);
  inbox_.CommitRead(n);
  if (ec) inbox_.Release();
  return ec;
}

// Waits for the next message with a read into the inbox's small waiting
// area: an idle connection holds no read buffer, and the reactor, unlike for
// a readiness wait, need not be asked again (EPOLL_CTL_MOD) to watch the
// socket.
asio::awaitable<error_code> WebSocketConnection::awaitData() {
  if (going_away_) co_return asio::error::operation_aborted;
  waiting_between_messages_ = true;
  // Idle, as far as making room goes, unless requests of its own are still
  // running: the connection may be closed for a new one.
  if (entry_ && in_flight_ == 0) entry_->Await(transport::Wait::kMessage, std::chrono::seconds(0));
  // Empty, but it may still hold the storage the last message was read into.
  inbox_.Release();
  const std::span<char> waiting = inbox_.PrepareWaitingRead();
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(waiting.data(), waiting.size()), kNoThrow);
  if (entry_) entry_->Done();
  waiting_between_messages_ = false;
  inbox_.CommitRead(n);
  co_return ec;
}

// Makes at least `wanted` unconsumed bytes available in the inbox. The socket
// is usually readable already, so a read that does not wait comes first and
// spares the suspension of an asynchronous one.
asio::awaitable<error_code> WebSocketConnection::fill(std::size_t wanted) {
  while (inbox_.size() < wanted) {
    const std::span<char> space = inbox_.PrepareRead();
    error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(space), ec);
    if (ec == asio::error::would_block) {
      std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(space), kNoThrow);
    }
    inbox_.CommitRead(n);
    if (ec) co_return ec;
  }
  co_return error_code();
}

// Appends the frame's unmasked payload to `out`: first what the inbox holds,
// then the rest straight from the socket, so a large payload is never copied
// through the inbox. `out` grows with the bytes as they come, each read held
// by `hold` before it is made, never with the length the header claims.
asio::awaitable<error_code> WebSocketConnection::readPayload(const ws::FrameHeader& header,
                                                             std::string& out,
                                                             transport::BudgetHold& hold) {
  const std::size_t start = out.size();
  const std::size_t end = start + header.payload_length;
  while (out.size() < end) {
    const std::size_t from_inbox = std::min(end - out.size(), inbox_.size());
    const std::size_t incoming = from_inbox > 0 ? from_inbox : ws::Inbox::kReadSize;
    if (!transport::GrowHeld(hold, out, incoming, end)) co_return kOverBudget;
    if (from_inbox > 0) {
      out.append(inbox_.data(), from_inbox);
      inbox_.Consume(from_inbox);
      continue;
    }
    const std::size_t size = out.size();
    out.resize(std::min(end, out.capacity()));
    const asio::mutable_buffer space(out.data() + size, out.size() - size);
    error_code ec;
    std::size_t n = socket_.read_some(space, ec);
    if (ec == asio::error::would_block) {
      std::tie(ec, n) = co_await socket_.async_read_some(space, kNoThrow);
    }
    out.resize(size + n);
    if (ec) co_return ec;
  }
  ws::ApplyMask({out.data() + start, out.size() - start}, header.mask_key, 0);
  co_return error_code();
}

}  // namespace mcp
