#include "pkg/mcp/transport/websocket.h"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/mcp/server/log.h"
#include "pkg/mcp/transport/websocket_frame.h"
#include "pkg/mcp/transport/websocket_inbox.h"

namespace mcp {
namespace {

namespace asio = boost::asio;
namespace ws = websocket;
using asio::ip::tcp;
using boost::system::error_code;

// Failures come back as values; nothing here throws on a failed operation.
constexpr auto kNoThrow = asio::as_tuple(asio::deferred);

// How long an automatic answer (pong, close) may take to go out.
constexpr std::chrono::seconds kControlTimeLimit{1};

// Broadcasts queued for a peer that does not read are bounded; past this, the
// peer is dropped rather than the server's memory growing with it.
constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;

constexpr std::string_view kDataBeforeHandshake =
    "websocket: client sent data before handshake is complete";

// Why reading a message stopped. Only a close from the peer may be logged.
struct ReadOutcome {
  enum class Kind { kMessage, kPeerClosed, kFailed };
  Kind kind = Kind::kFailed;
  std::string_view message;  // kMessage: valid until the next read
  ws::CloseFrame close;      // kPeerClosed
};

}  // namespace

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(Server& server, tcp::socket socket, RequestContext ctx,
                      std::size_t max_message_bytes)
      : server_(server),
        executor_(socket.get_executor()),
        socket_(std::move(socket)),
        ctx_(std::move(ctx)),
        max_message_bytes_(max_message_bytes) {}

  // Where the connection's work runs, one step at a time: the socket's
  // executor (see ServeWebSocket).
  const asio::any_io_executor& executor() const { return executor_; }

  // The connection's whole life after the handshake; `self` keeps it alive
  // meanwhile. Runs on `executor()`.
  asio::awaitable<void> Serve(std::shared_ptr<WebSocketConnection> self);

  // Queues a complete frame behind everything already queued. Runs on `executor()`.
  void QueueBroadcast(std::shared_ptr<const std::string> frame);

 private:
  // Keeps the connection in the server's registry for its own lifetime, also
  // when serving ends by an exception.
  class Registration {
   public:
    explicit Registration(WebSocketConnection& connection);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Server& server_;
    std::shared_ptr<WebSocketConnection> connection_;
  };

  // One frame waiting to be written. The payload belongs to the coroutine
  // awaiting `done`, or, for broadcasts, to `shared_frame`. Always built in
  // one piece: Boost 1.81's any_completion_handler cannot be move-assigned.
  struct Outgoing {
    std::array<std::uint8_t, ws::kMaxServerHeaderSize> header{};
    std::size_t header_size = 0;
    std::string_view payload;
    std::shared_ptr<const std::string> shared_frame;
    asio::any_completion_handler<void(error_code)> done;
  };

  asio::awaitable<ReadOutcome> readMessage(std::string& assembled);
  asio::awaitable<std::optional<ReadOutcome>> answerControl(const ws::FrameHeader& header);
  asio::awaitable<ReadOutcome> failProtocol(std::uint16_t code, std::string_view problem);
  asio::awaitable<error_code> awaitData();
  asio::awaitable<error_code> fill(std::size_t wanted);
  asio::awaitable<error_code> readPayload(const ws::FrameHeader& header, std::string& out);

  asio::awaitable<error_code> send(ws::Opcode opcode, std::string_view payload);
  error_code writeWithoutWaiting(std::array<std::uint8_t, ws::kMaxServerHeaderSize>& header,
                                 std::size_t& header_size, std::string_view& payload);
  asio::awaitable<error_code> sendWithinLimit(ws::Opcode opcode, std::string_view payload);
  void enqueue(Outgoing frame);
  void writeFront();
  void onWritten(error_code ec);
  void failWrites(error_code ec);
  void abandonWrites(error_code reason);

  Server& server_;
  asio::any_io_executor executor_;
  tcp::socket socket_;
  const RequestContext ctx_;
  const std::size_t max_message_bytes_;

  ws::Inbox inbox_;

  // The write queue shared by the connection's own loop and by broadcasts:
  // one frame at a time, in the order queued.
  std::list<Outgoing> outbox_;
  std::size_t outbox_bytes_ = 0;
  bool writing_ = false;
  error_code write_failure_;  // once set, every write fails with it
};

WebSocketConnection::Registration::Registration(WebSocketConnection& connection)
    : server_(connection.server_), connection_(connection.shared_from_this()) {
  std::unique_lock lock(server_.connMu);
  server_.connections.insert(connection_);
}

WebSocketConnection::Registration::~Registration() {
  std::unique_lock lock(server_.connMu);
  server_.connections.erase(connection_);
}

asio::awaitable<void> WebSocketConnection::Serve(std::shared_ptr<WebSocketConnection>) {
  {
    const Registration registration(*this);
    Logf("New WebSocket connection from %s", ctx_.remote_address);
    while (true) {
      std::string assembled;
      const ReadOutcome read = co_await readMessage(assembled);
      if (read.kind == ReadOutcome::Kind::kPeerClosed && read.close.code != ws::kCloseGoingAway) {
        Logf("WebSocket error: %v", ws::CloseDescription(read.close));
      }
      if (read.kind != ReadOutcome::Kind::kMessage) break;
      const std::string reply = server_.handleMessage(ctx_, read.message);
      std::string().swap(assembled);
      if (const error_code ec = co_await send(ws::kText, reply)) {
        Logf("WebSocket write error: %v", ec.message());
        break;
      }
    }
  }
  error_code ignored;
  socket_.close(ignored);
}

// Reads frames until one completes a data message, answering control frames
// on the way. A message that arrived whole in one frame is handed out in place;
// fragments are joined in `assembled`.
asio::awaitable<ReadOutcome> WebSocketConnection::readMessage(std::string& assembled) {
  bool message_open = false;
  while (true) {
    if (inbox_.size() == 0 && co_await awaitData()) co_return ReadOutcome{};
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

    if (ws::IsControl(header.opcode)) {
      std::optional<ReadOutcome> end = co_await answerControl(header);
      if (!end) continue;
      co_return std::move(*end);
    }
    if (header.payload_length > max_message_bytes_ - assembled.size()) {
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
    if (co_await readPayload(header, assembled)) co_return ReadOutcome{};
    if (header.fin) co_return ReadOutcome{ReadOutcome::Kind::kMessage, assembled, {}};
  }
}

// Pings get their pong and pongs nothing; reading then goes on (no outcome).
// A close gets its echo and ends reading.
asio::awaitable<std::optional<ReadOutcome>> WebSocketConnection::answerControl(
    const ws::FrameHeader& header) {
  std::string payload;
  if (co_await readPayload(header, payload)) co_return ReadOutcome{};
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
asio::awaitable<ReadOutcome> WebSocketConnection::failProtocol(std::uint16_t code,
                                                               std::string_view problem) {
  co_await sendWithinLimit(ws::kClose, ws::EncodeClosePayload(code, problem));
  co_return ReadOutcome{};
}

// Waits until something was read into the empty inbox, or the socket is at
// least readable. Under load the peer has usually sent its next message by
// the time the other connections had their turn, so after one yield a read
// that does not wait comes first. Only when nothing came is the reactor asked
// to watch the socket, with no buffer held meanwhile.
asio::awaitable<error_code> WebSocketConnection::awaitData() {
  co_await asio::post(executor_, asio::deferred);
  const std::span<char> space = inbox_.PrepareRead();
  error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(space), ec);
  inbox_.CommitRead(n);
  if (!ec) co_return ec;
  inbox_.Release();
  if (ec != asio::error::would_block) co_return ec;
  std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_read, kNoThrow);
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
// through the inbox.
asio::awaitable<error_code> WebSocketConnection::readPayload(const ws::FrameHeader& header,
                                                             std::string& out) {
  const std::size_t start = out.size();
  const std::size_t from_inbox = std::min<std::uint64_t>(header.payload_length, inbox_.size());
  out.append(inbox_.data(), from_inbox);
  inbox_.Consume(from_inbox);
  out.resize(start + header.payload_length);
  if (out.size() > start + from_inbox) {
    auto [ec, n] = co_await asio::async_read(
        socket_, asio::buffer(out.data() + start + from_inbox, out.size() - start - from_inbox),
        kNoThrow);
    if (ec) co_return ec;
  }
  ws::ApplyMask({out.data() + start, out.size() - start}, header.mask_key, 0);
  co_return error_code();
}

// Writes one final frame and waits until it is out. With nothing queued
// before it, the frame is written straight away and usually fits whole into
// the socket; only what does not goes through the queue.
asio::awaitable<error_code> WebSocketConnection::send(ws::Opcode opcode, std::string_view payload) {
  std::array<std::uint8_t, ws::kMaxServerHeaderSize> header;
  std::size_t header_size = ws::EncodeFrameHeader(opcode, payload.size(), header);
  if (outbox_.empty() && !write_failure_) {
    if (const error_code ec = writeWithoutWaiting(header, header_size, payload)) {
      failWrites(ec);
      co_return ec;
    }
    if (header_size == 0 && payload.empty()) co_return error_code();
  }
  auto [ec] = co_await asio::async_initiate<decltype(kNoThrow), void(error_code)>(
      [&](auto handler) {
        enqueue(Outgoing{header, header_size, payload, nullptr, std::move(handler)});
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

void WebSocketConnection::QueueBroadcast(std::shared_ptr<const std::string> frame) {
  if (!outbox_.empty() && outbox_bytes_ + frame->size() > kMaxQueuedBytes) {
    abandonWrites(asio::error::no_buffer_space);
    return;
  }
  const std::string_view payload = *frame;
  enqueue(Outgoing{{}, 0, payload, std::move(frame), nullptr});
}

void WebSocketConnection::enqueue(Outgoing frame) {
  if (write_failure_) {
    // Posted, not called: the awaiting coroutine is still initiating.
    if (frame.done) {
      asio::post(executor_, [done = std::move(frame.done), ec = write_failure_]() mutable {
        std::move(done)(ec);
      });
    }
    return;
  }
  outbox_bytes_ += frame.header_size + frame.payload.size();
  outbox_.push_back(std::move(frame));
  if (!writing_) writeFront();
}

void WebSocketConnection::writeFront() {
  writing_ = true;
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
  if (outbox_.empty()) {
    writing_ = false;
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

namespace {

// A coroutine of its own, so the reply's bytes are gone once it is written.
asio::awaitable<error_code> WriteHandshakeReply(tcp::socket& socket,
                                                const WebSocketAcceptance& acceptance) {
  const std::string reply = HandshakeReply(acceptance.accept_key);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), kNoThrow);
  co_return ec;
}

}  // namespace

asio::awaitable<void> ServeWebSocket(Server& server, tcp::socket socket, std::string already_read,
                                     WebSocketAcceptance acceptance, RequestContext ctx,
                                     std::size_t max_message_bytes) {
  error_code ignored;
  // Replies are small and each is written whole; holding one back until the
  // previous is acknowledged would only add latency.
  socket.set_option(tcp::no_delay(true), ignored);
  // Reads and writes are first tried without waiting; only those that would
  // block are handed to the reactor.
  socket.non_blocking(true, ignored);
  if (!already_read.empty()) {
    Logf("WebSocket upgrade error: %v", kDataBeforeHandshake);
    socket.close(ignored);
    co_return;
  }
  if (const error_code ec = co_await WriteHandshakeReply(socket, acceptance)) {
    Logf("WebSocket upgrade error: %v", ec.message());
    socket.close(ignored);
    co_return;
  }
  // A task of its own, so that nothing of the HTTP exchange that led here
  // stays alive, for as long as the connection is open.
  auto connection = std::make_shared<WebSocketConnection>(server, std::move(socket), std::move(ctx),
                                                          max_message_bytes);
  asio::co_spawn(connection->executor(), connection->Serve(connection), asio::detached);
}

void Server::Broadcast(const Value& message) {
  Result<std::string> json = Marshal(message);
  if (!json.ok()) return;
  auto frame = std::make_shared<const std::string>(ws::EncodeFrame(ws::kText, *json));
  std::vector<std::shared_ptr<WebSocketConnection>> targets;
  {
    std::shared_lock lock(connMu);
    targets.assign(connections.begin(), connections.end());
  }
  for (std::shared_ptr<WebSocketConnection>& target : targets) {
    asio::post(target->executor(), [target, frame] { target->QueueBroadcast(frame); });
  }
}

std::size_t Server::connectionCount() const {
  std::shared_lock lock(connMu);
  return connections.size();
}

}  // namespace mcp
