// Server::Answer in the standard dialect driven with raw message bytes: the
// envelope rules, notifications, batches, version negotiation and the
// standard error codes, each reply compared byte for byte. The core dialect
// is shown to answer through Answer exactly as handleMessage does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillmar/mcp/server/server.h"

namespace mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The id is spliced in as raw JSON text, so a string id must bring its own quotes: Success("7",
// "{}") gives {"jsonrpc":"2.0","id":7,"result":{}}. Replies are compared byte for byte, which
// makes the member order here part of what is expected.
std::string Success(const std::string& id, const std::string& result) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":)" + result + "}";
}

// Neither the id nor the message is escaped here, so a message containing quotes must be passed
// with its backslashes already in place, as the Envelope cases do. The data text lands directly
// after the closing quote of the message and must therefore start with a comma and its own key;
// the final two braces close the error and then the envelope.
std::string Failed(const std::string& id, int code, const std::string& message,
                   const std::string& data = "") {
  return std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + message + "\"" + data + "}}";
}

// For messages that yield no usable id, which are answered with a null one. Where the id could be
// read, the cases call Failed with that id and the same code instead.
std::string Invalid(const std::string& why) {
  return Failed("null", -32600, std::string("Invalid Request: ") + why);
}

// Empty params leave the member out altogether, which is a different message from one carrying an
// empty object. Id, method and params all go in as raw JSON text, so a case can place a malformed
// id or an escape sequence exactly where it wants it.
std::string Request(const std::string& id, const std::string& method,
                    const std::string& params = "") {
  return std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":")" + method + "\"" +
         (params.empty() ? std::string() : std::string(R"(,"params":)") + params) + "}";
}

// Gives only the result object, so callers wrap it in Success. The version is the one part that
// varies: capabilities and server info are expected to be the same whichever protocol version is
// agreed. The capabilities depend on what StandardServer registers, so a change there can alter
// these bytes.
std::string Initialized(const std::string& version) {
  return std::string(
             R"({"capabilities":{"logging":{},"prompts":{"listChanged":true},)"
             R"("resources":{"listChanged":true,"subscribe":true},"tools":{"listChanged":true}},)"
             R"("protocolVersion":")") +
         version + R"(","serverInfo":{"name":"quillmar-core","version":"1.0.0"}})";
}

// The echo handler passes false as the second member of its response, and no member for it appears
// in these bytes. A reply that began to write it would fail the tools_call case.
constexpr char kEcho[] = R"({"content":[{"text":"echo","type":"text"}]})";

// Builds a fresh server on every call, so no case can see state left by another. The names
// registered here are repeated literally in the Methods and Envelope tables, and both must change
// together.
std::unique_ptr<Server> StandardServer() {
  auto server = NewServer({"quillmar-core", "1.0.0"}, Dialect::kStandard);
  server->AddTool({"echo", "Echoes", Value::Map{{"type", "object"}}},
                  [](Context&, const Value::Map&) -> Result<CallToolResponse> {
                    return CallToolResponse{MakeList(TextContent("echo")), false};
                  });
  // A method outside the protocol whose handler just fails. The handler_error case expects the
  // text to come back unchanged under the code -32603, with no prefix added.
  server->RegisterHandler(
      "fails", [](const RequestContext&, Value) -> Result<Value> { return Failure("boom"); });
  // No read handler is attached, so resources_read expects generated text that names the URI,
  // typed text/plain and not the application/json given here.
  server->RegisterResource({"quillmar://config", "Configuration", "", "application/json", {}});
  // The true marks the path argument as required, which is what prompts_get_missing_argument
  // relies on. With no handler of its own, the prompt answers with generated text listing its
  // arguments.
  server->RegisterPrompt({"review", "Reviews", {{"path", "What", true}}, {}, {}});
  return server;
}

struct StandardCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within its table.
  const char* name;
  std::string message;
  std::optional<std::string> reply;  // nothing: no reply at all
};

class StandardDialectTest : public testing::TestWithParam<StandardCase> {};

TEST_P(StandardDialectTest, RepliesWithExactBytes) {
  // Both sides are optionals, so a case that expects silence fails on an empty string as well as
  // on a real reply.
  EXPECT_EQ(StandardServer()->Answer({}, GetParam().message), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, StandardDialectTest,
    testing::Values(
        StandardCase{"string", Request(R"("a<1>")", "ping"), Success(R"("a\u003c1\u003e")", "{}")},
        StandardCase{"integer", Request("7", "ping"), Success("7", "{}")},
        StandardCase{"negative", Request("-3", "ping"), Success("-3", "{}")},
        StandardCase{"beyond_doubles", Request("123456789012345678901234", "ping"),
                     Success("123456789012345678901234", "{}")},
        StandardCase{"spaced", R"({ "id" : 42 , "jsonrpc":"2.0","method":"ping"})",
                     Success("42", "{}")},
        StandardCase{"escaped_key",
                     R"({"\u0069d":123456789012345678901234,"jsonrpc":"2.0","method":"ping"})",
                     Success("123456789012345678901234", "{}")},
        StandardCase{"in_a_batch",
                     R"([{"jsonrpc":"2.0","id":123456789012345678901234,"method":"ping"}])",
                     R"([{"jsonrpc":"2.0","id":123456789012345678901234,"result":{}}])"},
        StandardCase{"later_key_wins", R"({"id":1,"id":2,"jsonrpc":"2.0","method":"ping"})",
                     Success("2", "{}")},
        StandardCase{"fraction", Request("1.5", "ping"),
                     Invalid("the id must be a string or an integer")},
        StandardCase{"whole_fraction", Request("1.0", "ping"),
                     Invalid("the id must be a string or an integer")},
        StandardCase{"exponent", Request("1e3", "ping"),
                     Invalid("the id must be a string or an integer")},
        StandardCase{"null", Request("null", "ping"),
                     Invalid("the id must be a string or an integer")},
        StandardCase{"boolean", Request("true", "ping"),
                     Invalid("the id must be a string or an integer")},
        StandardCase{"object", Request(R"({"a":1})", "ping"),
                     Invalid("the id must be a string or an integer")},
        StandardCase{"array", Request("[1]", "ping"),
                     Invalid("the id must be a string or an integer")}),
    [](const auto& info) { return std::string(info.param.name); });

// A message without an id gets no reply, even when its method, such as tools/list, would normally
// produce a result. A message with an id but no method also stays unanswered if it carries a
// result or an error, since it is then the client's response; with neither of them it is the
// no_method error in the Envelope table.
INSTANTIATE_TEST_SUITE_P(
    NotificationsAndResponses, StandardDialectTest,
    testing::Values(
        StandardCase{"initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                     std::nullopt},
        StandardCase{"cancelled",
                     R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                     R"("params":{"requestId":3}})",
                     std::nullopt},
        StandardCase{"unknown", R"({"jsonrpc":"2.0","method":"notifications/other"})",
                     std::nullopt},
        StandardCase{"method_without_id", R"({"jsonrpc":"2.0","method":"tools/list"})",
                     std::nullopt},
        StandardCase{"client_result", R"({"jsonrpc":"2.0","id":5,"result":{}})", std::nullopt},
        StandardCase{"client_error",
                     R"({"jsonrpc":"2.0","id":"x","error":{"code":1,"message":"m"}})",
                     std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Replies keep the order of their requests, and notifications leave no gap. When nothing remains
// to be sent, the answer is no reply at all and not an empty array. An empty batch gets one bare
// error object, while each bad element gets its own error inside the array; the inner [] counts as
// a bad element, not as a nested batch. The two 20-digit ids differ by one, and a double would
// round them to the same number.
INSTANTIATE_TEST_SUITE_P(
    Batches, StandardDialectTest,
    testing::Values(StandardCase{"in_order_without_notifications",
                                 std::string("[") + Request("1", "ping") +
                                     R"(,{"jsonrpc":"2.0","method":"notifications/initialized"},)" +
                                     Request(R"("b")", "nope") + "]",
                                 std::string("[") + Success("1", "{}") + "," +
                                     Failed(R"("b")", -32601, "Method nope not found") + "]"},
                    StandardCase{"only_notifications",
                                 R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])",
                                 std::nullopt},
                    StandardCase{"empty", "[]", Invalid("the batch is empty")},
                    StandardCase{"bad_elements", R"([1,[]])",
                                 std::string("[") + Invalid("a message must be a JSON object") +
                                     "," + Invalid("a message must be a JSON object") + "]"},
                    StandardCase{"integer_ids_keep_digits",
                                 std::string("[") + Request("10000000000000000001", "ping") + "," +
                                     Request("10000000000000000002", "ping") + "]",
                                 std::string("[") + Success("10000000000000000001", "{}") + "," +
                                     Success("10000000000000000002", "{}") + "]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the id has been read, later envelope errors carry it, here 4; only the bare scalar, which
// has no id, is answered with null. The backslashes in the expected messages are literal, because
// Failed copies its text unescaped into the JSON string.
INSTANTIATE_TEST_SUITE_P(
    Envelope, StandardDialectTest,
    testing::Values(
        StandardCase{"old_version", R"({"jsonrpc":"1.0","id":4,"method":"ping"})",
                     Failed("4", -32600, R"(Invalid Request: \"jsonrpc\" must be \"2.0\")")},
        StandardCase{"no_version", R"({"id":4,"method":"ping"})",
                     Failed("4", -32600, R"(Invalid Request: \"jsonrpc\" must be \"2.0\")")},
        StandardCase{"no_method", R"({"jsonrpc":"2.0","id":4})",
                     Failed("4", -32600, "Invalid Request: the message has no method")},
        StandardCase{"method_not_string", R"({"jsonrpc":"2.0","id":4,"method":1})",
                     Failed("4", -32600, "Invalid Request: the method must be a string")},
        StandardCase{"scalar", "3", Invalid("a message must be a JSON object")},
        StandardCase{"unknown_method", Request("4", "foo/bar"),
                     Failed("4", -32601, "Method foo/bar not found")},
        StandardCase{"handler_error", Request("4", "fails"), Failed("4", -32603, "boom")}),
    [](const auto& info) { return std::string(info.param.name); });

// A protocol version the server knows is echoed back, and an unknown one such as 1999-01-01 gets
// the newest, 2025-11-25; leaving it out is an error. Params may be absent, as for tools/list, but
// an array is refused even for ping, which needs none. Bad parameters give -32602, whereas an
// unknown resource gives -32002 and repeats its URI in the error's data.
INSTANTIATE_TEST_SUITE_P(
    Methods, StandardDialectTest,
    testing::Values(
        StandardCase{"initialize_newest",
                     Request("1", "initialize", R"({"protocolVersion":"2025-11-25"})"),
                     Success("1", Initialized("2025-11-25"))},
        StandardCase{"initialize_older",
                     Request("1", "initialize", R"({"protocolVersion":"2025-06-18"})"),
                     Success("1", Initialized("2025-06-18"))},
        StandardCase{"initialize_2025_03_26",
                     Request("1", "initialize", R"({"protocolVersion":"2025-03-26"})"),
                     Success("1", Initialized("2025-03-26"))},
        StandardCase{"initialize_oldest",
                     Request("1", "initialize", R"({"protocolVersion":"2024-11-05"})"),
                     Success("1", Initialized("2024-11-05"))},
        StandardCase{"initialize_unknown_gets_newest",
                     Request("1", "initialize", R"({"protocolVersion":"1999-01-01"})"),
                     Success("1", Initialized("2025-11-25"))},
        StandardCase{
            "initialize_without_version", Request("1", "initialize", "{}"),
            Failed("1", -32602, R"(Invalid params: \"protocolVersion\" must be a string)")},
        StandardCase{"ping_params_not_object", Request("1", "ping", "[]"),
                     Failed("1", -32602, "Invalid params: params must be an object")},
        StandardCase{"tools_list", Request("1", "tools/list"),
                     Success("1", R"({"tools":[{"name":"echo","description":"Echoes",)"
                                  R"("inputSchema":{"type":"object"}}]})")},
        StandardCase{"tools_call", Request("1", "tools/call", R"({"name":"echo"})"),
                     Success("1", kEcho)},
        StandardCase{"tools_call_without_name", Request("1", "tools/call", "{}"),
                     Failed("1", -32602, R"(Invalid params: \"name\" must be a string)")},
        StandardCase{"tools_call_name_not_string", Request("1", "tools/call", R"({"name":3})"),
                     Failed("1", -32602, R"(Invalid params: \"name\" must be a string)")},
        StandardCase{"tools_call_arguments_not_object",
                     Request("1", "tools/call", R"({"name":"echo","arguments":[1]})"),
                     Failed("1", -32602, R"(Invalid params: \"arguments\" must be an object)")},
        StandardCase{"resources_read",
                     Request("1", "resources/read", R"({"uri":"quillmar://config"})"),
                     Success("1", R"({"contents":[{"uri":"quillmar://config",)"
                                  R"("mimeType":"text/plain",)"
                                  R"("text":"Resource content for quillmar://config"}]})")},
        StandardCase{"resources_read_without_uri", Request("1", "resources/read", "{}"),
                     Failed("1", -32602, R"(Invalid params: \"uri\" must be a string)")},
        StandardCase{
            "resources_read_unknown",
            Request("1", "resources/read", R"({"uri":"quillmar://nope"})"),
            Failed("1", -32002, "Resource not found", R"(,"data":{"uri":"quillmar://nope"})")},
        StandardCase{"prompts_get",
                     Request("1", "prompts/get", R"({"name":"review","arguments":{"path":"a"}})"),
                     Success("1", R"({"description":"Reviews","messages":[{"content":)"
                                  R"({"text":"Execute prompt review with arguments: map[path:a]",)"
                                  R"("type":"text"},"role":"user"}]})")},
        StandardCase{"prompts_get_unknown", Request("1", "prompts/get", R"({"name":"nope"})"),
                     Failed("1", -32602, "Invalid params: unknown prompt nope")},
        StandardCase{"prompts_get_missing_argument",
                     Request("1", "prompts/get", R"({"name":"review"})"),
                     Failed("1", -32602, "Invalid params: missing required argument path")},
        StandardCase{"prompts_get_argument_not_string",
                     Request("1", "prompts/get", R"({"name":"review","arguments":{"path":1}})"),
                     Failed("1", -32602, "Invalid params: argument path must be a string")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StandardDialectParseTest, UnreadableMessagesGetParseErrorsWithNullId) {
  // Four ways to be unreadable: no input, a cut-off object, text after a complete object, and a
  // trailing comma. The third holds a perfectly readable id of 1 and must still be answered with
  // null, because the message as a whole failed to parse.
  for (const char* message : {"", "{", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", "[1,]"}) {
    const std::optional<std::string> reply = StandardServer()->Answer({}, message);
    // The reply is dereferenced next, so a missing one has to end the test here.
    ASSERT_TRUE(reply.has_value()) << message;
    // Only the start is compared, which leaves the parser free to word the detail after the prefix
    // as it likes.
    EXPECT_THAT(*reply,
                StartsWith(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")"
                           "Parse error: "))
        << message;
  }
}

// Matters to transports that separate messages by line, such as MCP over stdio, where a raw line
// feed inside a reply would split it in two.
TEST(StandardDialectParseTest, RepliesNeverHoldALineFeed) {
  const std::optional<std::string> reply =
      StandardServer()->Answer({}, Request("\"line\\nbreak\\u2028\"", "nope\\n"));
  ASSERT_TRUE(reply.has_value());
  // In this raw string \n is a backslash and a letter, the escaped form. The next check looks for
  // the real byte across the whole reply, error message included.
  EXPECT_THAT(*reply, HasSubstr(R"("id":"line\nbreak\u2028")"));
  EXPECT_EQ(reply->find('\n'), std::string::npos);
}

// Messages that the standard dialect reads differently: in the core dialect
// Answer gives exactly handleMessage's bytes for each.
TEST(CoreDialectTest, AnswerIsHandleMessage) {
  // Leaving the dialect out selects the core one. All messages go to this one server in order, so
  // what an earlier message changes is still in place for later ones.
  auto server = NewServer({"quillmar-core", "1.0.0"});
  // The elements are spelled as std::string because a braced list in a range-for needs a single
  // element type; a plain literal among them would not compile.
  for (const std::string& message :
       {Request(R"("1")", "initialize"), Request("1", "initialize"),
        std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
        std::string("[") + Request(R"("1")", "ping") + "]", std::string("[]"),
        Request(R"("2")", "ping"), std::string(R"({"jsonrpc":"2.0","id":"3","result":{}})"),
        std::string("{")}) {
    EXPECT_EQ(server->Answer({}, message), server->handleMessage({}, message)) << message;
  }
  // Pins the core dialect's own layout, since the loop would also pass if both calls changed
  // together. Compared with Initialized, the id comes first and jsonrpc last, the version is
  // 0.1.0, and neither logging nor resource subscription is announced.
  EXPECT_EQ(server->Answer({}, Request(R"("1")", "initialize")),
            R"({"id":"1","result":{"protocolVersion":"0.1.0","capabilities":{"prompts":)"
            R"({"listChanged":true},"resources":{"listChanged":true},"tools":)"
            R"({"listChanged":true}},"serverInfo":{"name":"quillmar-core","version":"1.0.0"}},)"
            R"("jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace mcp
