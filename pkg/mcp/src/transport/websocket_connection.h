// A WebSocket connection after its handshake: one session, the loop that
// reads each message and answers it, and the write queue that its replies,
// its automatic answers, what its session sends and broadcasts share.
// Reading lives in websocket_reader.cc, writing in websocket_writer.cc.
#ifndef MCP_TRANSPORT_WEBSOCKET_CONNECTION_H_
#define MCP_TRANSPORT_WEBSOCKET_CONNECTION_H_

#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/server/session.h"
#include "quillmar/mcp/transport/detail/connection_registry.h"
#include "quillmar/mcp/transport/detail/websocket_hub.h"
#include "quillmar/mcp/transport/memory_budget.h"
#include "transport/boost_names.h"
#include "transport/websocket_frame.h"
#include "transport/websocket_inbox.h"
#include "transport/yield.h"

namespace mcp {

namespace asio = boost::asio;
namespace ws = websocket;
using asio::ip::tcp;
using boost::system::error_code;

// Failures come back as values; nothing of a connection throws on a failed
// operation.
inline constexpr auto kNoThrow = asio::as_tuple(asio::deferred);

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection>,
                            private SessionSink {
 public:
  WebSocketConnection(WebSocketHub& hub, tcp::socket socket, RequestContext ctx,
                      std::unique_ptr<transport::ConnectionEntry> entry)
      : hub_(hub),
        executor_(socket.get_executor()),
        socket_(std::move(socket)),
        entry_(std::move(entry)),
        ctx_(std::move(ctx)),
        session_(hub.server().OpenSession(*this, TransportKind::kWebSocket)),
        message_hold_(hub.budget()),
        answered_(executor_),
        write_deadline_(executor_),
        liveness_(executor_) {}

  // Where the connection's work runs, one step at a time: the socket's
  // executor (see ServeWebSocket).
  const asio::any_io_executor& executor() const { return executor_; }

  // The connection's whole life after the handshake; `self` keeps it alive
  // meanwhile. Runs on `executor()`.
  asio::awaitable<void> Serve(std::shared_ptr<WebSocketConnection> self);

  // Queues a complete frame behind everything already queued. Runs on `executor()`.
  void QueueBroadcast(std::shared_ptr<const std::string> frame);

  // Ends the connection with close code 1001 once the reply being written,
  // if any, is out. Runs on `executor()`.
  void GoAway();

 private:
  // Why reading a message stopped. Only a close from the peer may be logged.
  struct ReadOutcome {
    enum class Kind { kMessage, kPeerClosed, kFailed };
    Kind kind = Kind::kFailed;
    std::string_view message;  // kMessage: valid until the next read
    ws::CloseFrame close;      // kPeerClosed
  };

  // Keeps the connection in its hub for its own lifetime, also
  // when serving ends by an exception.
  class Registration {
   public:
    explicit Registration(WebSocketConnection& connection);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    WebSocketHub& hub_;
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

  // Queues `message` from any thread, to be sent as one text frame; false
  // once the connection has ended.
  bool Send(std::string message) override;
  void queueText(std::string message);

  // The answer to a message when it is ready at once; otherwise nothing, and
  // finishLate gets it on the executor.
  std::optional<Answered> answer(std::string_view message);
  void finishLate(Answered late, std::chrono::steady_clock::time_point started);
  asio::awaitable<void> awaitAnswers(std::size_t at_most);

  asio::awaitable<ReadOutcome> readMessage(std::string& assembled);
  asio::awaitable<std::optional<ReadOutcome>> answerControl(const ws::FrameHeader& header);
  asio::awaitable<ReadOutcome> failProtocol(std::uint16_t code, std::string_view problem);
  error_code readWithoutWaiting();
  asio::awaitable<error_code> awaitData();
  asio::awaitable<void> closeGoingAway();
  asio::awaitable<error_code> fill(std::size_t wanted);
  asio::awaitable<error_code> readPayload(const ws::FrameHeader& header, std::string& out,
                                          transport::BudgetHold& hold);

  // What of a frame is still to be written after the write that did not wait.
  struct FrameRest {
    std::array<std::uint8_t, ws::kMaxServerHeaderSize> header;
    std::size_t header_size = 0;
    std::string_view payload;
  };

  asio::awaitable<error_code> send(ws::Opcode opcode, std::string_view payload);
  bool sendAtOnce(ws::Opcode opcode, std::string_view payload, FrameRest& rest, error_code& ec);
  asio::awaitable<error_code> sendRest(FrameRest rest);
  error_code writeWithoutWaiting(std::array<std::uint8_t, ws::kMaxServerHeaderSize>& header,
                                 std::size_t& header_size, std::string_view& payload);
  asio::awaitable<error_code> sendWithinLimit(ws::Opcode opcode, std::string_view payload);
  void enqueue(Outgoing frame);
  void writeFront();
  void onWritten(error_code ec);
  void failWrites(error_code ec);
  void abandonWrites(error_code reason);
  void armWriteDeadline();
  void watchLiveness();
  void checkLiveness();
  void cutOff(error_code reason, std::string_view why);

  WebSocketHub& hub_;
  asio::any_io_executor executor_;
  tcp::socket socket_;
  // The connection's entry in its listener's registry, if it has one;
  // released before the socket closes.
  std::unique_ptr<transport::ConnectionEntry> entry_;
  const RequestContext ctx_;
  const std::shared_ptr<Session> session_;
  // Cleared once nothing more may be sent; read by Send on any thread.
  std::atomic<bool> open_ = true;

  ws::Inbox inbox_;
  // What the message being assembled holds of the hub's memory budget.
  transport::BudgetHold message_hold_;

  // The write queue shared by the connection's own loop and by broadcasts:
  // one frame at a time, in the order queued.
  std::list<Outgoing> outbox_;
  std::size_t outbox_bytes_ = 0;
  bool writing_ = false;

  // Set by GoAway. The wait for the next message is cut short for it; a
  // message being read or answered is finished first.
  bool going_away_ = false;
  bool waiting_between_messages_ = false;
  // How many yields in a row went without the read that does not wait,
  // after it last found nothing; 0 while it finds the next message.
  std::uint8_t reads_skipped_ = 0;
  transport::YieldTiming yield_timing_;
  // Standard-dialect answers still being worked on; `answered_` is cancelled
  // as each one arrives, for a reader that waits for them.
  std::size_t in_flight_ = 0;
  asio::steady_timer answered_;
  error_code write_failure_;  // once set, every write fails with it
  // Set once the connection was cut off and said why in the log.
  bool cut_off_ = false;
  bool close_sent_ = false;  // once set, nothing more is queued

  // The frame at the front of the queue must be out within the reply
  // deadline; counting written frames tells an expiry meant for one that
  // has gone out since.
  asio::steady_timer write_deadline_;
  std::uint64_t frames_written_ = 0;

  // Checked once per ping interval: frames seen since the last check mean
  // the peer is alive; none, a ping; none again within the pong timeout, a
  // cut. Once per interval rather than per message, so that a busy
  // connection pays nothing for it.
  asio::steady_timer liveness_;
  std::uint32_t frames_received_ = 0;
  std::uint32_t frames_at_check_ = 0;
  bool ping_outstanding_ = false;
  bool ended_ = false;
};

}  // namespace mcp

#endif  // MCP_TRANSPORT_WEBSOCKET_CONNECTION_H_
