// handleMessage driven with raw message bytes; every reply is compared byte
// for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "quillmar/mcp/server/server.h"

namespace mcp {
namespace {

// Sends whole messages to a server and compares the reply text, from envelope parsing through the
// standard methods to handlers and entries that a test registers itself. The two tables feed
// DispatchTest, whose server has nothing added to it; the other tests register first and then send
// through Call. ParseError, Success and Failed build most of the expected envelopes, so a change
// to the envelope's layout is made there and in the few replies spelled out by hand.
constexpr char kInitializeResult[] =
    R"({"protocolVersion":"0.1.0","capabilities":{"prompts":{"listChanged":true},)"
    R"("resources":{"listChanged":true},"tools":{"listChanged":true}},)"
    R"("serverInfo":{"name":"quillmar-core","version":"1.0.0"}})";

// The name becomes part of the GoogleTest test name, so it must be unique within its suite and
// hold only letters, digits and underscores.
struct DispatchCase {
  const char* name;
  std::string message;
  std::string reply;
};

// The id is empty even when the message carried one: old_version sends "5" and still gets "". The
// code covers a wrong version as well as text that is not JSON. The message is pasted in
// unescaped, so it must already be valid inside a JSON string.
std::string ParseError(const std::string& message) {
  return R"({"id":"","error":{"code":-32700,"message":")" + message + R"("},"jsonrpc":"2.0"})";
}

// Both arguments are pasted in as they are. The id must be in its escaped form, as in the
// id_escaped case, and the result must be complete JSON, so a string result brings its own quotes.
std::string Success(const std::string& id, const std::string& result) {
  return R"({"id":")" + id + R"(","result":)" + result + R"(,"jsonrpc":"2.0"})";
}

// Unlike ParseError, this keeps the request's id: the envelope was read, and the failure came from
// looking up or running the method.
std::string Failed(const std::string& id, int code, const std::string& message) {
  return R"({"id":")" + id + R"(","error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + R"("},"jsonrpc":"2.0"})";
}

// Nested(2) gives [[]]. As params it sits inside the message object, which takes a level of its
// own: Nested(9999) reaches the limit of 10000 and is accepted, Nested(10000) makes 10001 and is
// refused.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class DispatchTest : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, RepliesWithExactBytes) {
  // A new server for each case, so that no case depends on what another one did.
  auto server = NewServer({"quillmar-core", "1.0.0"});
  EXPECT_EQ(server->handleMessage({}, GetParam().message), GetParam().reply);
}

// A missing or null id is answered as "", but a number is refused. Member names match in any case,
// while the method's value must match exactly, down to a trailing space. A bare null reads as a
// record with no fields and so fails on its version, whereas an array is refused as not being a
// record. The accepted depth case expects "Method foo not found" because only a message that was
// parsed gets as far as the method lookup.
INSTANTIATE_TEST_SUITE_P(
    Envelope, DispatchTest,
    testing::Values(
        DispatchCase{"initialize", R"({"jsonrpc":"2.0","id":"1","method":"initialize"})",
                     Success("1", kInitializeResult)},
        DispatchCase{"numeric_id", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
                     ParseError("failed to parse request: json: cannot unmarshal number into "
                                "field id of type string")},
        DispatchCase{"no_id", R"({"jsonrpc":"2.0","method":"initialize"})",
                     Success("", kInitializeResult)},
        DispatchCase{"null_id", R"({"jsonrpc":"2.0","id":null,"method":"initialize"})",
                     Success("", kInitializeResult)},
        DispatchCase{"old_version", R"({"jsonrpc":"1.0","id":"5","method":"initialize"})",
                     ParseError("invalid JSON-RPC version: 1.0")},
        DispatchCase{"padded_version", R"({"jsonrpc":" 2.0","id":"5","method":"initialize"})",
                     ParseError("invalid JSON-RPC version:  2.0")},
        DispatchCase{"long_version", R"({"jsonrpc":"2.00","id":"5","method":"initialize"})",
                     ParseError("invalid JSON-RPC version: 2.00")},
        DispatchCase{"no_version", R"({"id":"5","method":"initialize"})",
                     ParseError("invalid JSON-RPC version: ")},
        DispatchCase{"null_message", "null", ParseError("invalid JSON-RPC version: ")},
        DispatchCase{"empty_message", "",
                     ParseError("failed to parse request: unexpected end of JSON input")},
        DispatchCase{"not_json", "hello",
                     ParseError("failed to parse request: invalid character 'h' looking for "
                                "beginning of value at offset 0")},
        DispatchCase{"batch", R"([{"jsonrpc":"2.0","id":"1","method":"initialize"}])",
                     ParseError("failed to parse request: json: cannot unmarshal array into a "
                                "record")},
        DispatchCase{"unknown_members_ignored",
                     R"({"jsonrpc":"2.0","id":"1","method":"initialize","foo":[1,2]})",
                     Success("1", kInitializeResult)},
        DispatchCase{"members_in_other_case", R"({"JSONRPC":"2.0","METHOD":"initialize","ID":"9"})",
                     Success("9", kInitializeResult)},
        DispatchCase{"id_escaped", R"({"jsonrpc":"2.0","id":"<1>","method":"initialize"})",
                     Success(R"(\u003c1\u003e)", kInitializeResult)},
        DispatchCase{"later_key_wins",
                     R"({"jsonrpc":"1.0","jsonrpc":"2.0","id":"1","method":"initialize"})",
                     Success("1", kInitializeResult)},
        DispatchCase{"method_not_found", R"({"jsonrpc":"2.0","id":"1","method":"foo"})",
                     Failed("1", -32601, "Method foo not found")},
        DispatchCase{"method_case_matters", R"({"jsonrpc":"2.0","id":"1","method":"Initialize"})",
                     Failed("1", -32601, "Method Initialize not found")},
        DispatchCase{"method_trailing_space",
                     R"({"jsonrpc":"2.0","id":"1","method":"initialize "})",
                     Failed("1", -32601, "Method initialize  not found")},
        DispatchCase{"no_method", R"({"jsonrpc":"2.0","id":"1"})",
                     Failed("1", -32601, "Method  not found")},
        DispatchCase{"depth_10000_accepted",
                     R"({"jsonrpc":"2.0","id":"d","method":"foo","params":)" + Nested(9999) + "}",
                     Failed("d", -32601, "Method foo not found")},
        DispatchCase{"depth_10001_rejected",
                     R"({"jsonrpc":"2.0","id":"d","method":"foo","params":)" + Nested(10000) + "}",
                     ParseError("failed to parse request: json: exceeded max depth of 10000")}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown tool is a successful reply whose result has isError set; only params of the wrong
// shape give a -32603 error. Missing params count as empty fields, hence "Unknown tool: " with no
// name after it. Reading a resource and getting a prompt answer with generated text although
// nothing is registered under those names, and the prompt's text shows its arguments as
// map[key:value].
INSTANTIATE_TEST_SUITE_P(
    StandardMethods, DispatchTest,
    testing::Values(
        DispatchCase{"initialize_ignores_params",
                     R"({"jsonrpc":"2.0","id":"1","method":"initialize","params":)"
                     R"({"protocolVersion":"2024-11-05"}})",
                     Success("1", kInitializeResult)},
        DispatchCase{"empty_tools", R"({"jsonrpc":"2.0","id":"1","method":"tools/list"})",
                     Success("1", R"({"tools":[]})")},
        DispatchCase{"empty_resources", R"({"jsonrpc":"2.0","id":"1","method":"resources/list"})",
                     Success("1", R"({"resources":[]})")},
        DispatchCase{"empty_prompts", R"({"jsonrpc":"2.0","id":"1","method":"prompts/list"})",
                     Success("1", R"({"prompts":[]})")},
        DispatchCase{"call_without_params", R"({"jsonrpc":"2.0","id":"1","method":"tools/call"})",
                     Success("1", R"({"content":[{"text":"Unknown tool: ","type":"text"}],)"
                                  R"("isError":true})")},
        DispatchCase{"call_unregistered_tool",
                     R"({"jsonrpc":"2.0","id":"1","method":"tools/call","params":{"name":"x",)"
                     R"("arguments":{"n":1000000}}})",
                     Success("1", R"({"content":[{"text":"Unknown tool: x","type":"text"}],)"
                                  R"("isError":true})")},
        DispatchCase{"call_arguments_list",
                     R"({"jsonrpc":"2.0","id":"1","method":"tools/call","params":)"
                     R"({"name":"x","arguments":[1]}})",
                     Failed("1", -32603,
                            "failed to parse tool call request: json: cannot unmarshal array into "
                            "field arguments of type object")},
        DispatchCase{"call_params_string",
                     R"({"jsonrpc":"2.0","id":"1","method":"tools/call","params":"x"})",
                     Failed("1", -32603,
                            "failed to parse tool call request: json: cannot unmarshal string "
                            "into a record")},
        DispatchCase{"read_resource",
                     R"({"jsonrpc":"2.0","id":"1","method":"resources/read","params":)"
                     R"({"uri":"quillmar://agents/status"}})",
                     Success("1", R"({"contents":[{"uri":"quillmar://agents/status",)"
                                  R"("mimeType":"text/plain","text":"Resource content for )"
                                  R"(quillmar://agents/status"}]})")},
        DispatchCase{"read_resource_without_params",
                     R"({"jsonrpc":"2.0","id":"1","method":"resources/read"})",
                     Success("1", R"({"contents":[{"uri":"","mimeType":"text/plain",)"
                                  R"("text":"Resource content for "}]})")},
        DispatchCase{
            "get_prompt",
            R"({"jsonrpc":"2.0","id":"1","method":"prompts/get","params":)"
            R"({"name":"analyze-code","arguments":{"filePath":"notes.txt"}}})",
            Success("1", R"({"description":"Prompt analyze-code","messages":[{"role":"user",)"
                         R"("content":"Execute prompt analyze-code with arguments: )"
                         R"(map[filePath:notes.txt]"}]})")},
        DispatchCase{"get_prompt_params_list",
                     R"({"jsonrpc":"2.0","id":"1","method":"prompts/get","params":[]})",
                     Failed("1", -32603,
                            "failed to parse prompt request: json: cannot unmarshal array into a "
                            "record")}),
    [](const auto& info) { return std::string(info.param.name); });

// The tests that add this tool look only at how it is listed or counted; none of them calls it.
Result<CallToolResponse> EmptyTool(Context&, const Value::Map&) { return CallToolResponse{}; }

// The params are raw JSON text. An empty string leaves the member out altogether, which is a
// different message from passing "null".
std::string Call(Server& server, const std::string& method, const std::string& params = "") {
  std::string message = R"({"jsonrpc":"2.0","id":"7","method":")" + method + '"';
  if (!params.empty()) message += R"(,"params":)" + params;
  return server.handleMessage({}, message + "}");
}

TEST(HandlerTest, ResultsAndFailuresBecomeReplies) {
  auto server = NewServer({"s", "1"});
  // The failure's text reaches the caller unchanged, under code -32603.
  server->RegisterHandler(
      "boom", [](const RequestContext&, const Value&) -> Result<Value> { return Failure("boom"); });
  // A null result drops the "result" member from the reply instead of writing null; an empty
  // object, as in the next handler, is still written.
  server->RegisterHandler(
      "nothing", [](const RequestContext&, const Value&) -> Result<Value> { return Value(); });
  server->RegisterHandler(
      "empty", [](const RequestContext&, const Value&) -> Result<Value> { return Value::Map{}; });
  server->RegisterHandler("nan", [](const RequestContext&, const Value&) -> Result<Value> {
    // JSON has no form for NaN, so this reply cannot be written and the caller gets an empty
    // string instead of an error envelope.
    return Value::List{std::nan("")};
  });
  server->RegisterHandler("throws", [](const RequestContext&, const Value&) -> Result<Value> {
    // This text must not appear in the reply: an exception is answered with a fixed message,
    // unlike a returned Failure.
    throw std::runtime_error("secret detail");
  });
  EXPECT_EQ(Call(*server, "boom"), Failed("7", -32603, "boom"));
  EXPECT_EQ(Call(*server, "nothing"), R"({"id":"7","jsonrpc":"2.0"})");
  EXPECT_EQ(Call(*server, "empty"), Success("7", "{}"));
  EXPECT_EQ(Call(*server, "nan"), "");
  EXPECT_EQ(Call(*server, "throws"),
            Failed("7", -32603, "internal error: the handler failed unexpectedly"));
  // Repeats an earlier call to show that the server still answers after a handler has thrown.
  EXPECT_EQ(Call(*server, "empty"), Success("7", "{}"));
}

TEST(HandlerTest, ReceivesParamsAsRead) {
  auto server = NewServer({"s", "1"});
  server->RegisterHandler("echo", [](const RequestContext&, const Value& params) -> Result<Value> {
    // Returns the numeric kind beside the params, so the cases below pin the numbers themselves:
    // reordering the kinds would break them.
    return Value::List{static_cast<std::int64_t>(params.kind()), params};
  });
  // Params left out and params given as null both arrive as a null Value of kind 0. Object keys
  // come back sorted, so b, a is echoed as a, b.
  const struct {
    std::string params;
    std::string result;
  } cases[] = {
      {"", "[0,null]"},
      {"null", "[0,null]"},
      {"[1,\"a\"]", "[5,[1,\"a\"]]"},
      {"5", "[3,5]"},
      {"\"s\"", "[4,\"s\"]"},
      {"true", "[1,true]"},
      {"{\"b\":1,\"a\":2}", "[6,{\"a\":2,\"b\":1}]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(*server, "echo", c.params), Success("7", c.result)) << c.params;
  }
}

TEST(RegistrationTest, ReplacesEntriesUnderTheSameKey) {
  auto server = NewServer({"s", "1"});
  // A standard method can be replaced like any other handler, and the others, such as tools/list
  // below, keep working.
  server->RegisterHandler("tools/call", [](const RequestContext&, const Value&) -> Result<Value> {
    return Value("replaced");
  });
  EXPECT_EQ(Call(*server, "tools/call"), Success("7", R"("replaced")"));
  EXPECT_EQ(Call(*server, "tools/list"), Success("7", R"({"tools":[]})"));

  server->AddTool({"t", "first", Value::Map{{"type", "object"}}}, EmptyTool);
  // The second entry replaces the first as a whole: its null schema is listed, not the object
  // schema given before.
  server->AddTool({"t", "second", nullptr}, EmptyTool);
  EXPECT_EQ(Call(*server, "tools/list"),
            Success("7", R"({"tools":[{"name":"t","description":"second","inputSchema":null}]})"));

  server->RegisterResource({"quillmar://x", "First", "d", "", {}});
  server->RegisterResource({"quillmar://x", "Second", "d", "application/json", {{"k", "v"}}});
  EXPECT_EQ(Call(*server, "resources/list"),
            Success("7", R"({"resources":[{"uri":"quillmar://x","name":"Second",)"
                         R"("description":"d","mimeType":"application/json",)"
                         R"("annotations":{"k":"v"}}]})"));

  // The empty messages and the null metadata do not show up in the listing below.
  server->RegisterPrompt({"p", "d", {{"a", "first", true}, {"b", "second", false}}, {}, nullptr});
  EXPECT_EQ(Call(*server, "prompts/list"),
            Success("7", R"({"prompts":[{"name":"p","description":"d","arguments":[)"
                         R"({"name":"a","description":"first","required":true},)"
                         R"({"name":"b","description":"second"}]}]})"));
  // Two tools and two resources were registered, but each pair shares a key and so counts once.
  EXPECT_EQ(server->catalogueSize().tools, 1u);
  EXPECT_EQ(server->catalogueSize().resources, 1u);
  EXPECT_EQ(server->catalogueSize().prompts, 1u);
}

// A server that held a non-recursive registration lock while running a handler would hang here.
TEST(RegistrationTest, HandlerMayRegisterWhileItRuns) {
  auto server = NewServer({"s", "1"});
  // A plain pointer is enough, because the handler runs only inside calls made while the test
  // still holds the server.
  Server* raw = server.get();
  server->RegisterHandler("grow", [raw](const RequestContext&, const Value&) -> Result<Value> {
    raw->AddTool({"new", "added by a handler", Value::Map{}}, EmptyTool);
    raw->RegisterHandler(
        "later", [](const RequestContext&, const Value&) -> Result<Value> { return Value(1); });
    return Value(true);
  });
  // This call has to come first, since the tool and the "later" handler checked below exist only
  // once "grow" has run.
  EXPECT_EQ(Call(*server, "grow"), Success("7", "true"));
  EXPECT_EQ(Call(*server, "tools/list"),
            Success("7", R"({"tools":[{"name":"new","description":"added by a handler",)"
                         R"("inputSchema":{}}]})"));
  EXPECT_EQ(Call(*server, "later"), Success("7", "1"));
}

}  // namespace
}  // namespace mcp
