#include "quillmar/mcp/transport/exchange.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>
#include <tuple>
#include <utility>

#include "transport/boost_names.h"

namespace mcp::transport {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::deferred);

// The most one read takes from the socket.
constexpr std::size_t kReadBytes = 64 << 10;

// Room for the bytes past a complete head: one read beyond the head limit.
constexpr std::size_t kMaxBufferedBytes = kMaxRequestHeadBytes + kReadBytes;

// The first bytes that a connection's request buffers take are its own, like
// a WebSocket's inbox, and outside the memory budget: a request that fits
// them is read even while the budget is spent.
constexpr std::size_t kUnheldBufferBytes = 4 << 10;

}  // namespace

asio::awaitable<void> Answered() { co_return; }

bool ExpectsContinue(const RequestHead& request) {
  const auto expect = request.find(http::field::expect);
  return request.version() >= 11 && expect != request.end() &&
         beast::iequals(expect->value(), "100-continue");
}

std::string_view FirstValue(const RequestHead& request, http::field field) {
  const auto found = request.find(field);
  return found == request.end() ? std::string_view() : std::string_view(found->value());
}

beast::error_code CheckBodyFraming(const RequestParser& parser) {
  const RequestHead& request = parser.get();
  if (request.find(http::field::transfer_encoding) == request.end()) return {};
  if (parser.chunked() && request.version() >= 11) return {};
  return http::error::bad_transfer_encoding;
}

void RequestParser::on_field_impl(http::field name, beast::string_view name_string,
                                  beast::string_view value, beast::error_code& ec) {
  constexpr std::size_t kMaxStoredField = std::numeric_limits<std::uint16_t>::max() - 2;
  if (name_string.size() > kMaxStoredField || value.size() > kMaxStoredField) {
    ec = http::error::header_limit;
    return;
  }
  get().insert(name, name_string, value);
}

Exchange::Exchange(tcp::socket socket, std::string remote_address,
                   std::unique_ptr<ConnectionEntry> entry, const ConnectionSettings& settings)
    : socket_(std::move(socket)),
      entry_(std::move(entry)),
      settings_(settings),
      hold_(settings.budget, kUnheldBufferBytes),
      buffer_(kMaxBufferedBytes) {
  context_.remote_address = std::move(remote_address);
}

Exchange::~Exchange() {
  if (session_) session_->Close();
}

void Exchange::AfterResponse(std::function<void()> done) {
  if (after_response_) {
    done = [first = std::move(after_response_), then = std::move(done)] {
      first();
      then();
    };
  }
  after_response_ = std::move(done);
}

// The head's buffer may double what it holds with each read; its growth is
// held first, and the buffer's own limit keeps the read within it. The first
// grant leaves room in the free allowance for the body buffer a keep-alive
// connection keeps, so that its small requests take nothing from the shared
// budget.
bool Exchange::GrantHeadRead() {
  const std::size_t size = buffer_.size();
  const std::size_t first = kUnheldBufferBytes - std::min(body_.capacity(), kUnheldBufferBytes / 2);
  const std::size_t granted =
      std::max(buffer_.capacity(), std::min(kMaxBufferedBytes, std::max(first, 2 * size)));
  if (!hold_.Resize(granted + body_.capacity())) return false;
  buffer_.max_size(granted);
  return true;
}

bool Exchange::HeadGrantSpent() const {
  return buffer_.size() == buffer_.max_size() && buffer_.max_size() < kMaxBufferedBytes;
}

// What is buffered goes into the body, and so may each read: the read
// buffer grows with the body up to one full read, and the body's storage has
// room for all the buffer can hold, both held before the read.
bool Exchange::GrantBodyRead(std::size_t body_bound, bool reading) {
  std::size_t buffer_capacity = buffer_.capacity();
  if (reading) {
    buffer_capacity =
        std::max(buffer_capacity, std::clamp(body_.size(), kUnheldBufferBytes, kReadBytes));
  }
  const std::size_t incoming = reading ? buffer_capacity : buffer_.size();
  if (!GrowHeld(hold_, body_, incoming, body_bound, buffer_capacity)) return false;
  if (reading) {
    buffer_.reserve(buffer_capacity);
    buffer_.max_size(buffer_.capacity());
  }
  return true;
}

void Exchange::HoldBuffers() { hold_.Resize(buffer_.capacity() + body_.capacity()); }

void Exchange::ReleaseBuffers() {
  std::string().swap(body_);
  buffer_.clear();
  buffer_.shrink_to_fit();
  hold_.Resize(0);
}

std::optional<BodyRead> Exchange::ReadBufferedBody(std::size_t limit) {
  auto& parser = *parser_;
  if (parser.is_done()) return BodyRead::kComplete;
  if (const auto length = parser.content_length(); length && *length > limit) {
    close_after_response_ = true;
    return BodyRead::kTooLarge;
  }
  if (ExpectsContinue(request()) && !continue_sent_) return std::nullopt;
  // The parser counts the limit down as the body comes, so it is set once:
  // here, where the body starts to be read.
  parser.body_limit(limit);
  if (!GrantBodyRead(BodyBound(limit), false)) return OverBudget();
  const beast::error_code ec = ParseBuffered();
  if (!ec && !parser.is_done()) return std::nullopt;
  return BodyReadResult(ec);
}

asio::awaitable<BodyRead> Exchange::ReadRestOfBody(std::size_t limit) {
  // Only a client waiting for its interim answer made ReadBufferedBody stop
  // before the body started; it reads the buffered part once that is sent.
  if (!continue_sent_ && ExpectsContinue(request())) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    continue_sent_ = true;
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwait);
    if (ec) {
      close_after_response_ = true;
      co_return BodyRead::kFailed;
    }
    if (std::optional<BodyRead> read = ReadBufferedBody(limit)) co_return *read;
  }
  // Read by pieces, so that what the body holds is weighed against the
  // budget as it grows.
  entry_->Await(Wait::kBody, settings_.limits.body_timeout);
  const std::size_t bound = BodyBound(limit);
  beast::error_code ec;
  while (!ec && !parser_->is_done()) {
    if (!GrantBodyRead(bound, true)) {
      entry_->Done();
      co_return OverBudget();
    }
    std::tie(ec, std::ignore) = co_await http::async_read_some(socket_, buffer_, *parser_, kAwait);
  }
  entry_->Done();
  co_return BodyReadResult(ec);
}

// A body never exceeds the length it declares, nor, without one, the limit.
std::size_t Exchange::BodyBound(std::size_t limit) const {
  const auto length = parser_->content_length();
  return length ? static_cast<std::size_t>(*length) : limit;
}

BodyRead Exchange::OverBudget() {
  close_after_response_ = true;
  ReleaseBuffers();
  return BodyRead::kOverBudget;
}

BodyRead Exchange::BodyReadResult(const beast::error_code& ec) {
  HoldBuffers();
  if (!ec) return BodyRead::kComplete;
  close_after_response_ = true;
  if (ec == http::error::body_limit) return BodyRead::kTooLarge;
  return entry_->timed_out() ? BodyRead::kTimedOut : BodyRead::kFailed;
}

// A small body usually arrives with its head; parsing it from the buffer
// right away spares an asynchronous read.
beast::error_code Exchange::ParseBuffered() {
  beast::error_code ec;
  while (!parser_->is_done() && buffer_.size() > 0) {
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

}  // namespace mcp::transport
