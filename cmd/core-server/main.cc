// The Quillmar core server: configuration from the environment, one MCP
// server with the Quillmar catalogue and tool dispatcher, served on one event
// loop until a signal ends the process.
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/config/config.h"
#include "app/metrics/listener.h"
#include "app/metrics/runtime.h"
#include "app/quillmar_server.h"
#include "app/runtime/file_limit.h"
#include "app/runtime/heap.h"
#include "pkg/mcp/server/log.h"
#include "pkg/mcp/server/server.h"
#include "pkg/mcp/transport/event_loop.h"
#include "pkg/mcp/transport/protocol_transport.h"

int main() {
  quillmar::configureHeap();
  quillmar::raiseOpenFileLimit();
  const quillmar::Config config = quillmar::loadConfig();

  const std::unique_ptr<mcp::Server> server = quillmar::NewQuillmarServer();

  mcp::transport::EventLoop loop;
  quillmar::metrics::RuntimeObserver observer;
  const mcp::TransportOptions options = quillmar::transportOptions(config);
  mcp::transport::ProtocolTransport transport(loop, *server, options, observer);
  transport.budget().OnDrainedAfterBurst(&quillmar::returnFreedMemory);
  server->AttachTransport(transport);
  mcp::transport::ConnectionLimits metrics_limits = options.limits;
  metrics_limits.max_connections = 0;
  const std::unique_ptr<quillmar::MetricsListener> metrics =
      quillmar::startMetricsServer(loop, config.MetricsPort, observer, metrics_limits);

  const std::string addr = ":" + config.Port;
  mcp::Logf("Starting Quillmar Core MCP Server on %s", addr);
  // From here on SIGINT and SIGTERM no longer end the process by themselves:
  // the loop logs the shutdown and ends it, at once by default, dropping
  // whatever is in progress; with a grace, after an orderly stop, which a
  // second signal cuts short. A signal that comes before the loop runs waits
  // for it.
  const std::chrono::seconds grace = quillmar::shutdownGrace(config);
  boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    mcp::LogLine("Shutting down MCP server...");
    if (grace.count() == 0) std::_Exit(EXIT_SUCCESS);
    signals.async_wait([](const boost::system::error_code&, int) { std::_Exit(EXIT_SUCCESS); });
    transport.Stop(grace, [] { std::_Exit(EXIT_SUCCESS); });
  });

  const mcp::Result<void> served = server->Start(addr);
  mcp::Logf("Failed to start server: %v", served.failure());
  // Ends at once, as on a signal: what is left on the loop refers to the
  // objects above, so nothing is torn down.
  std::_Exit(EXIT_FAILURE);
}
