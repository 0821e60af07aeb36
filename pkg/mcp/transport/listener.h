// An HTTP listener: it accepts connections on one address and serves each on
// a task of its own with the handler it was given, on the process's event
// loop.
//
//   mcp::transport::HttpListener listener(loop, {.handler = handler, .observer = &observer});
//   if (mcp::Result<void> listening = listener.Listen(":9090"); !listening.ok()) ...
//   listener.Start([](mcp::Failure failure) { ... accepting has failed ... });
//   loop.Run();
#ifndef MCP_TRANSPORT_LISTENER_H_
#define MCP_TRANSPORT_LISTENER_H_

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/mcp/protocol/failure.h"
#include "pkg/mcp/transport/connection_registry.h"
#include "pkg/mcp/transport/event_loop.h"
#include "pkg/mcp/transport/exchange.h"
#include "pkg/mcp/transport/observer.h"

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

  // Begins an orderly stop: no connection is accepted any more, idle ones
  // are closed, and every other closes once its reply is written. Safe from
  // any thread.
  void StopAccepting();

  // Whether an orderly stop has begun.
  bool stopping() const { return stopping_.load(); }

  // The open connections, upgraded ones included.
  ConnectionRegistry& connections() { return registry_; }

 private:
  asio::awaitable<void> Accept(std::function<void(Failure)> on_failure);
  void SweepEverySecond();
  enum class Admission { kAdmit, kReserve, kRefuse };
  Admission Admit();
  void Serve(tcp::socket socket, const asio::any_io_executor& executor);

  EventLoop& loop_;
  std::atomic<bool> stopping_{false};
  ConnectionSettings settings_;
  ConnectionRegistry registry_;
  tcp::acceptor acceptor_;
  asio::steady_timer sweep_;
  SpareDescriptor spare_;
  std::string addr_;
};

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_LISTENER_H_
