// The Quillmar core server: configuration from the environment, one MCP
// server with the Quillmar catalogue and tool dispatcher, served until a
// signal ends the process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/catalogue/catalogue.h"
#include "app/config/config.h"
#include "app/config/heap.h"
#include "app/metrics/listener.h"
#include "app/tools/dispatcher.h"
#include "pkg/mcp/server/log.h"
#include "pkg/mcp/server/server.h"

namespace {

// Where the signal handler leaves the number of a signal for the watcher; a
// handler may do little more than write to a pipe.
int signal_pipe = -1;

// Keeps errno as the interrupted code had it.
extern "C" void ForwardSignal(int signal) {
  const int saved_errno = errno;
  const auto number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t written = write(signal_pipe, &number, 1);
  errno = saved_errno;
}

// From here on SIGINT and SIGTERM no longer end the process by themselves,
// whichever thread receives them: the watcher logs the shutdown and ends it.
// A signal that comes before the watcher reads waits in the pipe.
void StartSignalWatcher() {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  signal_pipe = pipe_ends[1];
  std::thread([read_end = pipe_ends[0]] {
    unsigned char number = 0;
    while (read(read_end, &number, 1) < 0 && errno == EINTR) {
    }
    mcp::LogLine("Shutting down MCP server...");
    std::_Exit(0);
  }).detach();
  struct sigaction action {};
  action.sa_handler = ForwardSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main() {
  quillmar::configureHeap();
  const quillmar::Config config = quillmar::loadConfig();

  std::unique_ptr<mcp::Server> server = mcp::NewServer({"quillmar-core", "1.0.0"});
  quillmar::registerQuillmarTools(*server);
  quillmar::registerQuillmarResources(*server);
  quillmar::registerQuillmarPrompts(*server);
  quillmar::registerCustomHandlers(*server);
  server->SetTransportOptions({config.AuthSecret, quillmar::maxMessageBytes(config)});
  std::thread(quillmar::startMetricsServer, config.MetricsPort).detach();

  const std::string addr = ":" + config.Port;
  mcp::Logf("Starting Quillmar Core MCP Server on %s", addr);
  StartSignalWatcher();

  const mcp::Result<void> served = server->Start(addr);
  mcp::Logf("Failed to start server: %v", served.failure());
  return EXIT_FAILURE;
}
