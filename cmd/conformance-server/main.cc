// The server that the official MCP conformance suite is run against: the
// standard dialect with the tools, resources and prompts the suite's
// scenarios call (fixtures.h), built on the library's public API alone.
// Streamable HTTP on MCP_PORT at /mcp (loopback only); with --stdio, over
// standard input and output instead.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fixtures.h"
#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/event_loop.h"
#include "quillmar/mcp/transport/protocol_transport.h"
#include "quillmar/mcp/transport/stdio_transport.h"
#include "quillmar/mcp/transport/transport_options.h"

namespace {

constexpr char kUsage[] =
    "Usage: MCP_PORT=<port> conformance-server | conformance-server --stdio\n"
    "\n"
    "Serves the MCP conformance suite's fixtures over HTTP POST on\n"
    "http://127.0.0.1:<port>/mcp, or over standard input and output.\n";

// The event loop's threads: enough for a handful of concurrent clients.
constexpr int kLoopThreads = 2;

[[noreturn]] void ServeStdio(mcp::Server& server) {
  mcp::transport::StdioTransport stdio(server, mcp::kDefaultMaxMessageBytes);
  std::_Exit(stdio.Serve().ok() ? EXIT_SUCCESS : EXIT_FAILURE);
}

[[noreturn]] void ServeHttp(mcp::Server& server, std::string_view port) {
  mcp::transport::EventLoop loop(kLoopThreads);
  mcp::transport::ProtocolTransport transport(loop, server, mcp::TransportOptions{});
  server.AttachTransport(transport);
  const mcp::Result<void> served = server.Start("127.0.0.1:" + std::string(port));
  std::fprintf(stderr, "conformance-server: %s\n", served.failure().message().c_str());
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

int main(int argc, char** argv) {
  // A client that has gone away makes a write fail instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  const std::unique_ptr<mcp::Server> server =
      mcp::NewServer({"quillmar-conformance", "1.0.0"}, mcp::Dialect::kStandard);
  conformance::AddTools(*server);
  conformance::AddResources(*server);
  conformance::AddPrompts(*server);
  conformance::AddMethods(*server);
  if (argc > 1 && std::string_view(argv[1]) == "--stdio") ServeStdio(*server);
  const char* port = std::getenv("MCP_PORT");
  if (port == nullptr || *port == '\0') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  ServeHttp(*server, port);
}
