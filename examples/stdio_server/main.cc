// An MCP server of one tool, "greet", over standard input and output: one
// JSON-RPC message per line each way, as MCP hosts start local servers. A
// host's configuration names it as a command:
//
//   {"mcpServers": {"greeter": {"command": "/path/to/stdio_server"}}}
#include <quillmar/mcp/protocol/records.h>
#include <quillmar/mcp/server/log.h>
#include <quillmar/mcp/server/server.h>
#include <quillmar/mcp/transport/stdio_transport.h>
#include <quillmar/mcp/transport/transport_options.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace {

mcp::Tool GreetTool() {
  mcp::Value::Map name{{"type", "string"}, {"description", "whom to greet"}};
  return {"greet", "Greets someone by name",
          mcp::Value::Map{{"type", "object"},
                          {"properties", mcp::Value::Map{{"name", std::move(name)}}},
                          {"required", mcp::Value::List{"name"}}}};
}

// The arguments have been checked against the tool's input schema before
// the handler runs, so "name" is there and a string.
mcp::Result<mcp::CallToolResponse> Greet(mcp::Context&, const mcp::Value::Map& arguments) {
  const std::string name(arguments.find("name")->as_string());
  return mcp::CallToolResponse{mcp::MakeList(mcp::TextContent("Hello, " + name + "!"))};
}

}  // namespace

int main() {
  // Standard input and output carry the standard dialect, the one MCP hosts
  // speak.
  std::unique_ptr<mcp::Server> server =
      mcp::NewServer({"greeter", "1.0.0"}, mcp::Dialect::kStandard);
  server->AddTool(GreetTool(), Greet);

  mcp::transport::StdioTransport stdio(*server, mcp::kDefaultMaxMessageBytes);
  const mcp::Result<void> served = stdio.Serve();  // until the input ends
  if (!served.ok()) mcp::Logf("Stopped serving: %v", served.failure());
  // The log goes to standard error through a queue of its own.
  mcp::FlushLog(std::chrono::milliseconds(500));
  return served.ok() ? EXIT_SUCCESS : EXIT_FAILURE;
}
