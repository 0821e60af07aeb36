// One raw message through the Quillmar server's handleMessage: every message
// gets exactly one JSON-RPC reply, a JSON object with a string "id", version
// "2.0" last, and either a result or an error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/quillmar_server.h"
#include "fuzz/require.h"
#include "quillmar/mcp/protocol/json.h"

using quillmar::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<mcp::Server> server = quillmar::NewQuillmarServer();
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::string reply = server->handleMessage({"127.0.0.1:40000"}, message);
  Require(!reply.empty(), "every message gets a reply");
  Require(reply.ends_with(R"("jsonrpc":"2.0"})"), "a reply ends with its version");
  const mcp::Result<mcp::Value> read = mcp::ReadJson(reply);
  Require(read.ok() && read->is_map(), "a reply is a JSON object");
  const mcp::Value* id = read->find("id");
  Require(id != nullptr && id->is_string(), "a reply has a string id");
  const bool has_result = read->find("result") != nullptr;
  const mcp::Value* error = read->find("error");
  Require(has_result != (error != nullptr), "a reply has either a result or an error");
  if (error != nullptr) {
    const mcp::Value* code = error->find("code");
    Require(code != nullptr && code->is_double(), "an error has a numeric code");
    const mcp::Value* text = error->find("message");
    Require(text != nullptr && text->is_string(), "an error has a message");
  }
  return 0;
}
