// Server-sent events: how one event is laid out, and the queue between the
// threads that send a client messages and the coroutine that writes them
// onto that client's open event stream.
//
//   auto channel = std::make_shared<EventChannel>(executor, &budget, bound);
//   channel->Push(FormatEvent("7", "message", json));  // from any thread
//   co_await WriteEventStream(socket, entry, channel, limits);
#ifndef MCP_TRANSPORT_EVENT_STREAM_H_
#define MCP_TRANSPORT_EVENT_STREAM_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/detail/connection_registry.h"
#include "quillmar/mcp/transport/exchange.h"
#include "quillmar/mcp/transport/memory_budget.h"

namespace mcp::transport {

// How long a client waits before it reconnects to a stream that broke, as
// the priming event tells it.
inline constexpr std::chrono::milliseconds kStreamRetry{1000};

// An idle stream carries a comment this often, so that a client that went
// away is noticed by the failed write and proxies keep the stream open.
inline constexpr std::chrono::seconds kStreamKeepAlive{15};

// One event: its id (none when empty), its type (none when empty) and its
// data, one "data:" line per line of it.
std::string FormatEvent(std::string_view id, std::string_view type, std::string_view data);

// The head of a response that is an event stream, ending the connection
// with the stream, with `extra` (complete header lines) among its fields.
std::string EventStreamHead(std::string_view extra = {});

// The priming event of a resumable stream: its id, for the client to name
// when it reconnects, and how long it waits before it does.
std::string PrimingEvent(std::string_view id);

// What is queued for one stream, written by its coroutine. Events come from
// any thread, each posted wake-up lands on the stream's executor, which is
// its connection's loop and so runs on one thread: a wake-up cannot run
// between the coroutine's look at the queue and its wait. What is queued is
// bounded and held against the memory budget.
class EventChannel : public std::enable_shared_from_this<EventChannel> {
 public:
  EventChannel(boost::asio::any_io_executor executor, MemoryBudget* budget, std::size_t bound);

  // Queues one formatted event; false when the stream is finished or the
  // event would pass the bound or the budget.
  bool Push(std::string_view event);
  // The final reply of a POST's stream, which ends the wait for it.
  void SetAnswer(mcp::Answered answer);
  // No more events: the stream ends after what is queued.
  void Finish();

  // Waits, on the executor, until something is queued, the stream is
  // finished or answered, or `most` has passed.
  boost::asio::awaitable<void> Wait(std::chrono::steady_clock::duration most);

  // Takes what is queued.
  std::string Take();
  bool HasEvents();
  bool finished();
  std::optional<mcp::Answered> TakeAnswer();
  bool answered();

 private:
  void Wake();

  std::mutex mu_;
  std::string queued_;
  BudgetHold hold_;
  const std::size_t bound_;
  bool finished_ = false;
  std::optional<mcp::Answered> answer_;
  // Touched only on its executor.
  boost::asio::steady_timer timer_;
};

// Finishes `channel` once the client closes its side (or sends anything,
// which a stream's client has no reason to), so that a stream whose client
// left ends without waiting for a write to fail.
void FinishWhenClientLeaves(boost::asio::ip::tcp::socket& socket,
                            std::shared_ptr<EventChannel> channel);

// Writes what `channel` carries onto `socket` until the channel is finished
// or a write fails; each write has `write_limit` to be taken by the client.
// Waiting for events the connection counts as idle (see ConnectionEntry).
boost::asio::awaitable<void> WriteEventStream(boost::asio::ip::tcp::socket& socket,
                                              ConnectionEntry& entry, EventChannel& channel,
                                              std::chrono::seconds write_limit);

// Writes `bytes` within `write_limit`; false when the client did not take
// them.
boost::asio::awaitable<bool> WriteAll(boost::asio::ip::tcp::socket& socket, ConnectionEntry& entry,
                                      std::string_view bytes, std::chrono::seconds write_limit);

// A stream's connection, taken from the exchange: the stream is written
// straight onto it, and the connection ends with the stream.
struct TakenConnection {
  boost::asio::ip::tcp::socket socket;
  std::unique_ptr<ConnectionEntry> entry;

  explicit TakenConnection(Exchange& exchange);
  TakenConnection(const TakenConnection&) = delete;
  TakenConnection& operator=(const TakenConnection&) = delete;
  ~TakenConnection();
};

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_EVENT_STREAM_H_
