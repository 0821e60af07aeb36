// An MCP server of one tool, "add", over Streamable HTTP: JSON-RPC by POST on
// /mcp of the port that MCP_PORT names (3001 by default), of the loopback
// address alone, and its health report on /health. A host names its URL:
//
//   {"mcpServers": {"adder": {"url": "http://localhost:3001/mcp"}}}
//
// It serves until it is stopped (Ctrl-C, SIGTERM).
#include <quillmar/mcp/protocol/records.h>
#include <quillmar/mcp/server/log.h>
#include <quillmar/mcp/server/server.h>
#include <quillmar/mcp/transport/event_loop.h>
#include <quillmar/mcp/transport/protocol_transport.h>
#include <quillmar/mcp/transport/transport_options.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace {

mcp::Tool AdditionTool() {
  mcp::Value::Map number{{"type", "number"}};
  return {"add", "Adds two numbers",
          mcp::Value::Map{{"type", "object"},
                          {"properties", mcp::Value::Map{{"a", number}, {"b", number}}},
                          {"required", mcp::Value::List{"a", "b"}}}};
}

// The arguments have been checked against the tool's input schema before
// the handler runs, so both are there and numbers (doubles when read from
// JSON).
double NumberArgument(const mcp::Value::Map& arguments, std::string_view name) {
  const mcp::Value& number = *arguments.find(name);
  return number.is_int() ? static_cast<double>(number.as_int()) : number.as_double();
}

mcp::Result<mcp::CallToolResponse> Add(mcp::Context&, const mcp::Value::Map& arguments) {
  const double sum = NumberArgument(arguments, "a") + NumberArgument(arguments, "b");
  return mcp::CallToolResponse{mcp::MakeList(mcp::TextContent(mcp::Format("%v", mcp::Value(sum))))};
}

std::string PortFromEnvironment() {
  const char* port = std::getenv("MCP_PORT");
  return port != nullptr && *port != '\0' ? port : "3001";
}

}  // namespace

int main() {
  // The standard dialect is MCP as its published clients speak it.
  std::unique_ptr<mcp::Server> server = mcp::NewServer({"adder", "1.0.0"}, mcp::Dialect::kStandard);
  server->AddTool(AdditionTool(), Add);

  mcp::transport::EventLoop loop;
  mcp::transport::ProtocolTransport transport(loop, *server, mcp::TransportOptions{});
  server->AttachTransport(transport);
  // Runs the loop; returns only when listening or accepting fails.
  const mcp::Result<void> served = server->Start("127.0.0.1:" + PortFromEnvironment());
  mcp::Logf("Stopped serving: %v", served.failure());
  mcp::FlushLog(std::chrono::milliseconds(500));
  return EXIT_FAILURE;
}
