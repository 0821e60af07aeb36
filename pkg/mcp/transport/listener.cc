#include "pkg/mcp/transport/listener.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "pkg/mcp/protocol/format.h"
#include "pkg/mcp/transport/connection.h"
#include "pkg/mcp/transport/listen_address.h"

namespace mcp::transport {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::deferred);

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
asio::any_io_executor SocketExecutor(const asio::any_io_executor& executor,
                                     bool shared_by_threads) {
  if (!shared_by_threads) return executor;
  return asio::make_strand(executor);
}

}  // namespace

HttpListener::HttpListener(EventLoop& loop, RequestHandler handler, TransportObserver& observer)
    : loop_(loop), handler_(std::move(handler)), observer_(observer), acceptor_(loop.context()) {}

Result<void> HttpListener::Listen(std::string_view addr) {
  addr_ = addr;
  return transport::Listen(loop_.context(), acceptor_, addr);
}

void HttpListener::Start(std::function<void(Failure)> on_failure) {
  asio::co_spawn(loop_.context(), Accept(on_failure),
                 [this, on_failure](std::exception_ptr escaped) {
                   if (escaped) on_failure(Failure(Format("accept tcp %s: failed", addr_)));
                 });
}

asio::awaitable<void> HttpListener::Accept(std::function<void(Failure)> on_failure) {
  const ObservedTask task(observer_, TransportObserver::Task::kListener);
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] =
        co_await acceptor_.async_accept(SocketExecutor(executor, loop_.sharedByThreads()), kAwait);
    if (!ec) {
      backoff = std::chrono::milliseconds{0};
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Writes are first tried without waiting; see Connection::WriteNow.
      socket.non_blocking(true, ignored);
      // The connection's own task needs no strand, even where its socket
      // has one for a later upgrade: it has one operation in flight at a
      // time, so its steps never run at once even on several threads.
      asio::co_spawn(executor, ServeConnection(std::move(socket), handler_, observer_),
                     [](std::exception_ptr) {});
      continue;
    }
    if (!IsTransientAcceptFailure(ec)) {
      on_failure(Failure(Format("accept tcp %s: %s", addr_, ec.message())));
      co_return;
    }
    backoff =
        std::clamp(backoff * 2, std::chrono::milliseconds{5}, std::chrono::milliseconds{1000});
    pause.expires_after(backoff);
    co_await pause.async_wait(kAwait);
  }
}

}  // namespace mcp::transport
