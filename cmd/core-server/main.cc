// The Quillmar core server: configuration from the environment, one MCP
// server with the Quillmar catalogue and tool dispatcher, served on one event
// loop until a signal ends the process.
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "app/config/config.h"
#include "app/metrics/listener.h"
#include "app/metrics/runtime.h"
#include "app/quillmar_server.h"
#include "app/runtime/heap.h"
#include "pkg/mcp/server/log.h"
#include "pkg/mcp/server/server.h"
#include "pkg/mcp/transport/event_loop.h"
#include "pkg/mcp/transport/protocol_transport.h"

int main() {
  quillmar::configureHeap();
  const quillmar::Config config = quillmar::loadConfig();

  const std::unique_ptr<mcp::Server> server = quillmar::NewQuillmarServer();

  mcp::transport::EventLoop loop;
  quillmar::metrics::RuntimeObserver observer;
  mcp::TransportOptions options;
  options.auth_secret = config.AuthSecret;
  options.max_message_bytes = quillmar::maxMessageBytes(config);
  mcp::transport::ProtocolTransport transport(loop, *server, std::move(options), observer);
  server->AttachTransport(transport);
  const std::unique_ptr<quillmar::MetricsListener> metrics =
      quillmar::startMetricsServer(loop, config.MetricsPort, observer);

  const std::string addr = ":" + config.Port;
  mcp::Logf("Starting Quillmar Core MCP Server on %s", addr);
  // From here on SIGINT and SIGTERM no longer end the process by themselves:
  // the loop logs the shutdown and ends it at once, dropping whatever is in
  // progress. A signal that comes before the loop runs waits for it.
  boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code& ec, int) {
    if (ec) return;
    mcp::LogLine("Shutting down MCP server...");
    std::_Exit(EXIT_SUCCESS);
  });

  const mcp::Result<void> served = server->Start(addr);
  mcp::Logf("Failed to start server: %v", served.failure());
  return EXIT_FAILURE;
}
