#include "pkg/mcp/transport/listener.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "pkg/mcp/transport/access_log.h"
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

// Closes, at once, connections that the process has no descriptor for: the
// spare descriptor makes room for accepting each one. Without it they would
// wait in the backlog until descriptors are free again, and the listener
// would find nothing to accept meanwhile.
// Fails, accepting nothing, when no spare descriptor was held.
bool RefuseWhileOutOfDescriptors(tcp::acceptor& acceptor, SpareDescriptor& spare) {
  if (!spare.Release()) return false;
  for (;;) {
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
  }
  spare.Reserve();
  return true;
}

}  // namespace

void SpareDescriptor::Reserve() {
  if (fd_ < 0) fd_ = ::eventfd(0, EFD_CLOEXEC);
}

bool SpareDescriptor::Release() {
  if (fd_ < 0) return false;
  ::close(std::exchange(fd_, -1));
  return true;
}

HttpListener::HttpListener(EventLoop& loop, ConnectionSettings settings)
    : loop_(loop),
      settings_(std::move(settings)),
      acceptor_(loop.context()),
      accepting_(asio::make_strand(loop.context())),
      sweep_(loop.context()) {
  settings_.stopping = &draining_;
  if (settings_.access_log) settings_.handler = WithAccessLog(std::move(settings_.handler));
  spare_.Reserve();
}

HttpListener::~HttpListener() { spare_.Release(); }

Result<void> HttpListener::Listen(std::string_view addr) {
  addr_ = addr;
  return transport::Listen(loop_.context(), acceptor_, addr);
}

void HttpListener::Start(std::function<void(Failure)> on_failure) {
  SweepEverySecond();
  asio::co_spawn(accepting_, Accept(on_failure), [this, on_failure](std::exception_ptr escaped) {
    if (escaped) on_failure(Failure(Format("accept tcp %s: failed", addr_)));
  });
}

void HttpListener::BeginDraining() { draining_.store(true); }

void HttpListener::StopAccepting() {
  draining_.store(true);
  stopping_.store(true);
  // The acceptor is touched only on its strand. Cancelled there, the accept
  // task takes what the kernel has already queued before it closes the
  // acceptor: shutting the listening socket down instead would reset those
  // connections, whose clients may have written their requests already.
  asio::post(accepting_, [this] {
    beast::error_code ignored;
    acceptor_.cancel(ignored);
  });
  registry_.CloseIdle();
}

void HttpListener::SweepEverySecond() {
  sweep_.expires_after(std::chrono::seconds(1));
  sweep_.async_wait([this](const beast::error_code& ec) {
    if (ec) return;
    registry_.Sweep();
    SweepEverySecond();
  });
}

// Past the cap, the new connection is closed at once and the longest idle
// one makes room for the next.
bool HttpListener::AtCapacity() {
  const std::size_t cap = settings_.limits.max_connections;
  if (cap == 0 || registry_.size() < cap) return false;
  registry_.CloseLongestIdle();
  return true;
}

void HttpListener::Serve(tcp::socket socket) {
  beast::error_code ignored;
  if (AtCapacity()) {
    socket.close(ignored);
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  // Writes are first tried without waiting; see Connection::WriteNow.
  socket.non_blocking(true, ignored);
  // The connection's own task needs no strand, even where its socket
  // has one for a later upgrade: it has one operation in flight at a
  // time, so its steps never run at once even on several threads.
  std::unique_ptr<ConnectionEntry> entry = registry_.Enter(socket.native_handle());
  asio::co_spawn(loop_.context(), ServeConnection(std::move(socket), std::move(entry), settings_),
                 [](std::exception_ptr) {});
}

// What is still queued once a stop has begun is served (its replies saying
// that the connection closes), and only then is the acceptor closed. At most
// one full queue is taken, so that clients connecting as fast as this
// accepts cannot keep the stop from going on.
void HttpListener::ServeQueuedAndClose() {
  beast::error_code ec;
  acceptor_.non_blocking(true, ec);
  for (int queued = 0; !ec && queued < asio::socket_base::max_listen_connections; ++queued) {
    tcp::socket socket = acceptor_.accept(ConnectionExecutor(), ec);
    if (!ec) Serve(std::move(socket));
  }
  acceptor_.close(ec);
  closed_.store(true);
}

asio::any_io_executor HttpListener::ConnectionExecutor() {
  return SocketExecutor(loop_.context().get_executor(), loop_.sharedByThreads());
}

asio::awaitable<void> HttpListener::Accept(std::function<void(Failure)> on_failure) {
  const ObservedTask task(*settings_.observer, TransportObserver::Task::kListener);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    if (stopping_.load()) {
      ServeQueuedAndClose();
      co_return;
    }
    auto [ec, socket] = co_await acceptor_.async_accept(ConnectionExecutor(), kAwait);
    if (!ec) {
      backoff = std::chrono::milliseconds{0};
      Serve(std::move(socket));
      continue;
    }
    if (ec == asio::error::no_descriptors && RefuseWhileOutOfDescriptors(acceptor_, spare_)) {
      continue;
    }
    if (stopping_.load()) continue;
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
