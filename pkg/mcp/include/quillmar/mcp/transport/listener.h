// An HTTP listener: it accepts connections on one address, on the first of
// the process's event loops, and serves each on a task of its own with the
// handler it was given, on the loops in turn.
//
//   mcp::transport::HttpListener listener(loop, {.handler = handler, .observer = &observer});
//   if (mcp::Result<void> listening = listener.Listen(":9090"); !listening.ok()) ...
//   listener.Start([](mcp::Failure failure) { ... accepting has failed ... });
//   loop.Run();
#ifndef QUILLMAR_MCP_TRANSPORT_LISTENER_H_
#define QUILLMAR_MCP_TRANSPORT_LISTENER_H_

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/transport/detail/connection_registry.h"
#include "quillmar/mcp/transport/event_loop.h"
#include "quillmar/mcp/transport/exchange.h"
#include "quillmar/mcp/transport/observer.h"

namespace mcp::transport {

// One descriptor held back for the moment the process has run out of them.
class SpareDescriptor {
 public:
  void Reserve();
  // Whether one was held.
  bool Release();

 private:
  int fd_ = -1;
};

namespace detail {

// A connection accepted on the listening socket, not yet served by a loop;
// its descriptor is closed with it unless a loop has taken it, and its
// registry entry, once entered, released first.
struct AcceptedSocket {
  AcceptedSocket() = default;
  AcceptedSocket(AcceptedSocket&& other) noexcept;
  AcceptedSocket& operator=(AcceptedSocket&&) = delete;
  ~AcceptedSocket();

  int fd = -1;
  sockaddr_storage peer{};
  socklen_t peer_length = 0;
  std::unique_ptr<ConnectionEntry> entry;
};

}  // namespace detail

class HttpListener {
 public:
  // `loop`, the observer and the budget must outlive the listener, and the
  // listener the loop's run.
  HttpListener(EventLoop& loop, ConnectionSettings settings);
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;
  ~HttpListener();

  // Binds and listens on `addr` ("host:port"; an empty host means every
  // interface, IPv6 and IPv4 alike).
  Result<void> Listen(std::string_view addr);

  // Accepts connections on the loop once it runs, and holds them to the
  // settings' limits. Failures to accept one connection are retried after a
  // pause; any other ends accepting and is handed to `on_failure`.
  void Start(std::function<void(Failure)> on_failure);

  // Begins an orderly stop while still accepting: every connection closes
  // once its next reply is written. Safe from any thread.
  void BeginDraining();

  // Goes on with the stop (or begins it): connections the kernel has already
  // queued are served, then no connection is accepted any more, idle ones
  // are closed (see ConnectionRegistry::CloseIdle), and every other closes
  // once its reply is written. Safe from any thread.
  void StopAccepting();

  // Whether an orderly stop has begun.
  bool draining() const { return draining_.load(); }
  // Whether the stop has closed the listening socket, after serving the
  // connections that were queued on it.
  bool closed() const { return closed_.load(); }

  // The open connections, upgraded ones included.
  ConnectionRegistry& connections() { return registry_; }

 private:
  boost::asio::awaitable<void> Accept(std::function<void(Failure)> on_failure);
  std::optional<detail::AcceptedSocket> AcceptNow(boost::system::error_code& ec);
  void Serve(detail::AcceptedSocket accepted);
  void ServeQueuedAndClose();
  boost::asio::io_context& NextLoop();
  void SweepEverySecond();
  enum class Admission { kAdmit, kReserve, kRefuse };
  Admission Admit();

  EventLoop& loop_;
  std::atomic<bool> draining_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  ConnectionSettings settings_;
  ConnectionRegistry registry_;
  boost::asio::ip::tcp::acceptor acceptor_;  // used on the first loop alone
  std::size_t next_loop_ = 0;                // of the last connection accepted
  boost::asio::steady_timer sweep_;
  SpareDescriptor spare_;
  std::string addr_;
};

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_LISTENER_H_
