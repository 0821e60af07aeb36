#include "transport/connection.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <tuple>
#include <utility>

#include "quillmar/mcp/server/log.h"
#include "quillmar/mcp/transport/plain_error.h"
#include "transport/boost_names.h"
#include "transport/listen_address.h"
#include "transport/yield.h"

namespace mcp::transport {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::deferred);

// Marks a head that holding would have passed the memory budget.
const beast::error_code kOverBudget = asio::error::no_buffer_space;

// A body that no handler read is consumed up to this size so the connection
// can carry the next request; a longer one costs the connection instead.
constexpr std::size_t kMaxSkippedBodyBytes = 256 << 10;

// Past a large request, the connection gives its grown buffers back rather
// than holding them for the rest of its life.
constexpr std::size_t kRetainedBufferBytes = 64 << 10;

// The "Date" value for now, formatted once per second per thread. Kept out
// of line: inlined into a coroutine, clang would keep its thread's variables
// across a suspension (see CMakeLists.txt).
[[gnu::noinline]] std::string_view HttpDate() {
  thread_local std::time_t formatted_second = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formatted_second = now;
  }
  return {text, length};
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Informational, 204 and 304 answers carry neither a body nor its length.
bool ForbidsBody(http::status status) {
  return http::to_status_class(status) == http::status_class::informational ||
         status == http::status::no_content || status == http::status::not_modified;
}

void ReleaseIfLarge(std::string& text) {
  if (text.capacity() > kRetainedBufferBytes) std::string().swap(text);
}

}  // namespace

// The task of one connection: reads a request head, lets the handler answer,
// writes the answer, and goes on while both sides keep the connection.
class Connection {
 public:
  explicit Connection(Exchange& exchange)
      : exchange_(exchange),
        settings_(exchange.settings_),
        entry_(*exchange.entry_),
        reply_hold_(settings_.budget) {}

  // Each step of the common path (the head and body already read, the reply
  // taken by the socket at once) is done in place; only a step that has to
  // wait goes through a coroutine of its own, each of which costs a frame.
  asio::awaitable<void> Serve() {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      StartRequest();
      // After a reply the next request is usually on its way: the other
      // connections have their turn first, then the head is read without
      // waiting. Only when it has not arrived is the reactor asked to wait
      // for it, which under load spares it a round per request.
      if (exchange_.buffer_.size() == 0) {
        const std::optional<Clock::time_point> yielded = yield_timing_.Start();
        co_await YieldTo(executor);
        if (yielded) settings_.observer->Rescheduled(Clock::now() - *yielded);
      }
      beast::error_code ec = ReadHeadNow();
      if (ec == asio::error::would_block) ec = co_await ReadHeadWhenReady();
      exchange_.HoldBuffers();
      if (!ec) ec = CheckBodyFraming(*exchange_.parser_);
      if (ec) {
        co_await AnswerUnreadableHead(ec);
        co_return;
      }
      if (entry_.reserve() && !settings_.reserve_admits(exchange_.request())) {
        ServiceUnavailable(exchange_.response_);
        exchange_.close_after_response_ = true;
      } else if (IsServerWideOptions()) {
        exchange_.response_.result(http::status::ok);
      } else {
        co_await settings_.handler(exchange_);
        if (exchange_.taken_over_) co_return;
      }
      if (!exchange_.parser_->is_done()) co_await SkipUnreadBody();
      if (!HoldReply(reply_hold_, exchange_.response_.body())) RefuseReply();
      // Answered: a client slow to take the reply holds the reply alone.
      ReleaseIfLarge(exchange_.body_);
      exchange_.HoldBuffers();
      const bool keep_alive = exchange_.parser_->get().keep_alive() &&
                              !exchange_.close_after_response_ && !settings_.Stopping() &&
                              !entry_.reserve();
      PrepareResponse(exchange_.request().version(), keep_alive);
      ec = WriteNow();
      if (ec == asio::error::would_block) ec = co_await WriteRest();
      ReleaseReply();
      if (exchange_.after_response_) std::exchange(exchange_.after_response_, nullptr)();
      if (ec) co_return;
      if (!keep_alive) {
        co_await Close();
        co_return;
      }
      ReleaseLargeBuffers();
    }
  }

 private:
  void StartRequest() {
    auto& parser = exchange_.parser_.emplace();
    parser.header_limit(kMaxRequestHeadBytes);
    parser.body_limit(boost::none);
    exchange_.body_.clear();
    parser.get().body().storage = &exchange_.body_;
    exchange_.response_.clear();
    exchange_.response_.body().clear();
    exchange_.response_.result(http::status::ok);
    exchange_.continue_sent_ = false;
    exchange_.close_after_response_ = false;
  }

  // Reads what has arrived of the head without waiting, each read within
  // what the budget granted before it.
  beast::error_code ReadHeadNow() {
    beast::error_code ec;
    do {
      if (!exchange_.GrantHeadRead()) return kOverBudget;
      http::read_header(exchange_.socket_, exchange_.buffer_, *exchange_.parser_, ec);
    } while (ec == http::error::buffer_overflow && exchange_.HeadGrantSpent());
    return ec;
  }

  // Waits for the next request while the connection is idle, then for the
  // rest of its head, each within its deadline. Read by pieces, so that what
  // an unfinished head holds is weighed against the budget as it grows.
  asio::awaitable<beast::error_code> ReadHeadWhenReady() {
    const ConnectionLimits& limits = settings_.limits;
    const bool reserve = entry_.reserve();
    // A wake-up that brought no byte leaves the connection idle: taken for
    // the start of a head, it could not be closed to make room until the
    // head's deadline.
    while (exchange_.buffer_.size() == 0) {
      // Even during an orderly stop: the client may be writing its next
      // request already, and the stop closes the connection only once it
      // has been quiet for a while (see ConnectionRegistry::CloseIdle).
      entry_.Await(Wait::kIdle, reserve ? kReserveTimeLimit : limits.idle_timeout);
      auto [ec] = co_await exchange_.socket_.async_wait(tcp::socket::wait_read, kAwait);
      if (!entry_.EndIdle()) co_return http::error::end_of_stream;
      if (ec) co_return ec;
      ec = ReadHeadNow();
      if (ec != asio::error::would_block) co_return ec;
    }
    entry_.Await(Wait::kHead, reserve ? kReserveTimeLimit : limits.header_timeout);
    beast::error_code ec;
    while (!ec && !exchange_.parser_->is_header_done()) {
      if (!exchange_.GrantHeadRead()) {
        ec = kOverBudget;
        break;
      }
      std::tie(ec, std::ignore) = co_await http::async_read_some(
          exchange_.socket_, exchange_.buffer_, *exchange_.parser_, kAwait);
      if (ec == http::error::buffer_overflow && exchange_.HeadGrantSpent()) ec = {};
    }
    entry_.Done();
    co_return ec;
  }

  // "OPTIONS *" asks about the server as a whole; no handler is meant by it.
  bool IsServerWideOptions() const {
    const RequestHead& request = exchange_.request();
    return request.method() == http::verb::options && request.target() == "*";
  }

  // A head cut off by its deadline gets 408 only when part of it came: a
  // connection that sent nothing is closed without a word.
  asio::awaitable<void> AnswerUnreadableHead(const beast::error_code& ec) {
    const Clock::time_point started = Clock::now();
    exchange_.ReleaseBuffers();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      PlainError(exchange_.response_, http::status::request_header_fields_too_large,
                 "Request Header Fields Too Large");
    } else if (ec == kOverBudget) {
      ServiceUnavailable(exchange_.response_);
    } else if (IsParseError(ec)) {
      PlainError(exchange_.response_, http::status::bad_request, "Bad Request");
    } else if (ec == http::error::partial_message && entry_.timed_out()) {
      PlainError(exchange_.response_, http::status::request_timeout, "Request Timeout");
    } else {
      co_await Close();
      co_return;
    }
    PrepareResponse(11, false);
    if (WriteNow() == asio::error::would_block) co_await WriteRest();
    if (settings_.access_log) LogUnreadableRequest(started);
    co_await Close();
  }

  // Its method and path are not known: the head could not be read.
  void LogUnreadableRequest(std::chrono::steady_clock::time_point started) const {
    LogAccess(HttpAccess{.status = exchange_.response_.result_int(),
                         .duration = Clock::now() - started,
                         .peer = exchange_.context().remote_address});
  }

  // Consumes what is left of the request body so the next request can be
  // read, unless the connection is ending anyway or the client was told
  // nothing and may still be waiting to send it.
  asio::awaitable<void> SkipUnreadBody() {
    auto& parser = *exchange_.parser_;
    if (parser.is_done() || exchange_.close_after_response_) co_return;
    const auto length = parser.content_length();
    const bool client_waits = ExpectsContinue(exchange_.request()) && !exchange_.continue_sent_;
    if (client_waits || (length && *length > kMaxSkippedBodyBytes)) {
      exchange_.close_after_response_ = true;
      co_return;
    }
    parser.get().body().discard = true;
    parser.body_limit(kMaxSkippedBodyBytes);
    entry_.Await(Wait::kBody, settings_.limits.body_timeout);
    auto [ec, body_bytes] =
        co_await http::async_read(exchange_.socket_, exchange_.buffer_, parser, kAwait);
    entry_.Done();
    if (ec) exchange_.close_after_response_ = true;
  }

  // Lays out the reply's bytes in `wire_`: its head, completed with the
  // date, the connection's fate and the body's length, then its body.
  void PrepareResponse(unsigned version, bool keep_alive) {
    Response& response = exchange_.response_;
    response.version(version);
    const bool no_body = ForbidsBody(response.result());
    if (no_body) response.body().clear();
    const bool head_only =
        exchange_.parser_->is_header_done() && exchange_.request().method() == http::verb::head;
    SerializeHead(response, keep_alive, !no_body);
    wire_ = {asio::buffer(head_), asio::buffer(response.body())};
    if (head_only) wire_[1] = asio::const_buffer();
    wire_written_ = 0;
  }

  // The request was answered, but the answer cannot be held: the client is
  // told the server is busy, as for a request it could not hold, and the
  // answer's memory goes back at once.
  void RefuseReply() {
    std::string().swap(exchange_.response_.body());
    ServiceUnavailable(exchange_.response_);
    exchange_.close_after_response_ = true;
  }

  void ReleaseReply() {
    ReleaseIfLarge(exchange_.response_.body());
    reply_hold_.Resize(0);
  }

  // The reply usually fits into the socket at once: written without
  // waiting, it spares a suspension. would_block leaves the rest to
  // WriteRest.
  beast::error_code WriteNow() {
    beast::error_code ec;
    wire_written_ = asio::write(exchange_.socket_, wire_, ec);
    return ec;
  }

  asio::awaitable<beast::error_code> WriteRest() {
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(wire_);
    rest.consume(wire_written_);
    entry_.Await(Wait::kWrite, settings_.limits.body_timeout);
    auto [ec, written] = co_await asio::async_write(exchange_.socket_, rest, kAwait);
    entry_.Done();
    co_return ec;
  }

  // The head as Beast's header writer would lay it out had the date, the
  // connection's fate and the length been set as fields, which no handler
  // sets: written straight, they cost no field nodes per reply.
  void SerializeHead(const Response& response, bool keep_alive, bool with_length) {
    head_.clear();
    const unsigned version = response.version();
    const unsigned status = response.result_int();
    head_.append("HTTP/", 5);
    head_.push_back(static_cast<char>('0' + version / 10 % 10));
    head_.push_back('.');
    head_.push_back(static_cast<char>('0' + version % 10));
    head_.push_back(' ');
    AppendNumber(status);  // three digits, as every status has
    head_.push_back(' ');
    const beast::string_view reason = response.reason();
    head_.append(reason.data(), reason.size());
    head_.append("\r\n", 2);
    for (const auto& field : response) {
      AppendField(field.name_string(), field.value());
    }
    AppendField("Date", HttpDate());
    // HTTP/1.1 keeps a connection unless told otherwise; 1.0 the other way.
    if (version < 11 && keep_alive) AppendField("Connection", "keep-alive");
    if (version >= 11 && !keep_alive) AppendField("Connection", "close");
    if (with_length) {
      head_.append("Content-Length: ", 16);
      AppendNumber(response.body().size());
      head_.append("\r\n", 2);
    }
    head_.append("\r\n", 2);
  }

  void AppendField(beast::string_view name, beast::string_view value) {
    head_.append(name.data(), name.size());
    head_.append(": ", 2);
    head_.append(value.data(), value.size());
    head_.append("\r\n", 2);
  }

  void AppendNumber(std::size_t number) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    head_.append(digits, end);
  }

  // Ends the connection after its last response. What the client still sends
  // is read and dropped until it closes its side: closing with unread input
  // makes the kernel answer with a reset, which can destroy that response
  // before the client has read it.
  asio::awaitable<void> Close() {
    // Nothing of the connection is needed any more, so it goes before the
    // drain, which may last seconds.
    exchange_.ReleaseBuffers();
    std::string().swap(exchange_.response_.body());
    std::string().swap(head_);
    tcp::socket& socket = exchange_.socket_;
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char scratch[4096];
    entry_.Await(Wait::kDrain, kDrainTimeLimit);
    for (std::size_t drained = 0; drained < kMaxSkippedBodyBytes;) {
      auto [ec, read] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) break;
      drained += read;
    }
    exchange_.entry_.reset();
    socket.close(ignored);
  }

  // The request's body went once it was answered (see Serve).
  void ReleaseLargeBuffers() {
    ReleaseIfLarge(head_);
    if (exchange_.buffer_.size() == 0 && exchange_.buffer_.capacity() > kRetainedBufferBytes) {
      exchange_.buffer_.shrink_to_fit();
    }
    exchange_.HoldBuffers();
  }

  using Clock = std::chrono::steady_clock;

  Exchange& exchange_;
  const ConnectionSettings& settings_;
  ConnectionEntry& entry_;
  std::string head_;                        // the head of the reply being written
  std::array<asio::const_buffer, 2> wire_;  // its head and body
  std::size_t wire_written_ = 0;            // how much of them WriteNow sent
  BudgetHold reply_hold_;                   // what the reply holds of the budget
  YieldTiming yield_timing_;
};

asio::awaitable<void> ServeConnection(tcp::socket socket, std::unique_ptr<ConnectionEntry> entry,
                                      const ConnectionSettings& settings) {
  const ObservedTask task(*settings.observer, TransportObserver::Task::kHttpConnection);
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  Exchange exchange(std::move(socket), ec ? std::string() : FormatPeer(peer), std::move(entry),
                    settings);
  co_await Connection(exchange).Serve();
}

}  // namespace mcp::transport
