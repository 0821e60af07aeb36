// A standard-dialect server on the library's public API whose tools use
// their sessions, for the tests of how transports carry them: on MCP_PORT
// (loopback only), and with `--stdio` over standard input and output too;
// MCP_HTTP_SESSIONS=off answers every POST in a session of its own.
//
//   chatty         a progress and a log notification, then "done"
//   ask            asks the client for "roots/list"; its result is the answer
//   await_cancel   runs off the loop until cancelled (5 s at most)
//   cancellations  how many await_cancel calls saw their cancellation
//   sleep          blocks its thread for "ms" milliseconds (2000 without)
//   broadcast      broadcasts "notifications/message", then "sent"
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/event_loop.h"
#include "quillmar/mcp/transport/protocol_transport.h"
#include "quillmar/mcp/transport/stdio_transport.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> cancellations_seen{0};

mcp::Tool NamedTool(std::string name) {
  mcp::Tool tool;
  tool.Name = std::move(name);
  tool.Description = "session fixture";
  tool.InputSchema = mcp::Value::Map{{"type", mcp::Value("object")}};
  return tool;
}

mcp::CallToolResponse Text(std::string text) {
  return mcp::CallToolResponse{mcp::MakeList(mcp::TextContent(std::move(text))), false};
}

mcp::Result<mcp::CallToolResponse> Chatty(mcp::Context& ctx, const mcp::Value::Map&) {
  ctx.Progress(1, 2, "half");
  ctx.Log(mcp::LoggingLevel::kInfo, "fixture", mcp::Value("hello"));
  return Text("done");
}

mcp::Task<mcp::Result<mcp::CallToolResponse>> Ask(mcp::Context& ctx, const mcp::Value::Map&) {
  mcp::Result<mcp::Value> roots = co_await ctx.Request("roots/list", mcp::Value::Map{}, 5s);
  if (!roots.ok()) co_return roots.failure();
  co_return Text(mcp::WriteJson(*roots).value());
}

mcp::Result<mcp::CallToolResponse> AwaitCancel(mcp::Context& ctx, const mcp::Value::Map&) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ctx.cancelled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  if (ctx.cancelled()) ++cancellations_seen;
  return Text(ctx.cancelled() ? "cancelled" : "not cancelled");
}

mcp::Result<mcp::CallToolResponse> Sleep(mcp::Context&, const mcp::Value::Map& arguments) {
  const mcp::Value* ms = arguments.find("ms");
  std::this_thread::sleep_for(std::chrono::milliseconds(
      ms != nullptr && ms->is_double() ? static_cast<long>(ms->as_double()) : 2000));
  return Text("slept");
}

void AddTools(mcp::Server& server) {
  server.AddTool(NamedTool("chatty"), Chatty);
  server.AddTool(NamedTool("ask"), mcp::ToolTaskHandler(Ask));
  server.AddTool(NamedTool("await_cancel"), AwaitCancel, mcp::Execution::kBlocking);
  server.AddTool(NamedTool("cancellations"),
                 [](mcp::Context&, const mcp::Value::Map&) -> mcp::Result<mcp::CallToolResponse> {
                   return Text(std::to_string(cancellations_seen.load()));
                 });
  server.AddTool(NamedTool("sleep"), Sleep, mcp::Execution::kBlocking);
  server.AddTool(
      NamedTool("broadcast"),
      [&server](mcp::Context&, const mcp::Value::Map&) -> mcp::Result<mcp::CallToolResponse> {
        server.Broadcast(mcp::Value::Map{{"jsonrpc", mcp::Value("2.0")},
                                         {"method", mcp::Value("notifications/message")},
                                         {"params", mcp::Value::Map{}}});
        return Text("sent");
      });
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::unique_ptr<mcp::Server> server =
      mcp::NewServer({"session-fixture", "1.0.0"}, mcp::Dialect::kStandard);
  AddTools(*server);
  mcp::transport::EventLoop loop(2);
  std::optional<mcp::transport::ProtocolTransport> transport;
  std::thread network;
  if (const char* port = std::getenv("MCP_PORT")) {
    mcp::TransportOptions options;
    const char* sessions = std::getenv("MCP_HTTP_SESSIONS");
    options.http_sessions = sessions == nullptr || std::string_view(sessions) != "off";
    transport.emplace(loop, *server, options);
    server->AttachTransport(*transport);
    network = std::thread([&server, address = "127.0.0.1:" + std::string(port)] {
      const mcp::Result<void> served = server->Start(address);
      if (!served.ok()) std::_Exit(EXIT_FAILURE);
    });
  }
  if (argc > 1 && std::string_view(argv[1]) == "--stdio") {
    mcp::transport::StdioTransport stdio(*server, mcp::kDefaultMaxMessageBytes);
    std::_Exit(stdio.Serve().ok() ? EXIT_SUCCESS : EXIT_FAILURE);
  }
  if (network.joinable()) network.join();
  return EXIT_FAILURE;
}
