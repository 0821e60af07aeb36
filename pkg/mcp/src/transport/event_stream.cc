#include "transport/event_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "transport/boost_names.h"

namespace mcp::transport {

std::string FormatEvent(std::string_view id, std::string_view type, std::string_view data) {
  std::string event;
  event.reserve(data.size() + id.size() + type.size() + 24);
  if (!id.empty()) event.append("id: ").append(id).push_back('\n');
  if (!type.empty()) event.append("event: ").append(type).push_back('\n');
  for (;;) {
    const std::size_t end = data.find('\n');
    event.append("data: ").append(data.substr(0, end)).push_back('\n');
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  event.push_back('\n');
  return event;
}

std::string EventStreamHead(std::string_view extra) {
  std::string head(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache, no-transform\r\n"
      "X-Accel-Buffering: no\r\n"
      "Connection: close\r\n");
  head.append(extra).append("\r\n");
  return head;
}

std::string PrimingEvent(std::string_view id) {
  std::string event("id: ");
  event.append(id).append("\nretry: ").append(std::to_string(kStreamRetry.count()));
  event.append("\ndata: \n\n");
  return event;
}

EventChannel::EventChannel(asio::any_io_executor executor, MemoryBudget* budget, std::size_t bound)
    : hold_(budget), bound_(bound), timer_(std::move(executor)) {}

bool EventChannel::Push(std::string_view event) {
  {
    const std::lock_guard lock(mu_);
    const std::size_t size = queued_.size() + event.size();
    if (finished_ || size > bound_ || !hold_.Resize(size)) return false;
    queued_.append(event);
  }
  Wake();
  return true;
}

void EventChannel::SetAnswer(mcp::Answered answer) {
  {
    const std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  Wake();
}

void EventChannel::Finish() {
  {
    const std::lock_guard lock(mu_);
    finished_ = true;
  }
  Wake();
}

// The timer belongs to the stream's executor, so it is cancelled there; the
// channel lives until the posted wake-up has run.
void EventChannel::Wake() {
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> EventChannel::Wait(std::chrono::steady_clock::duration most) {
  {
    const std::lock_guard lock(mu_);
    if (!queued_.empty() || finished_ || answer_) co_return;
  }
  timer_.expires_after(most);
  co_await timer_.async_wait(asio::as_tuple(asio::deferred));
}

std::string EventChannel::Take() {
  const std::lock_guard lock(mu_);
  std::string taken = std::move(queued_);
  queued_.clear();
  hold_.Resize(0);
  return taken;
}

bool EventChannel::HasEvents() {
  const std::lock_guard lock(mu_);
  return !queued_.empty();
}

bool EventChannel::finished() {
  const std::lock_guard lock(mu_);
  return finished_;
}

std::optional<mcp::Answered> EventChannel::TakeAnswer() {
  const std::lock_guard lock(mu_);
  return std::exchange(answer_, std::nullopt);
}

bool EventChannel::answered() {
  const std::lock_guard lock(mu_);
  return answer_.has_value();
}

asio::awaitable<bool> WriteAll(tcp::socket& socket, ConnectionEntry& entry, std::string_view bytes,
                               std::chrono::seconds write_limit) {
  entry.Await(Wait::kWrite, write_limit);
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::deferred));
  entry.Done();
  co_return !ec;
}

// A read, not a wait for readiness: under load a readiness wait was seen to
// end while the client was still there (readiness left from the bytes the
// head's reader had already taken), which ended live streams; a read that
// finds nothing waits again, and ends only on a byte or the client's close.
void FinishWhenClientLeaves(tcp::socket& socket, std::shared_ptr<EventChannel> channel) {
  auto byte = std::make_shared<char>();
  socket.async_read_some(asio::buffer(byte.get(), 1),
                         [channel = std::move(channel), byte](const beast::error_code&,
                                                              std::size_t) { channel->Finish(); });
}

asio::awaitable<void> WriteEventStream(tcp::socket& socket, ConnectionEntry& entry,
                                       EventChannel& channel, std::chrono::seconds write_limit) {
  for (;;) {
    const bool finished = channel.finished();
    std::string events = channel.Take();
    if (events.empty() && !finished) {
      // Between events the stream is idle, as a connection between requests
      // is: an orderly stop closes it, and so does making room for a new
      // connection; either ends it by its client-gone wait, and its client
      // may come back for what followed its last event.
      entry.Await(Wait::kIdle, std::chrono::seconds(0));
      co_await channel.Wait(kStreamKeepAlive);
      entry.Done();
      events = channel.Take();
      if (events.empty() && !channel.finished()) events = ":\n\n";
    }
    if (!events.empty() && !co_await WriteAll(socket, entry, events, write_limit)) co_return;
    if (finished) co_return;
  }
}

TakenConnection::TakenConnection(Exchange& exchange)
    : socket(std::move(exchange.socket())), entry(exchange.TakeEntry()) {
  exchange.TakeOver();
  // Said for the access line; the stream writes its own head.
  exchange.response().result(http::status::ok);
}

TakenConnection::~TakenConnection() {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  entry.reset();
  socket.close(ignored);
}

}  // namespace mcp::transport
