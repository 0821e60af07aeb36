// An MCP server whose one tool, "count", takes a while: it counts to `to`
// (3 by default), a step every `step_ms` milliseconds (100), and meanwhile
// tells the client how far it got ("notifications/progress", when the call
// carries "_meta.progressToken") and logs each step ("notifications/message",
// once the client has asked for logs with "logging/setLevel"). It stops early
// when the client cancels the call. Served over standard input and output:
//
//   {"mcpServers": {"counter": {"command": "/path/to/progress_server"}}}
#include <quillmar/mcp/protocol/format.h>
#include <quillmar/mcp/protocol/records.h>
#include <quillmar/mcp/server/context.h>
#include <quillmar/mcp/server/log.h>
#include <quillmar/mcp/server/server.h>
#include <quillmar/mcp/transport/stdio_transport.h>
#include <quillmar/mcp/transport/transport_options.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

namespace {

mcp::Tool CountTool() {
  return {"count", "Counts to a number, one step at a time",
          mcp::Value::Map{
              {"type", "object"},
              {"properties",
               mcp::Value::Map{
                   {"to", mcp::Value::Map{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}},
                   {"step_ms",
                    mcp::Value::Map{{"type", "integer"}, {"minimum", 0}, {"maximum", 1000}}}}}}};
}

// The arguments have been checked against the tool's input schema before
// the handler runs: each is absent or a whole number in its range. Numbers
// read from JSON are doubles, whole ones too.
std::int64_t IntegerArgument(const mcp::Value::Map& arguments, std::string_view name,
                             std::int64_t absent) {
  const mcp::Value* value = arguments.find(name);
  if (value == nullptr) return absent;
  return value->is_int() ? value->as_int() : static_cast<std::int64_t>(value->as_double());
}

// Sleeps between steps, so it runs on the server's pool for blocking tools
// (see main), never on the thread that reads the client's messages: those
// keep being read and answered, a cancellation among them.
mcp::Result<mcp::CallToolResponse> Count(mcp::Context& ctx, const mcp::Value::Map& arguments) {
  const std::int64_t to = IntegerArgument(arguments, "to", 3);
  const std::chrono::milliseconds step_time(IntegerArgument(arguments, "step_ms", 100));
  std::int64_t counted = 0;
  while (counted < to && !ctx.cancelled()) {
    std::this_thread::sleep_for(step_time);
    ++counted;
    ctx.Progress(static_cast<double>(counted), static_cast<double>(to),
                 mcp::Format("counted %v of %v", counted, to));
    ctx.Log(mcp::LoggingLevel::kInfo, "count", mcp::Format("step %v", counted));
  }
  return mcp::CallToolResponse{
      mcp::MakeList(mcp::TextContent(mcp::Format("counted to %v", counted)))};
}

}  // namespace

int main() {
  std::unique_ptr<mcp::Server> server =
      mcp::NewServer({"counter", "1.0.0"}, mcp::Dialect::kStandard);
  server->AddTool(CountTool(), Count, mcp::Execution::kBlocking);

  mcp::transport::StdioTransport stdio(*server, mcp::kDefaultMaxMessageBytes);
  const mcp::Result<void> served = stdio.Serve();  // until the input ends
  if (!served.ok()) mcp::Logf("Stopped serving: %v", served.failure());
  mcp::FlushLog(std::chrono::milliseconds(500));
  return served.ok() ? EXIT_SUCCESS : EXIT_FAILURE;
}
