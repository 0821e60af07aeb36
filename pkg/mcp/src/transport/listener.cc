#include "quillmar/mcp/transport/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include "quillmar/mcp/protocol/format.h"
#include "transport/access_log.h"
#include "transport/boost_names.h"
#include "transport/connection.h"
#include "transport/listen_address.h"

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

// How many connections wait in the accept queue of `listening`: for a
// listening socket, Linux reports that length as its unacknowledged count.
std::uint32_t QueuedConnections(tcp::acceptor& listening) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listening.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return 0;
  }
  return info.tcpi_unacked;
}

// Closes, at once, the connections that wait while the process has no
// descriptor for them: the spare descriptor makes room for accepting each
// one. Without it they would wait in the backlog until descriptors are free
// again, their clients hearing nothing. `accept` fails for want of a
// descriptor before it looks at the queue, so the failure says nothing about
// what waits: the queue's length does. Only that many are taken, so that a
// stream of new arrivals cannot keep the listener here, and with none queued
// the spare stays held.
void RefuseQueued(tcp::acceptor& acceptor, SpareDescriptor& spare) {
  std::uint32_t queued = QueuedConnections(acceptor);
  if (queued == 0 || !spare.Release()) return;
  for (; queued > 0; --queued) {
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
  }
  spare.Reserve();
}

bool IsOutOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == beast::error_code(ENFILE, beast::system_category());
}

// The peer's address, where connections are counted per address.
std::string PeerAddress(const detail::AcceptedSocket& accepted,
                        const ConnectionRegistry& registry) {
  if (!registry.limits_addresses()) return {};
  if (accepted.peer.ss_family == AF_INET && accepted.peer_length >= sizeof(sockaddr_in)) {
    sockaddr_in peer{};
    std::memcpy(&peer, &accepted.peer, sizeof peer);
    return asio::ip::address_v4(ntohl(peer.sin_addr.s_addr)).to_string();
  }
  if (accepted.peer.ss_family == AF_INET6 && accepted.peer_length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 peer{};
    std::memcpy(&peer, &accepted.peer, sizeof peer);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), peer.sin6_addr.s6_addr, bytes.size());
    return asio::ip::address_v6(bytes, peer.sin6_scope_id).to_string();
  }
  return {};
}

}  // namespace

detail::AcceptedSocket::AcceptedSocket(AcceptedSocket&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      peer(other.peer),
      peer_length(other.peer_length),
      entry(std::move(other.entry)) {}

detail::AcceptedSocket::~AcceptedSocket() {
  entry.reset();
  if (fd >= 0) ::close(fd);
}

// Accepted without the socket's loop, which registers it with its own
// reactor when it takes it: registering it here, in another loop's epoll,
// would contend with that loop's waits and place the socket's reactor state
// among the accepting loop's memory.
std::optional<detail::AcceptedSocket> HttpListener::AcceptNow(beast::error_code& ec) {
  detail::AcceptedSocket accepted;
  for (;;) {
    accepted.peer_length = sizeof accepted.peer;
    accepted.fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&accepted.peer),
                            &accepted.peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted.fd >= 0) return accepted;
    if (errno != EINTR) break;
  }
  ec = beast::error_code(errno, beast::system_category());
  return std::nullopt;
}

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
      registry_(settings_.limits.max_connections_per_address),
      acceptor_(loop.context()),
      sweep_(loop.context()) {
  settings_.stopping = &draining_;
  if (settings_.access_log) settings_.handler = WithAccessLog(std::move(settings_.handler));
  spare_.Reserve();
}

HttpListener::~HttpListener() { spare_.Release(); }

Result<void> HttpListener::Listen(std::string_view addr) {
  addr_ = addr;
  Result<void> listening = transport::Listen(loop_.context(), acceptor_, addr);
  if (!listening.ok()) return listening;
  // Accepting is tried first and waited for only when nothing is queued.
  beast::error_code ec;
  acceptor_.native_non_blocking(true, ec);
  if (ec) return Failure(Format("listen tcp %s: %s", addr, ec.message()));
  return listening;
}

void HttpListener::Start(std::function<void(Failure)> on_failure) {
  SweepEverySecond();
  asio::co_spawn(loop_.context(), Accept(on_failure),
                 [this, on_failure](std::exception_ptr escaped) {
                   if (escaped) on_failure(Failure(Format("accept tcp %s: failed", addr_)));
                 });
}

void HttpListener::BeginDraining() { draining_.store(true); }

void HttpListener::StopAccepting() {
  draining_.store(true);
  stopping_.store(true);
  // The acceptor is touched only on the first loop. Cancelled there, the accept
  // task takes what the kernel has already queued before it closes the
  // acceptor: shutting the listening socket down instead would reset those
  // connections, whose clients may have written their requests already.
  asio::post(loop_.context(), [this] {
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

// Past the cap, the longest idle connection of any kind makes room for the
// new one. When none is idle, the new one may still go into the health
// check's reserve; past that it is closed at once. Called with the new
// connection already entered.
HttpListener::Admission HttpListener::Admit() {
  const std::size_t cap = settings_.limits.max_connections;
  const std::size_t others = registry_.size() - 1;
  if (cap == 0 || others < cap || registry_.CloseLongestIdle()) return Admission::kAdmit;
  if (settings_.reserve_admits && others < cap + kHealthReserve) return Admission::kReserve;
  return Admission::kRefuse;
}

void HttpListener::Serve(detail::AcceptedSocket accepted) {
  accepted.entry = registry_.Enter(accepted.fd, PeerAddress(accepted, registry_));
  const Admission admission = accepted.entry ? Admit() : Admission::kRefuse;
  if (admission == Admission::kRefuse) return;
  if (admission == Admission::kReserve) accepted.entry->MarkReserve();
  // Served on the next loop, by that loop's one thread, for the
  // connection's whole life. The socket and its task are made there, so
  // that their memory comes from that thread's, not lying among what the
  // accepting loop writes.
  asio::io_context& loop = NextLoop();
  asio::post(loop, [this, &loop, accepted = std::move(accepted)]() mutable {
    const auto protocol = accepted.peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    tcp::socket socket(loop);
    beast::error_code ec;
    socket.assign(protocol, accepted.fd, ec);
    if (ec) return;
    accepted.fd = -1;
    socket.set_option(tcp::no_delay(true), ec);
    // Writes are first tried without waiting; see Connection::WriteNow.
    socket.non_blocking(true, ec);
    asio::co_spawn(loop, ServeConnection(std::move(socket), std::move(accepted.entry), settings_),
                   [](std::exception_ptr) {});
  });
}

// What is still queued once a stop has begun is served (its replies saying
// that the connection closes), and only then is the acceptor closed. At most
// one full queue is taken, so that clients connecting as fast as this
// accepts cannot keep the stop from going on.
void HttpListener::ServeQueuedAndClose() {
  beast::error_code ec;
  for (int queued = 0; queued < asio::socket_base::max_listen_connections; ++queued) {
    std::optional<detail::AcceptedSocket> accepted = AcceptNow(ec);
    if (!accepted) break;
    Serve(std::move(*accepted));
  }
  acceptor_.close(ec);
  closed_.store(true);
}

// The loops take the connections in turn. Each loop has one thread, so a
// connection needs no strand: its work runs one step at a time there.
asio::io_context& HttpListener::NextLoop() {
  next_loop_ = (next_loop_ + 1) % loop_.size();
  return loop_.loop(next_loop_);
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
    beast::error_code ec;
    if (std::optional<detail::AcceptedSocket> accepted = AcceptNow(ec)) {
      backoff = std::chrono::milliseconds{0};
      // Taken back once descriptors are free again, if a shortage cost it.
      spare_.Reserve();
      Serve(std::move(*accepted));
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec) = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kAwait);
      if (!ec) continue;
    }
    if (stopping_.load()) continue;
    // Accepting again at once would fail the same way: the pause below lets
    // connections end and free their descriptors meanwhile.
    if (IsOutOfDescriptors(ec)) RefuseQueued(acceptor_, spare_);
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
