// handleMessage from several threads while registrations go on. Meant to run
// clean under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/server/server.h"

namespace mcp {
namespace {

// One thread keeps registering fifty tools and a handler while four others each send 2000 rounds
// of four methods to the same server. Replies are checked only for being JSON with an id, because
// "echo" may not be registered yet when the first calls arrive. The callers are joined before stop
// is set, so registration goes on until the last call has returned.
TEST(ConcurrencyTest, DispatchRunsAlongsideRegistration) {
  auto server = NewServer({"s", "1"});
  std::atomic<bool> stop = false;
  std::atomic<int> malformed = 0;

  std::thread registrar([&] {
    // Runs at least 50 turns even if stop is set early, so tool-0 to tool-49 all exist for the
    // final count. Later turns replace entries: i = 53 registers tool-3 again.
    for (int i = 0; !stop || i < 50; ++i) {
      const std::string name = "tool-" + std::to_string(i % 50);
      server->AddTool({name, "d", Value::Map{{"type", "object"}}},
                      [](Context&, const Value::Map&) -> Result<CallToolResponse> {
                        return CallToolResponse{};
                      });
      server->RegisterHandler(
          "echo", [i](const RequestContext&, const Value&) -> Result<Value> { return Value(i); });
    }
  });

  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        for (const char* method : {"tools/list", "echo", "tools/call", "initialize"}) {
          const std::string reply = server->handleMessage(
              {}, std::string(R"({"jsonrpc":"2.0","id":"1","method":")") + method + "\"}");
          Result<Value> parsed = ReadJson(reply);
          if (!parsed.ok() || parsed->find("id") == nullptr) ++malformed;
        }
        (void)server->catalogueSize();
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  stop = true;
  registrar.join();
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(server->catalogueSize().tools, 50u);
}

}  // namespace
}  // namespace mcp
