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
#include <optional>
#include <string>
#include <utility>

namespace {

mcp::Tool AddTool() {
  mcp::Value::Map number{{"type", "number"}};
  return {"add", "Adds two numbers",
          mcp::Value::Map{{"type", "object"},
                          {"properties", mcp::Value::Map{{"a", number}, {"b", number}}},
                          {"required", mcp::Value::List{"a", "b"}}}};
}

std::optional<double> NumberArgument(const mcp::Value& arguments, std::string_view name) {
  const mcp::Value* number = arguments.find(name);
  if (number == nullptr) return std::nullopt;
  if (number->is_int()) return static_cast<double>(number->as_int());
  if (number->is_double()) return number->as_double();
  return std::nullopt;
}

// "tools/call" for every tool of the server, here the one.
mcp::Result<mcp::Value> CallTool(const mcp::RequestContext&, mcp::Value params) {
  mcp::Result<mcp::CallToolRequest> call =
      mcp::DecodeParams<mcp::CallToolRequest>(std::move(params), "invalid tool call");
  if (!call.ok()) return call.failure();
  if (call->Name != "add") return mcp::Failure("unknown tool: " + call->Name);
  const std::optional<double> a = NumberArgument(call->Arguments, "a");
  const std::optional<double> b = NumberArgument(call->Arguments, "b");
  mcp::CallToolResponse response;
  if (!a || !b) {
    // A tool's own failure is a result the model reads, not a protocol error.
    response.IsError = true;
    response.Content.push_back(mcp::TextContent("a and b must be numbers"));
  } else {
    response.Content.push_back(mcp::TextContent(mcp::Format("%v", mcp::Value(*a + *b))));
  }
  return mcp::Value(std::move(response));
}

std::string PortFromEnvironment() {
  const char* port = std::getenv("MCP_PORT");
  return port != nullptr && *port != '\0' ? port : "3001";
}

}  // namespace

int main() {
  // The standard dialect is MCP as its published clients speak it.
  std::unique_ptr<mcp::Server> server = mcp::NewServer({"adder", "1.0.0"}, mcp::Dialect::kStandard);
  server->RegisterTool(AddTool());
  server->RegisterHandler("tools/call", CallTool);

  mcp::transport::EventLoop loop;
  mcp::transport::ProtocolTransport transport(loop, *server, mcp::TransportOptions{});
  server->AttachTransport(transport);
  // Runs the loop; returns only when listening or accepting fails.
  const mcp::Result<void> served = server->Start("127.0.0.1:" + PortFromEnvironment());
  mcp::Logf("Stopped serving: %v", served.failure());
  mcp::FlushLog(std::chrono::milliseconds(500));
  return EXIT_FAILURE;
}
