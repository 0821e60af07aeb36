#include "pkg/mcp/transport/http_server.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <limits>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/mcp/protocol/format.h"
#include "pkg/mcp/transport/plain_error.h"

namespace mcp::transport {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::deferred);

// A body that no handler read is consumed up to this size so the connection
// can carry the next request; a longer one costs the connection instead.
constexpr std::size_t kMaxSkippedBodyBytes = 256 << 10;

// Past a large request, the connection gives its grown buffers back rather
// than holding them for the rest of its life.
constexpr std::size_t kRetainedBufferBytes = 64 << 10;

// Room for the bytes past a complete head: one read beyond the head limit.
constexpr std::size_t kMaxBufferedBytes = kMaxRequestHeadBytes + (64 << 10);

// The "Date" value for now, formatted once per second per thread.
std::string_view HttpDate() {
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

bool ExpectsContinue(const RequestHead& request) {
  const auto expect = request.find(http::field::expect);
  return request.version() >= 11 && expect != request.end() &&
         beast::iequals(expect->value(), "100-continue");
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
  Connection(Exchange& exchange, const RequestHandler& handler)
      : exchange_(exchange), handler_(handler) {}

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
      if (exchange_.buffer_.size() == 0) co_await asio::post(executor, asio::deferred);
      beast::error_code ec = ReadHeadNow();
      if (ec == asio::error::would_block) ec = co_await ReadHeadWhenReady();
      if (ec) {
        co_await AnswerUnreadableHead(ec);
        co_return;
      }
      if (IsServerWideOptions()) {
        exchange_.response_.result(http::status::ok);
      } else {
        co_await handler_(exchange_);
        if (exchange_.taken_over_) co_return;
      }
      if (!exchange_.parser_->is_done()) co_await SkipUnreadBody();
      const bool keep_alive =
          exchange_.parser_->get().keep_alive() && !exchange_.close_after_response_;
      PrepareResponse(exchange_.request().version(), keep_alive);
      ec = WriteNow();
      if (ec == asio::error::would_block) ec = co_await WriteRest();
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

  beast::error_code ReadHeadNow() {
    beast::error_code ec;
    http::read_header(exchange_.socket_, exchange_.buffer_, *exchange_.parser_, ec);
    return ec;
  }

  asio::awaitable<beast::error_code> ReadHeadWhenReady() {
    auto [ec, read] = co_await http::async_read_header(exchange_.socket_, exchange_.buffer_,
                                                       *exchange_.parser_, kAwait);
    co_return ec;
  }

  // "OPTIONS *" asks about the server as a whole; no handler is meant by it.
  bool IsServerWideOptions() const {
    const RequestHead& request = exchange_.request();
    return request.method() == http::verb::options && request.target() == "*";
  }

  asio::awaitable<void> AnswerUnreadableHead(const beast::error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      PlainError(exchange_.response_, http::status::request_header_fields_too_large,
                 "Request Header Fields Too Large");
    } else if (IsParseError(ec)) {
      PlainError(exchange_.response_, http::status::bad_request, "Bad Request");
    } else {
      co_await Close();
      co_return;
    }
    PrepareResponse(11, false);
    if (WriteNow() == asio::error::would_block) co_await WriteRest();
    co_await Close();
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
    auto [ec, body_bytes] =
        co_await http::async_read(exchange_.socket_, exchange_.buffer_, parser, kAwait);
    if (ec) exchange_.close_after_response_ = true;
  }

  // Completes the reply's head and lays out the bytes to send in `wire_`.
  void PrepareResponse(unsigned version, bool keep_alive) {
    Response& response = exchange_.response_;
    response.version(version);
    response.set(http::field::date, HttpDate());
    response.keep_alive(keep_alive);
    if (ForbidsBody(response.result())) {
      response.body().clear();
      response.content_length(boost::none);
    } else {
      response.content_length(response.body().size());
    }
    const bool head_only =
        exchange_.parser_->is_header_done() && exchange_.request().method() == http::verb::head;
    SerializeHead(response);
    wire_ = {asio::buffer(head_), asio::buffer(response.body())};
    if (head_only) wire_[1] = asio::const_buffer();
    wire_written_ = 0;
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
    auto [ec, written] = co_await asio::async_write(exchange_.socket_, rest, kAwait);
    co_return ec;
  }

  // The head as Beast's header writer lays it out, one buffer per field,
  // gathered into one. Every reply carries its length (set above), so the
  // body follows the head as it is.
  void SerializeHead(const Response& response) {
    const Response::fields_type::writer writer(response.base(), response.version(),
                                               response.result_int());
    const auto buffers = writer.get();
    head_.clear();
    for (const asio::const_buffer buffer : beast::buffers_range_ref(buffers)) {
      head_.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
  }

  // Ends the connection after its last response. What the client still sends
  // is read and dropped until it closes its side: closing with unread input
  // makes the kernel answer with a reset, which can destroy that response
  // before the client has read it.
  asio::awaitable<void> Close() {
    tcp::socket& socket = exchange_.socket_;
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char scratch[4096];
    for (std::size_t drained = 0; drained < kMaxSkippedBodyBytes;) {
      auto [ec, read] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) break;
      drained += read;
    }
    socket.close(ignored);
  }

  void ReleaseLargeBuffers() {
    ReleaseIfLarge(exchange_.body_);
    ReleaseIfLarge(exchange_.response_.body());
    ReleaseIfLarge(head_);
    if (exchange_.buffer_.size() == 0 && exchange_.buffer_.capacity() > kRetainedBufferBytes) {
      exchange_.buffer_.shrink_to_fit();
    }
  }

  Exchange& exchange_;
  const RequestHandler& handler_;
  std::string head_;  // the head of the reply being written
  std::array<asio::const_buffer, 2> wire_;  // its head and body
  std::size_t wire_written_ = 0;            // how much of them WriteNow sent
};

void RequestParser::on_field_impl(http::field name, beast::string_view name_string,
                                  beast::string_view value, beast::error_code& ec) {
  constexpr std::size_t kMaxStoredField = std::numeric_limits<std::uint16_t>::max() - 2;
  if (name_string.size() > kMaxStoredField || value.size() > kMaxStoredField) {
    ec = http::error::header_limit;
    return;
  }
  get().insert(name, name_string, value);
}

Exchange::Exchange(tcp::socket socket, std::string remote_address)
    : socket_(std::move(socket)), buffer_(kMaxBufferedBytes) {
  context_.remote_address = std::move(remote_address);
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
  auto [ec, read] = co_await http::async_read(socket_, buffer_, *parser_, kAwait);
  co_return BodyReadResult(ec);
}

BodyRead Exchange::BodyReadResult(const beast::error_code& ec) {
  if (!ec) return BodyRead::kComplete;
  close_after_response_ = true;
  return ec == http::error::body_limit ? BodyRead::kTooLarge : BodyRead::kFailed;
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

std::string FormatPeer(const tcp::endpoint& peer) {
  const asio::ip::address address = peer.address();
  const std::string port = std::to_string(peer.port());
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string() + ":" + port;
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

namespace {

asio::awaitable<void> ServeConnection(tcp::socket socket, const RequestHandler& handler) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  Exchange exchange(std::move(socket), ec ? std::string() : FormatPeer(peer));
  co_await Connection(exchange, handler).Serve();
}

// Failures that say something about one connection or a passing shortage,
// not about the listener itself.
bool IsTransientAcceptFailure(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::would_block || ec == asio::error::no_permission ||
         ec == beast::error_code(ENFILE, beast::system_category()) ||
         ec == beast::error_code(EPROTO, beast::system_category());
}

// A connection that outlives its exchange (a protocol upgrade) runs its work
// on its socket's executor. Where several threads run the io_context, that is
// a strand of the connection's own; with one thread, the io_context itself
// already runs one step at a time and a strand would only cost.
asio::any_io_executor SocketExecutor(const asio::any_io_executor& executor, bool shared_by_threads) {
  if (!shared_by_threads) return executor;
  return asio::make_strand(executor);
}

asio::awaitable<void> AcceptConnections(tcp::acceptor& acceptor, const RequestHandler& handler,
                                        std::string_view addr, bool shared_by_threads,
                                        std::optional<Failure>& failure) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(SocketExecutor(executor, shared_by_threads), kAwait);
    if (!ec) {
      backoff = std::chrono::milliseconds{0};
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Writes are first tried without waiting; see Connection::WriteNow.
      socket.non_blocking(true, ignored);
      // The connection's own task needs no strand, even where its socket
      // has one for a later upgrade: it has one operation in flight at a
      // time, so its steps never run at once even on several threads.
      asio::co_spawn(executor, ServeConnection(std::move(socket), handler),
                     [](std::exception_ptr) {});
      continue;
    }
    if (!IsTransientAcceptFailure(ec)) {
      failure = Failure(Format("accept tcp %s: %s", addr, ec.message()));
      co_return;
    }
    backoff =
        std::clamp(backoff * 2, std::chrono::milliseconds{5}, std::chrono::milliseconds{1000});
    pause.expires_after(backoff);
    co_await pause.async_wait(kAwait);
  }
}

struct ListenAddress {
  std::string host;  // empty: every interface
  unsigned short port = 0;
};

Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Failure(Format("listen tcp %s: address %s: missing port in address", addr, addr));
  }
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Failure(Format("listen tcp %s: unknown port \"%s\"", addr, port));
  }
  return ListenAddress{std::string(host), static_cast<unsigned short>(value)};
}

Result<tcp::endpoint> ResolveHost(asio::io_context& io, std::string_view addr,
                                  const ListenAddress& address) {
  beast::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(address.host, ec);
  if (!ec) return tcp::endpoint(literal, address.port);
  tcp::resolver resolver(io);
  const auto results =
      resolver.resolve(address.host, std::to_string(address.port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Failure(Format("listen tcp %s: lookup %s: %s", addr, address.host,
                          ec ? ec.message() : std::string("no such host")));
  }
  return results.begin()->endpoint();
}

Result<void> Bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string_view addr) {
  beast::error_code ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return Failure(Format("listen tcp %s: bind: %s", addr, ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failure(Format("listen tcp %s: listen: %s", addr, ec.message()));
  return {};
}

// Every interface means one IPv6 socket that also takes IPv4 peers; where
// IPv6 is off, an IPv4 socket alone.
Result<void> OpenOnEveryInterface(tcp::acceptor& acceptor, unsigned short port,
                                  std::string_view addr) {
  beast::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) return Bind(acceptor, tcp::endpoint(tcp::v6(), port), addr);
  beast::error_code ignored;
  acceptor.close(ignored);
  acceptor.open(tcp::v4(), ec);
  if (ec) return Failure(Format("listen tcp %s: socket: %s", addr, ec.message()));
  return Bind(acceptor, tcp::endpoint(tcp::v4(), port), addr);
}

Result<void> Listen(asio::io_context& io, tcp::acceptor& acceptor, std::string_view addr) {
  Result<ListenAddress> address = ParseListenAddress(addr);
  if (!address.ok()) return address.failure();
  if (address->host.empty()) return OpenOnEveryInterface(acceptor, address->port, addr);
  Result<tcp::endpoint> endpoint = ResolveHost(io, addr, *address);
  if (!endpoint.ok()) return endpoint.failure();
  beast::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (ec) return Failure(Format("listen tcp %s: socket: %s", addr, ec.message()));
  return Bind(acceptor, *endpoint, addr);
}

// The cores this process may run on, which under an affinity mask (taskset,
// a container's CPU set) can be fewer than the machine has.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

Result<void> ListenAndServe(std::string_view addr, RequestHandler handler) {
  const int threads = UsableCores();
  asio::io_context io(threads);
  tcp::acceptor acceptor(io);
  if (Result<void> listening = Listen(io, acceptor, addr); !listening.ok()) return listening;

  std::optional<Failure> failure;
  asio::co_spawn(io, AcceptConnections(acceptor, handler, addr, threads > 1, failure),
                 [&io](std::exception_ptr) { io.stop(); });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  io.stop();
  for (std::thread& thread : pool) thread.join();
  if (failure) return *failure;
  return Failure(Format("serve tcp %s: the listener stopped", addr));
}

}  // namespace mcp::transport
