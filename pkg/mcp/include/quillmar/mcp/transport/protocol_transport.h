// The protocol listener: JSON-RPC over HTTP POST at "/mcp", the health report
// at "/health" and WebSocket on every other path, behind the cross-origin
// layer. It is the transport a `Server` starts, broadcasts and counts its
// connections through.
//
//   mcp::transport::EventLoop loop;
//   mcp::transport::ProtocolTransport transport(loop, *server, options, observer);
//   server->AttachTransport(transport);
//   mcp::Result<void> failure = server->Start(":3001");  // runs the loop
#ifndef QUILLMAR_MCP_TRANSPORT_PROTOCOL_TRANSPORT_H_
#define QUILLMAR_MCP_TRANSPORT_PROTOCOL_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/detail/websocket_hub.h"
#include "quillmar/mcp/transport/event_loop.h"
#include "quillmar/mcp/transport/listener.h"
#include "quillmar/mcp/transport/memory_budget.h"
#include "quillmar/mcp/transport/observer.h"
#include "quillmar/mcp/transport/routing.h"
#include "quillmar/mcp/transport/transport_options.h"

namespace mcp::transport {

class ProtocolTransport : public Transport {
 public:
  // `loop`, `server` and `observer` must outlive the transport.
  ProtocolTransport(EventLoop& loop, Server& server, TransportOptions options,
                    TransportObserver& observer = NoObserver());

  // Logs where it serves, listens on `addr` and runs the event loop until
  // accepting fails; returns that failure, or the failure to listen.
  Result<void> Serve(std::string_view addr) override;

  // Begins an orderly stop. For `delay`, connections are still accepted and
  // served, but every reply closes its connection and "/health" answers 503
  // with the status "draining", so that balancers and clients go elsewhere.
  // Then no connection is accepted any more (those the kernel has already
  // queued are served), idle ones are closed, requests already received are
  // answered, and WebSockets end with close code 1001 after their current
  // reply. Calls `done` on the loop once no connection is left or `grace`
  // has passed since the delay. Call it on the loop.
  void Stop(std::chrono::seconds delay, std::chrono::seconds grace, std::function<void()> done);

  // What unfinished requests and messages hold of the memory budget.
  MemoryBudget& budget() { return budget_; }

  void Broadcast(std::string json) override;
  std::size_t connectionCount() const override;

  // Answers one request as the listener does (the cross-origin layer, then
  // the routes), for connections served without the listener.
  boost::asio::awaitable<void> Handle(Exchange& exchange);
  boost::asio::awaitable<void> AwaitNoConnections(std::chrono::seconds grace,
                                                  std::function<void()> done);

 private:
  boost::asio::awaitable<void> StopAfter(std::chrono::seconds delay, std::chrono::seconds grace,
                                         std::function<void()> done);

  EventLoop& loop_;
  Server& server_;
  const TransportOptions options_;
  MemoryBudget budget_;
  WebSocketHub websockets_;
  Router router_;
  HttpListener listener_;
};

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_PROTOCOL_TRANSPORT_H_
