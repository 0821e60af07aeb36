// One request on one connection as a handler sees it: the request head, the
// body read on demand, the response to fill, and the socket for a handler that
// takes the connection over.
//
//   mcp::transport::RequestHandler handler =
//       [](mcp::transport::Exchange& exchange) -> asio::awaitable<void> {
//         mcp::transport::PlainError(exchange.response(), http::status::not_found,
//                                    "404 page not found");
//         co_return;
//       };
//
// The handler fills `exchange.response()`; the connection writes it once the
// handler returns. A handler that needs the raw connection (a protocol
// upgrade) calls `TakeOver()`, after which the connection's task writes
// nothing and ends when the handler returns.
#ifndef QUILLMAR_MCP_TRANSPORT_EXCHANGE_H_
#define QUILLMAR_MCP_TRANSPORT_EXCHANGE_H_

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/server/session.h"
#include "quillmar/mcp/transport/connection_limits.h"
#include "quillmar/mcp/transport/detail/connection_registry.h"
#include "quillmar/mcp/transport/memory_budget.h"
#include "quillmar/mcp/transport/observer.h"

namespace mcp::transport {

// The largest request head (request line and header fields) a client may send.
inline constexpr std::size_t kMaxRequestHeadBytes = 1 << 20;

using RequestHead = boost::beast::http::request_header<>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A request body held in storage that the connection owns, so that its
// capacity is reused from one request to the next. With `discard` set the
// bytes are consumed and dropped, which lets a connection skip a body nobody
// asked for without holding it.
struct ConnectionBody {
  struct value_type {
    std::string* storage = nullptr;
    bool discard = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // Nothing is reserved from the declared length: it arrives before anyone
    // has decided whether the body is wanted or within bounds.
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer buffer = *it;
        if (!body_.discard)
          body_.storage->append(static_cast<const char*>(buffer.data()), buffer.size());
        total += buffer.size();
      }
      return total;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The request parser of a connection. A header field is stored in at most
// 64 KiB, so a longer one is refused as an oversized head instead of failing
// inside the parser.
class RequestParser : public boost::beast::http::request_parser<ConnectionBody> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
};

enum class BodyRead {
  kComplete,    // the whole body is in `body()`
  kTooLarge,    // the body is longer than the limit; the rest was not read
  kFailed,      // the body could not be read to its normal end
  kTimedOut,    // the body did not arrive within its deadline
  kOverBudget,  // holding the body would pass the server's memory budget
};

class Exchange;

// Answers one request; see the top of this file.
using RequestHandler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// What every connection of a listener is served with. The listener owns it
// for as long as any of its connections runs.
struct ConnectionSettings {
  RequestHandler handler;
  TransportObserver* observer = &NoObserver();
  ConnectionLimits limits;
  MemoryBudget* budget = nullptr;  // none: unbounded
  // Set by the listener once an orderly stop has begun: no connection is
  // kept alive after its reply.
  const std::atomic<bool>* stopping = nullptr;
  // One access line per request (see access_log.h).
  bool access_log = false;
  // The requests that a connection in the health check's reserve is served
  // (see kHealthReserve); the others get 503. None: no reserve.
  std::function<bool(const RequestHead&)> reserve_admits = nullptr;

  bool Stopping() const { return stopping != nullptr && stopping->load(); }
};

// One request on one connection, as a handler sees it.
class Exchange {
 public:
  Exchange(boost::asio::ip::tcp::socket socket, std::string remote_address,
           std::unique_ptr<ConnectionEntry> entry, const ConnectionSettings& settings);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // Closes the connection's session, if it has one.
  ~Exchange();

  const RequestHead& request() const { return parser_->get().base(); }
  const RequestContext& context() const { return context_; }

  // A session that the requests of the connection share, for a handler whose
  // requests need none of their own; empty until the handler sets it.
  std::shared_ptr<Session>& shared_session() { return session_; }
  // What a handler keeps for the connection's later requests to be answered
  // through, one after another: a sink with a session of its own. Empty
  // until the handler sets it; it goes with the connection.
  std::shared_ptr<SessionSink>& shared_sink() { return sink_; }

  // The reply to this request. Headers set by outer layers (cross-origin)
  // are already there when an inner handler runs.
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  // Reading the whole body, whatever its framing, into `body()` takes up to
  // two steps; a body longer than `limit` is refused without reading it
  // further:
  //
  //   std::optional<BodyRead> read = exchange.ReadBufferedBody(limit);
  //   if (!read) read = co_await exchange.ReadRestOfBody(limit);
  //
  // The first reads what has already arrived, which for a small body is all
  // of it, and settles the read when it can. The second waits for the rest,
  // and is only for after the first returned nothing. A request that asks
  // for "100-continue" gets its interim answer there, and only there.
  std::optional<BodyRead> ReadBufferedBody(std::size_t limit);
  boost::asio::awaitable<BodyRead> ReadRestOfBody(std::size_t limit);
  std::string_view body() const { return body_; }

  // Ends the connection once the response has been written.
  void CloseAfterResponse() { close_after_response_ = true; }

  // Runs `done` once the response has been written or writing it failed, for
  // work that must not end before the reply does. Several run in the order
  // they were given.
  void AfterResponse(std::function<void()> done);

  // For a handler that takes the connection over: the socket, the bytes
  // already read past the request head (whatever the client sent after it),
  // and the connection's entry in its listener's registry, to be released
  // before the socket is closed.
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  std::unique_ptr<ConnectionEntry> TakeEntry() { return std::move(entry_); }

  // From here on the connection belongs to the handler: no response is
  // written for this request and the connection's task ends with it.
  void TakeOver() { taken_over_ = true; }
  bool taken_over() const { return taken_over_; }

 private:
  friend class Connection;

  boost::beast::error_code ParseBuffered();
  BodyRead BodyReadResult(const boost::beast::error_code& ec);
  // Room, held against the memory budget before it is used, for the next
  // read of the head, or for the body bytes already buffered and, when
  // `reading`, one read more; false when the budget has none.
  bool GrantHeadRead();
  bool GrantBodyRead(std::size_t body_bound, bool reading);
  std::size_t BodyBound(std::size_t limit) const;
  // Refuses the body: the connection closes and its buffers go at once.
  BodyRead OverBudget();
  // Whether a head read stopped at the end of its grant, not at the limit.
  bool HeadGrantSpent() const;
  // Holds what the request's buffers take now, which is no more than was
  // granted.
  void HoldBuffers();
  // Gives the buffers and their share of the budget back, for a connection
  // that is closing.
  void ReleaseBuffers();

  boost::asio::ip::tcp::socket socket_;
  // Declared after the socket, so released before it closes.
  std::unique_ptr<ConnectionEntry> entry_;
  const ConnectionSettings& settings_;
  BudgetHold hold_;
  boost::beast::flat_buffer buffer_;
  RequestContext context_;
  std::optional<RequestParser> parser_;
  std::string body_;
  Response response_;
  bool continue_sent_ = false;
  bool close_after_response_ = false;
  bool taken_over_ = false;
  std::function<void()> after_response_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<SessionSink> sink_;
};

// The task of a handler that answered without waiting, for handlers that
// hand back another's task rather than being coroutines themselves.
boost::asio::awaitable<void> Answered();

// The first value of `field`, or empty when the request has none.
std::string_view FirstValue(const RequestHead& request, boost::beast::http::field field);

// Whether the client waits for "100 Continue" before it sends the body.
bool ExpectsContinue(const RequestHead& request);

// Refuses a head whose "Transfer-Encoding" does not end in a single
// "chunked" ("gzip", "identity", "chunked, identity"), or that HTTP/1.0,
// which has no transfer codings, sends at all: its body's end cannot be
// known for sure, and taking it as empty would read the body as the next
// request, which a front end that framed it otherwise never saw.
boost::beast::error_code CheckBodyFraming(const RequestParser& parser);

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_EXCHANGE_H_
