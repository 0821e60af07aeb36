// The suite's tools: content of every kind, a tool error, notifications sent
// while a call runs, and requests to the client (sampling, elicitation).
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "fixtures.h"
#include "media.h"
#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/records.h"

namespace conformance {
namespace {

using namespace std::chrono_literals;
using mcp::Value;

// How long a tool waits for the client to answer one of its requests.
constexpr auto kClientAnswerTimeout = 10s;
// The pause between the notifications of one call, so that they arrive as
// separate messages while the call is still running.
constexpr auto kStepPause = 50ms;

constexpr std::string_view kSamplingMethod = "sampling/createMessage";
constexpr std::string_view kElicitationMethod = "elicitation/create";

// Without arguments this gives {"type":"object","properties":{}}, the schema of a tool that takes
// no input. "required" is left out when the list is empty, so that no schema carries an empty one.
Value ObjectSchema(Value::Map properties = {}, Value::List required = {}) {
  Value::Map schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema.insert_or_assign("required", std::move(required));
  return schema;
}

Value StringProperty(std::string_view description) {
  return Value::Map{{"type", "string"}, {"description", description}};
}

// The default schema is built anew for each call that omits it, so it can be moved into the tool.
mcp::Tool NewTool(std::string name, std::string description, Value input_schema = ObjectSchema()) {
  return mcp::Tool{std::move(name), std::move(description), std::move(input_schema)};
}

// `is_error` reports a failure inside an ordinary response, with content that explains it. A
// failed mcp::Result is the other route, taken when a request to the client gets no answer.
mcp::CallToolResponse Reply(Value::List content, bool is_error = false) {
  return mcp::CallToolResponse{std::move(content), is_error};
}

mcp::CallToolResponse TextReply(std::string_view text) {
  return Reply(mcp::MakeList(mcp::TextContent(text)));
}

// `bytes` is raw file data, zero bytes included. A JSON string cannot carry that as it is, hence
// the Base64. `type` and `mime_type` are not checked against each other or against the data, so
// callers must keep them in step.
Value MediaContent(std::string_view type, std::string_view bytes, std::string_view mime_type) {
  return Value::Map{{"type", type}, {"data", mcp::EncodeBase64(bytes)}, {"mimeType", mime_type}};
}

Value EmbeddedText(std::string_view uri, std::string_view mime_type, std::string_view text) {
  return Value::Map{
      {"type", "resource"},
      {"resource", Value::Map{{"uri", uri}, {"mimeType", mime_type}, {"text", text}}}};
}

// The member `key` of a client's result, null when it has none.
Value Member(const Value& result, std::string_view key) {
  // Returns a copy, so the answer can be used without keeping a pointer into `result`.
  const Value* member = result.find(key);
  return member != nullptr ? *member : Value();
}

// These handlers look at neither the context nor the arguments and return without waiting, so they
// are registered without asking for blocking execution.
void AddContentTools(mcp::Server& server) {
  server.AddTool(NewTool("test_simple_text", "Returns one text item"),
                 [](mcp::Context&, const Value::Map&) -> mcp::Result<mcp::CallToolResponse> {
                   return TextReply("This is a simple text response for testing.");
                 });
  server.AddTool(NewTool("test_image_content", "Returns one PNG image"),
                 [](mcp::Context&, const Value::Map&) -> mcp::Result<mcp::CallToolResponse> {
                   return Reply(mcp::MakeList(MediaContent("image", RedPixelPng(), "image/png")));
                 });
  server.AddTool(NewTool("test_audio_content", "Returns one WAV recording"),
                 [](mcp::Context&, const Value::Map&) -> mcp::Result<mcp::CallToolResponse> {
                   return Reply(mcp::MakeList(MediaContent("audio", SilentWav(), "audio/wav")));
                 });
  server.AddTool(
      NewTool("test_embedded_resource", "Returns one embedded text resource"),
      [](mcp::Context&, const Value::Map&) -> mcp::Result<mcp::CallToolResponse> {
        return Reply(mcp::MakeList(EmbeddedText("test://embedded-resource", "text/plain",
                                                "This is an embedded resource content.")));
      });
  server.AddTool(
      NewTool("test_multiple_content_types", "Returns text, an image and a resource"),
      [](mcp::Context&, const Value::Map&) -> mcp::Result<mcp::CallToolResponse> {
        // The three items keep this order in the list. The JSON document travels as the text of
        // the resource, a string the client has to parse itself, not as nested members of the
        // reply.
        return Reply(mcp::MakeList(mcp::TextContent("Multiple content types test:"),
                                   MediaContent("image", RedPixelPng(), "image/png"),
                                   EmbeddedText("test://mixed-content-resource", "application/json",
                                                R"({"test":"data","value":123})")));
      });
  server.AddTool(
      NewTool("test_error_handling", "Always fails"),
      [](mcp::Context&, const Value::Map&) -> mcp::Result<mcp::CallToolResponse> {
        // The handler itself succeeds: it returns a response whose error flag is set, so the
        // client receives the text together with the flag. Returning a failure here would take the
        // other route and lose this content.
        return Reply(
            mcp::MakeList(mcp::TextContent("This tool intentionally returns an error for testing")),
            /*is_error=*/true);
      });
}

// Both pause between their notifications, so they run on the server's
// threads for blocking work.
void AddNotifyingTools(mcp::Server& server) {
  server.AddTool(
      NewTool("test_tool_with_logging", "Logs three messages while it runs"),
      [](mcp::Context& ctx, const Value::Map&) -> mcp::Result<mcp::CallToolResponse> {
        // Two pauses separate the three messages, so the call lasts at least 100 ms, and the reply
        // is returned only after the last message has been logged.
        ctx.Log(mcp::LoggingLevel::kInfo, "conformance", "Tool execution started");
        std::this_thread::sleep_for(kStepPause);
        ctx.Log(mcp::LoggingLevel::kInfo, "conformance", "Tool processing data");
        std::this_thread::sleep_for(kStepPause);
        ctx.Log(mcp::LoggingLevel::kInfo, "conformance", "Tool execution completed");
        return TextReply("Logged three messages");
      },
      mcp::Execution::kBlocking);
  server.AddTool(
      NewTool("test_tool_with_progress", "Reports progress 0, 50 and 100 of 100"),
      [](mcp::Context& ctx, const Value::Map&) -> mcp::Result<mcp::CallToolResponse> {
        // The values only rise, and the last equals the total of 100 before the reply is returned.
        // The sleeps hold the thread, which is why the tool is registered as blocking.
        ctx.Progress(0, 100);
        std::this_thread::sleep_for(kStepPause);
        ctx.Progress(50, 100);
        std::this_thread::sleep_for(kStepPause);
        ctx.Progress(100, 100);
        return TextReply("Progress reported");
      },
      mcp::Execution::kBlocking);
}

// Builds a conversation of a single user message. With the prompt "Hi", its content is
// {"type":"text","text":"Hi"}, and the answer is limited to 100 tokens.
Value SamplingRequest(std::string_view prompt) {
  Value message =
      Value::Map{{"role", "user"}, {"content", Value::Map{{"type", "text"}, {"text", prompt}}}};
  return Value::Map{{"messages", mcp::MakeList(std::move(message))}, {"maxTokens", 100}};
}

// Reads `content` as one object and takes its `text`: {"content":{"type":"text","text":"Hi"}}
// becomes "LLM response: Hi".
mcp::CallToolResponse SampledReply(const Value& sampled) {
  return TextReply(
      mcp::Format("LLM response: %s", StringMember(Member(sampled, "content"), "text")));
}

// The elicited content as the client sent it (JSON), "null" without any.
mcp::CallToolResponse ElicitedReply(std::string_view head, const Value& answer) {
  // An answer without content, as when the user declines, gives a null member, which is written as
  // null: "User response: action=decline, content=null". The same word stands in when the content
  // cannot be written as JSON.
  const mcp::Result<std::string> content = mcp::WriteJson(Member(answer, "content"));
  return TextReply(mcp::Format("%s: action=%s, content=%s", head, StringMember(answer, "action"),
                               content.ok() ? *content : "null"));
}

// g++ 12 rejects braced maps of string literals inside a coroutine ("array
// used as initializer"), so the coroutines leave their messages to the
// plain functions above.
mcp::Task<mcp::Result<mcp::CallToolResponse>> Sample(mcp::Context& ctx,
                                                     const Value::Map& arguments) {
  // The coroutine is suspended here until the client answers or the timeout passes, so unlike the
  // sleeping tools it needs no blocking execution. `arguments` is read only to build the request;
  // nothing after the wait depends on it.
  mcp::Result<Value> sampled = co_await ctx.Request(
      std::string(kSamplingMethod), SamplingRequest(StringMember(arguments, "prompt")),
      kClientAnswerTimeout);
  // A request that fails is passed on as the call's own failure, not turned into a reply with the
  // error flag.
  if (!sampled.ok()) co_return sampled.failure();
  co_return SampledReply(*sampled);
}

// Asks the client to fill in `schema`; the reply names what it answered.
mcp::Task<mcp::Result<mcp::CallToolResponse>> Elicit(mcp::Context& ctx, std::string message,
                                                     Value schema, std::string_view reply_head) {
  // `message` and `schema` are taken by value, so the coroutine owns them however late it runs,
  // and they can be moved into the request.
  Value request =
      Value::Map{{"message", std::move(message)}, {"requestedSchema", std::move(schema)}};
  mcp::Result<Value> answer = co_await ctx.Request(std::string(kElicitationMethod),
                                                   std::move(request), kClientAnswerTimeout);
  if (!answer.ok()) co_return answer.failure();
  // `reply_head` is a view first used after the wait, so it must refer to text that outlives the
  // whole exchange. The callers pass string literals; a temporary string would be gone by now.
  co_return ElicitedReply(reply_head, *answer);
}

// Both fields are required, so an accepted form that follows the schema holds a username and an
// email.
Value UserDetailsSchema() {
  return ObjectSchema(Value::Map{{"username", StringProperty("User's response")},
                                 {"email", StringProperty("User's email address")}},
                      mcp::MakeList(Value("username"), Value("email")));
}

// Each default has the type its field declares, and that of "status" is one of its listed values.
// No field is required, so a form may leave out any of them.
Value DefaultsSchema() {
  return ObjectSchema(Value::Map{
      {"name", Value::Map{{"type", "string"}, {"default", "John Doe"}}},
      {"age", Value::Map{{"type", "integer"}, {"default", 30}}},
      {"score", Value::Map{{"type", "number"}, {"default", 95.5}}},
      {"status",
       Value::Map{{"type", "string"},
                  {"enum", mcp::MakeList(Value("active"), Value("inactive"), Value("pending"))},
                  {"default", "active"}}},
      {"verified", Value::Map{{"type", "boolean"}, {"default", true}}}});
}

// Pairs each value with a title: for the noun "Option" the first entry is
// {"const":"value1","title":"First Option"}. The result serves both as a "oneOf" list for a single
// choice and as an "anyOf" list for several.
Value TitledOptions(std::string_view noun) {
  constexpr std::string_view kOrdinals[] = {"First", "Second", "Third"};
  Value::List options;
  // The bound must match the length of kOrdinals, which is indexed by `i`.
  for (int i = 0; i < 3; ++i) {
    options.emplace_back(Value::Map{{"const", mcp::Format("value%d", i + 1)},
                                    {"title", mcp::Format("%s %s", kOrdinals[i], noun)}});
  }
  return options;
}

// One field of every kind of choice: single or multiple, with titles or
// without, and the older form that titles through "enumNames".
Value EnumsSchema() {
  // Used by both untitled fields, so it is copied into each and not moved.
  const Value options = mcp::MakeList(Value("option1"), Value("option2"), Value("option3"));
  // A single choice lists its options on the field itself; a multiple choice is an array whose
  // "items" lists them. In the legacy field, titles match values by position, so "opt2" is shown
  // as "Option Two" and the two lists must keep the same length and order.
  return ObjectSchema(Value::Map{
      {"untitledSingle", Value::Map{{"type", "string"}, {"enum", options}}},
      {"titledSingle", Value::Map{{"type", "string"}, {"oneOf", TitledOptions("Option")}}},
      {"legacyEnum",
       Value::Map{{"type", "string"},
                  {"enum", mcp::MakeList(Value("opt1"), Value("opt2"), Value("opt3"))},
                  {"enumNames", mcp::MakeList(Value("Option One"), Value("Option Two"),
                                              Value("Option Three"))}}},
      {"untitledMulti",
       Value::Map{{"type", "array"}, {"items", Value::Map{{"type", "string"}, {"enum", options}}}}},
      {"titledMulti",
       Value::Map{{"type", "array"}, {"items", Value::Map{{"anyOf", TitledOptions("Choice")}}}}}});
}

// These handlers return a task instead of a finished result, which is why each goes through
// ToolTaskHandler.
void AddClientRequestTools(mcp::Server& server) {
  server.AddTool(NewTool("test_sampling", "Asks the client's model to answer a prompt",
                         ObjectSchema(Value::Map{{"prompt", StringProperty("The prompt to send")}},
                                      mcp::MakeList(Value("prompt")))),
                 mcp::ToolTaskHandler(Sample));
  server.AddTool(
      NewTool("test_elicitation", "Asks the user for a name and an e-mail address",
              ObjectSchema(Value::Map{{"message", StringProperty("The message to show the user")}},
                           mcp::MakeList(Value("message")))),
      mcp::ToolTaskHandler([](mcp::Context& ctx, const Value::Map& arguments) {
        // The lambda is no coroutine: it only starts Elicit and returns its task. The message is
        // copied into a string of its own, so it does not depend on `arguments` while the client
        // is being asked.
        return Elicit(ctx, std::string(StringMember(arguments, "message")), UserDetailsSchema(),
                      "User response");
      }));
  server.AddTool(NewTool("test_elicitation_sep1034_defaults",
                         "Asks the user for fields of every primitive type, each with a default"),
                 mcp::ToolTaskHandler([](mcp::Context& ctx, const Value::Map&) {
                   return Elicit(ctx, "Please review and update the form fields with defaults",
                                 DefaultsSchema(), "Elicitation completed");
                 }));
  server.AddTool(NewTool("test_elicitation_sep1330_enums",
                         "Asks the user to choose in every form of enumeration"),
                 mcp::ToolTaskHandler([](mcp::Context& ctx, const Value::Map&) {
                   return Elicit(ctx, "Please select options from the enum fields", EnumsSchema(),
                                 "Elicitation completed");
                 }));
}

Value TypedAs(std::string_view type) { return Value::Map{{"type", type}}; }

// A condition on presence alone: {"required":["phone"]} says nothing about the type of the field,
// which "properties" covers.
Value Requiring(std::string_view field) {
  return Value::Map{{"required", mcp::MakeList(Value(field))}};
}

// An input schema in the 2020-12 vocabulary (definitions, an anchor,
// composition and conditions), which tools/list must hand out as registered.
Value ContactSchema() {
  // The reference below finds this schema by its path, "#/$defs/address", and not by its anchor,
  // so renaming the key under "$defs" would break it. Unlike the outer object, an address may hold
  // further members.
  Value address = Value::Map{
      {"$anchor", "addressDef"},
      {"type", "object"},
      {"properties", Value::Map{{"street", TypedAs("string")}, {"city", TypedAs("string")}}}};
  Value properties = Value::Map{
      {"name", TypedAs("string")},
      {"address", Value::Map{{"$ref", "#/$defs/address"}}},
      {"contactMethod",
       Value::Map{{"type", "string"}, {"enum", mcp::MakeList(Value("phone"), Value("email"))}}},
      {"phone", TypedAs("string")},
      {"email", TypedAs("string")}};
  // "properties" ignores a member that is absent, so without "required" here an object with no
  // contactMethod would count as choosing the phone. With it, such an object falls to the "else"
  // branch and needs an email.
  Value when_phone =
      Value::Map{{"properties", Value::Map{{"contactMethod", Value::Map{{"const", "phone"}}}}},
                 {"required", mcp::MakeList(Value("contactMethod"))}};
  // The parts apply together. {"contactMethod":"phone","email":"x"} meets the "anyOf", having one
  // of the two fields, but fails "then", which wants the phone. {"phone":"1"} alone also fails,
  // since without a contactMethod the "else" branch asks for an email. Names outside "properties"
  // are refused.
  return Value::Map{
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"$defs", Value::Map{{"address", std::move(address)}}},
      {"type", "object"},
      {"properties", std::move(properties)},
      {"allOf",
       mcp::MakeList(Value::Map{{"anyOf", mcp::MakeList(Requiring("phone"), Requiring("email"))}})},
      {"if", std::move(when_phone)},
      {"then", Requiring("phone")},
      {"else", Requiring("email")},
      {"additionalProperties", false}};
}

}  // namespace

// The one function here that other files call; main runs it before it starts serving.
void AddTools(mcp::Server& server) {
  AddContentTools(server);
  AddNotifyingTools(server);
  AddClientRequestTools(server);
  server.AddTool(
      NewTool("json_schema_2020_12_tool", "Tool with JSON Schema 2020-12 features",
              ContactSchema()),
      [](mcp::Context&, const Value::Map& arguments) -> mcp::Result<mcp::CallToolResponse> {
        // The arguments are wrapped in a Value so that they can be formatted as a whole, which
        // lets the caller see what reached the handler.
        return TextReply(mcp::Format("Received: %v", Value(arguments)));
      });
}

}  // namespace conformance
