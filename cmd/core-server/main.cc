// The Quillmar core server: configuration from the environment, one MCP
// server with the Quillmar catalogue and its tools, served on an event loop
// per core until a signal ends the process; with --stdio, served over
// standard input and output until the input ends.
#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/config/config.h"
#include "app/config/settings.h"
#include "app/metrics/listener.h"
#include "app/metrics/operation_metrics.h"
#include "app/metrics/runtime.h"
#include "app/quillmar_server.h"
#include "app/runtime/file_limit.h"
#include "app/runtime/heap.h"
#include "app/tools/tool_table.h"
#include "quillmar/mcp/server/log.h"
#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/event_loop.h"
#include "quillmar/mcp/transport/protocol_transport.h"
#include "quillmar/mcp/transport/stdio_transport.h"

namespace {

constexpr char kUsage[] =
    "Usage: core-server [--stdio | --help | --version]\n"
    "\n"
    "Serves the Quillmar MCP server: JSON-RPC over HTTP POST on /mcp and over\n"
    "WebSocket on every other path, a health report on /health, and metrics on\n"
    "/metrics of a second port.\n"
    "\n"
    "  --stdio    serve standard MCP over standard input and output, one message\n"
    "             per line; no network listener unless MCP_PORT or\n"
    "             MCP_METRICS_PORT is set. Logs go to standard error.\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n";

enum class Mode { kNetwork, kStdio, kHelp, kVersion };

// Only these flags mean anything; every other argument is ignored.
Mode ModeOf(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") return Mode::kHelp;
    if (argument == "--version") return Mode::kVersion;
    if (argument == "--stdio") return Mode::kStdio;
  }
  return Mode::kNetwork;
}

// Long enough for a standard error that reads to take the whole log queue,
// short enough that one nobody reads does not hold up the end.
constexpr auto kLogFlushBound = std::chrono::milliseconds(500);

// Ends the process once the lines logged so far are out, or the bound has
// passed.
[[noreturn]] void ExitAfterLog(int status) {
  mcp::FlushLog(kLogFlushBound);
  std::_Exit(status);
}

// How the process ends on SIGINT or SIGTERM (see ProtocolTransport::Stop).
struct StopTimes {
  std::chrono::seconds delay{0};
  std::chrono::seconds grace{0};
};

// From here on SIGINT and SIGTERM no longer end the process by themselves:
// the loop logs the shutdown and ends it, at once by default, dropping
// whatever is in progress; with a delay or a grace and a protocol transport,
// after an orderly stop, which a second signal cuts short. A signal that
// comes before the loop runs waits for it.
void EndOnSignal(boost::asio::signal_set& signals, StopTimes times,
                 mcp::transport::ProtocolTransport* transport) {
  signals.async_wait([&signals, times, transport](const boost::system::error_code& ec, int) {
    if (ec) return;
    mcp::LogLine("Shutting down MCP server...");
    const bool orderly = times.delay.count() > 0 || times.grace.count() > 0;
    if (!orderly || transport == nullptr) ExitAfterLog(EXIT_SUCCESS);
    signals.async_wait([](const boost::system::error_code&, int) { ExitAfterLog(EXIT_SUCCESS); });
    transport->Stop(times.delay, times.grace, [] { ExitAfterLog(EXIT_SUCCESS); });
  });
}

// Lowers the protocol port's cap in `options` where the descriptors the
// process may open cannot hold both ports' caps; gives the metrics port's.
std::size_t FitCapsToOpenFiles(const quillmar::Config& config, mcp::TransportOptions& options) {
  const quillmar::ConnectionCaps caps =
      quillmar::fitToOpenFileLimit({.protocol = options.limits.max_connections,
                                    .metrics = quillmar::metricsMaxConnections(config)},
                                   quillmar::openFileLimit(), quillmar::openDescriptors());
  options.limits.max_connections = caps.protocol;
  return caps.metrics;
}

// Attaches the protocol port's transport to `server`. Its memory budget also
// bounds what a batch's reply holds, and the heap is trimmed after a burst.
void AttachProtocolTransport(mcp::Server& server, mcp::transport::ProtocolTransport& transport,
                             const quillmar::Config& config) {
  transport.budget().OnDrainedAfterBurst(&quillmar::returnFreedMemory);
  server.LimitBatches(
      {.max_messages = quillmar::maxBatchMessages(config), .memory = &transport.budget()});
  server.AttachTransport(transport);
}

// The metrics port serves with the protocol port's deadlines, a cap of its
// own and no limit per address (a scraper may come from the protocol
// clients' proxy).
std::unique_ptr<quillmar::MetricsListener> StartMetrics(
    mcp::transport::EventLoop& loop, const quillmar::Config& config,
    const mcp::TransportOptions& options, std::size_t max_connections,
    quillmar::metrics::RuntimeObserver& observer) {
  mcp::transport::ConnectionLimits limits = options.limits;
  limits.max_connections = max_connections;
  limits.max_connections_per_address = 0;
  return quillmar::startMetricsServer(loop, config.MetricsPort, observer, limits);
}

// The MCP operation metrics, fed by `server` from here on: each Quillmar
// tool has series of its own, under the name the dialect lists it by.
std::unique_ptr<quillmar::metrics::OperationObserver> ObserveOperations(mcp::Server& server) {
  std::vector<std::string> tools;
  const bool standard = server.dialect == mcp::Dialect::kStandard;
  for (const quillmar::ToolEntry& tool : quillmar::QuillmarTools()) {
    tools.emplace_back(standard ? tool.standard_name : tool.name);
  }
  auto observer = std::make_unique<quillmar::metrics::OperationObserver>(std::move(tools));
  server.Observe(*observer);
  return observer;
}

[[noreturn]] void ServeNetwork(const quillmar::Config& config) {
  const std::unique_ptr<mcp::Server> server =
      quillmar::NewQuillmarServer(quillmar::dialect(config));
  const auto operations = ObserveOperations(*server);

  mcp::transport::EventLoop loop(quillmar::eventLoops(config));
  quillmar::metrics::RuntimeObserver observer(loop.size());
  mcp::TransportOptions options = quillmar::transportOptions(config);
  const std::size_t metrics_cap = FitCapsToOpenFiles(config, options);
  mcp::transport::ProtocolTransport transport(loop, *server, options, observer);
  AttachProtocolTransport(*server, transport, config);
  const std::unique_ptr<quillmar::MetricsListener> metrics =
      StartMetrics(loop, config, options, metrics_cap, observer);

  const std::string addr = ":" + config.Port;
  mcp::Logf("Starting Quillmar Core MCP Server on %s", addr);
  boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  EndOnSignal(signals, {quillmar::shutdownDelay(config), quillmar::shutdownGrace(config)},
              &transport);

  const mcp::Result<void> served = server->Start(addr);
  mcp::Logf("Failed to start server: %v", served.failure());
  // Ends at once, as on a signal: what is left on the loop refers to the
  // objects above, so nothing is torn down.
  ExitAfterLog(EXIT_FAILURE);
}

// Standard input is read on the main thread; the event loops run beside it
// on threads of their own for the signals and, when their ports are set, the
// network listeners, which then serve the same standard dialect.
[[noreturn]] void ServeStdio(const quillmar::Config& config) {
  // A client that has gone away makes a write fail instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  const std::unique_ptr<mcp::Server> server = quillmar::NewQuillmarServer(mcp::Dialect::kStandard);
  const auto operations = ObserveOperations(*server);

  // Only network listeners hold connections, so only they have caps to fit
  // and loops to spread them over.
  const bool listening =
      quillmar::isSet(&quillmar::Config::Port) || quillmar::isSet(&quillmar::Config::MetricsPort);
  mcp::transport::EventLoop loop(listening ? quillmar::eventLoops(config) : 1);
  quillmar::metrics::RuntimeObserver observer(loop.size());
  mcp::TransportOptions options = quillmar::transportOptions(config);
  const std::size_t metrics_cap = listening ? FitCapsToOpenFiles(config, options) : 0;
  std::optional<mcp::transport::ProtocolTransport> transport;
  if (quillmar::isSet(&quillmar::Config::Port)) {
    transport.emplace(loop, *server, options, observer);
    AttachProtocolTransport(*server, *transport, config);
  } else {
    server->LimitBatches({.max_messages = quillmar::maxBatchMessages(config)});
  }
  const std::unique_ptr<quillmar::MetricsListener> metrics =
      quillmar::isSet(&quillmar::Config::MetricsPort)
          ? StartMetrics(loop, config, options, metrics_cap, observer)
          : nullptr;
  boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  EndOnSignal(signals, StopTimes{}, nullptr);

  std::atomic<bool> input_ended = false;
  std::thread network([&] {
    if (!transport) {
      loop.Run();
      return;
    }
    const std::string addr = ":" + config.Port;
    mcp::Logf("Starting Quillmar Core MCP Server on %s", addr);
    const mcp::Result<void> served = server->Start(addr);
    if (input_ended) return;
    // The main thread is blocked reading, so the process ends from here.
    mcp::Logf("Failed to start server: %v", served.failure());
    ExitAfterLog(EXIT_FAILURE);
  });

  mcp::transport::StdioTransport stdio(*server, options.max_message_bytes);
  const mcp::Result<void> served = stdio.Serve();
  if (!served.ok()) mcp::Logf("Stopped serving standard input: %v", served.failure());
  input_ended = true;
  loop.Stop();
  network.join();
  // Every reply is out (each was written whole); what is left on the loop
  // refers to the objects above, so nothing is torn down.
  ExitAfterLog(served.ok() ? EXIT_SUCCESS : EXIT_FAILURE);
}

}  // namespace

int main(int argc, char** argv) {
  switch (ModeOf(argc, argv)) {
    case Mode::kHelp:
      std::fputs(kUsage, stdout);
      std::fputs(quillmar::SettingsUsage().c_str(), stdout);
      return EXIT_SUCCESS;
    case Mode::kVersion:
      std::printf("core-server %.*s\n", static_cast<int>(quillmar::kServerVersion.size()),
                  quillmar::kServerVersion.data());
      return EXIT_SUCCESS;
    case Mode::kStdio:
    case Mode::kNetwork:
      break;
  }
  quillmar::configureHeap();
  quillmar::raiseOpenFileLimit();
  const quillmar::Config config = quillmar::loadConfig();
  mcp::SetLogFormat(quillmar::logFormat(config));
  if (ModeOf(argc, argv) == Mode::kStdio) ServeStdio(config);
  ServeNetwork(config);
}
