#include "quillmar/mcp/transport/protocol_transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <utility>

#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/server/log.h"
#include "quillmar/mcp/transport/plain_error.h"
#include "transport/boost_names.h"
#include "transport/cross_origin.h"
#include "transport/health_endpoint.h"
#include "transport/host_check.h"
#include "transport/http_endpoint.h"
#include "transport/websocket_endpoint.h"

namespace mcp::transport {
namespace {

// The subprotocol that MCP's WebSocket clients offer and need agreed to.
constexpr std::string_view kMcpSubprotocol = "mcp";

// In the standard dialect the host check has weighed the Origin of every
// request before the router sees it, by one rule for POST and upgrade alike.
bool OriginCheckedAlready(std::string_view /*origin*/, std::string_view /*host*/) { return true; }

TransportOptions StandardOptions(Dialect dialect, TransportOptions options) {
  if (dialect == Dialect::kStandard) {
    options.upgrader.subprotocol = kMcpSubprotocol;
    options.upgrader.check_origin = &OriginCheckedAlready;
  }
  return options;
}

// The health report names no client data, so it stays open to every host.
bool IsHealthRequest(const RequestHead& request) {
  const std::string_view target = request.target();
  return target.substr(0, target.find('?')) == "/health";
}

}  // namespace

ProtocolTransport::ProtocolTransport(EventLoop& loop, Server& server, TransportOptions options,
                                     TransportObserver& observer)
    : loop_(loop),
      server_(server),
      options_(StandardOptions(server.dialect, std::move(options))),
      budget_(options_.max_buffered_bytes),
      websockets_(server, options_.max_message_bytes, observer, &budget_, options_.access_log,
                  options_.limits),
      router_(
          {
              {"/health",
               [&server, this](Exchange& exchange) {
                 handleHealth(server, exchange, listener_.draining());
                 return Answered();
               }},
          },
          [this](Exchange& exchange) { return handleWebSocket(websockets_, options_, exchange); }),
      listener_(loop, {.handler = [this](Exchange& exchange) { return Handle(exchange); },
                       .observer = &observer,
                       .limits = options_.limits,
                       .budget = &budget_,
                       .access_log = options_.access_log,
                       .reserve_admits = IsHealthRequest}) {
  for (Route& route : HttpRoutes(server, options_, budget_)) router_.Add(std::move(route));
}

// Not a coroutine itself, like the router it hands the request to.
asio::awaitable<void> ProtocolTransport::Handle(Exchange& exchange) {
  if (ApplyCrossOrigin(exchange.request(), exchange.response())) return Answered();
  if (server_.dialect == Dialect::kStandard && !IsHealthRequest(exchange.request()) &&
      !IsAllowedHost(exchange.request(), options_.allowed_hosts)) {
    PlainError(exchange.response(), http::status::forbidden, "Forbidden: host not allowed");
    return Answered();
  }
  return router_(exchange);
}

Result<void> ProtocolTransport::Serve(std::string_view addr) {
  Logf("MCP server starting on %s", addr);
  Logf("Health check: http://%s/health", addr);
  Logf("WebSocket: ws://%s/", addr);
  Logf("HTTP: http://%s/mcp", addr);
  if (Result<void> listening = listener_.Listen(addr); !listening.ok()) return listening;
  std::optional<Failure> failure;
  listener_.Start([this, &failure](Failure why) {
    failure = std::move(why);
    loop_.Stop();
  });
  loop_.Run();
  if (failure) return *failure;
  return Failure(Format("serve tcp %s: the listener stopped", addr));
}

void ProtocolTransport::Stop(std::chrono::seconds delay, std::chrono::seconds grace,
                             std::function<void()> done) {
  listener_.BeginDraining();
  asio::co_spawn(loop_.context(), StopAfter(delay, grace, std::move(done)), asio::detached);
}

asio::awaitable<void> ProtocolTransport::StopAfter(std::chrono::seconds delay,
                                                   std::chrono::seconds grace,
                                                   std::function<void()> done) {
  if (delay.count() > 0) {
    asio::steady_timer lame_duck(loop_.context(), delay);
    co_await lame_duck.async_wait(asio::deferred);
  }
  listener_.StopAccepting();
  websockets_.GoAway();
  co_await AwaitNoConnections(grace, std::move(done));
}

// Looks every few milliseconds: a stop happens once, and a connection's
// last steps (a reply, a drain, a close handshake) give no single event to
// wait for.
asio::awaitable<void> ProtocolTransport::AwaitNoConnections(std::chrono::seconds grace,
                                                            std::function<void()> done) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer poll(loop_.context());
  // Until the listener has closed, connections it had queued may still join.
  while ((!listener_.closed() || listener_.connections().size() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(asio::deferred);
  }
  done();
}

void ProtocolTransport::Broadcast(std::string json) { websockets_.Broadcast(json); }

std::size_t ProtocolTransport::connectionCount() const { return websockets_.size(); }

}  // namespace mcp::transport
