// An HTTP listener: it accepts connections on one address and serves each on
// a task of its own with the handler it was given, on the process's event
// loop.
//
//   mcp::transport::HttpListener listener(loop, handler, observer);
//   if (mcp::Result<void> listening = listener.Listen(":9090"); !listening.ok()) ...
//   listener.Start([](mcp::Failure failure) { ... accepting has failed ... });
//   loop.Run();
#ifndef MCP_TRANSPORT_LISTENER_H_
#define MCP_TRANSPORT_LISTENER_H_

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/mcp/protocol/failure.h"
#include "pkg/mcp/transport/event_loop.h"
#include "pkg/mcp/transport/exchange.h"
#include "pkg/mcp/transport/observer.h"

namespace mcp::transport {

class HttpListener {
 public:
  // `loop` and `observer` must outlive the listener, and the listener the
  // loop's run.
  HttpListener(EventLoop& loop, RequestHandler handler, TransportObserver& observer = NoObserver());
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds and listens on `addr` ("host:port"; an empty host means every
  // interface, IPv6 and IPv4 alike).
  Result<void> Listen(std::string_view addr);

  // Accepts connections on the loop once it runs. Failures to accept one
  // connection are retried after a pause; any other ends accepting and is
  // handed to `on_failure`.
  void Start(std::function<void(Failure)> on_failure);

 private:
  asio::awaitable<void> Accept(std::function<void(Failure)> on_failure);

  EventLoop& loop_;
  const RequestHandler handler_;
  TransportObserver& observer_;
  tcp::acceptor acceptor_;
  std::string addr_;
};

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_LISTENER_H_
