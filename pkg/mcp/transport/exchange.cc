#include "pkg/mcp/transport/exchange.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>
#include <tuple>
#include <utility>

namespace mcp::transport {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::deferred);

// Room for the bytes past a complete head: one read beyond the head limit.
constexpr std::size_t kMaxBufferedBytes = kMaxRequestHeadBytes + (64 << 10);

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
      hold_(settings.budget),
      buffer_(kMaxBufferedBytes) {
  context_.remote_address = std::move(remote_address);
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

bool Exchange::HoldBuffers() { return hold_.Resize(buffer_.capacity() + body_.capacity()); }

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
  beast::error_code ec;
  while (!ec && !parser_->is_done()) {
    if (!HoldBuffers()) {
      entry_->Done();
      close_after_response_ = true;
      co_return BodyRead::kOverBudget;
    }
    std::tie(ec, std::ignore) = co_await http::async_read_some(socket_, buffer_, *parser_, kAwait);
  }
  entry_->Done();
  co_return BodyReadResult(ec);
}

BodyRead Exchange::BodyReadResult(const beast::error_code& ec) {
  hold_.Resize(0);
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
