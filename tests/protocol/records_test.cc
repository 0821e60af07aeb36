// The JSON text of every protocol record, with the fields that may be left out
// both set and empty, and the fields that the request records read.
#include "quillmar/mcp/protocol/records.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

// Checks records in both directions. Each case pairs a record, turned into a Value as the table is
// built, with the exact text WriteJson must give, and one loop runs the catalogue and method
// tables together. Texts are compared whole, so a changed member order or a field wrongly written
// or left out fails the case. Reading goes through DecodeParams, which must fill the request
// records and fail on a member of the wrong kind.
struct WriteCase {
  const char* name;
  Value record;
  std::string json;
};

// A non-empty object for the fields that take a free-form Value; it shows up as {"k":1} in the
// expected texts.
Value SmallMap() { return Value::Map{{"k", 1}}; }

std::vector<WriteCase> CatalogueCases() {
  // Not every empty field is optional: a tool keeps a null inputSchema and an empty description,
  // while a prompt argument that is not required drops only "required". Capabilities leave out an
  // empty map and a null alike, so of five fields given only the first, fourth and fifth appear.
  // Annotations given as b, a are written as a, b.
  return {
      {"tool", Tool{"t", "d", SmallMap()},
       R"({"name":"t","description":"d","inputSchema":{"k":1}})"},
      {"tool_without_schema", Tool{"t", "", Value()},
       R"({"name":"t","description":"","inputSchema":null})"},
      {"resource", Resource{"u", "n", "d", "text/plain", {{"b", "2"}, {"a", "1"}}},
       R"({"uri":"u","name":"n","description":"d","mimeType":"text/plain","annotations":{"a":"1","b":"2"}})"},
      {"resource_bare", Resource{"", "", "", "", {}}, R"({"uri":"","name":"","description":""})"},
      {"prompt",
       Prompt{"p", "d", {{"a", "ad", true}, {"b", "", false}}, {{"user", "hi"}}, SmallMap()},
       R"({"name":"p","description":"d","arguments":[{"name":"a","description":"ad","required":true},)"
       R"({"name":"b","description":""}],"messages":[{"role":"user","content":"hi"}],"metadata":{"k":1}})"},
      {"prompt_bare", Prompt{"p", "", {}, {}, Value::Map()}, R"({"name":"p","description":""})"},
      {"server_info", ServerInfo{"n", "1"}, R"({"name":"n","version":"1"})"},
      {"capabilities",
       ServerCapabilities{SmallMap(), Value::Map(), Value(), SmallMap(), SmallMap()},
       R"({"logging":{"k":1},"tools":{"k":1},"experimental":{"k":1}})"},
      {"initialize",
       InitializeResponse{"0.1.0", ServerCapabilities{{}, {}, {}, SmallMap(), {}},
                          ServerInfo{"n", "1"}},
       R"({"protocolVersion":"0.1.0","capabilities":{"tools":{"k":1}},"serverInfo":{"name":"n","version":"1"}})"},
      {"list_tools", ListToolsResponse{{Tool{"t", "d", Value()}}},
       R"({"tools":[{"name":"t","description":"d","inputSchema":null}]})"},
      {"list_tools_empty", ListToolsResponse{}, R"({"tools":[]})"},
      {"list_resources", ListResourcesResponse{{Resource{"u", "n", "", "", {}}}},
       R"({"resources":[{"uri":"u","name":"n","description":""}]})"},
      {"list_prompts", ListPromptsResponse{{Prompt{"p", "", {}, {}, Value()}}},
       R"({"prompts":[{"name":"p","description":""}]})"},
  };
}

std::vector<WriteCase> MethodCases() {
  // Empty lists stay as [], but empty arguments and a false isError are left out. The blob needs
  // its explicit length of 4, because a string built from the literal alone would stop at the
  // leading zero byte. In base64 the bytes 00 FF 10 give AP8Q and the last one, 41, gives QQ==.
  return {
      {"call_tool_request", CallToolRequest{"t", SmallMap()},
       R"({"name":"t","arguments":{"k":1}})"},
      {"call_tool_request_bare", CallToolRequest{"t", Value::Map()}, R"({"name":"t"})"},
      {"call_tool_response", CallToolResponse{MakeList(TextContent("x")), true},
       R"({"content":[{"text":"x","type":"text"}],"isError":true})"},
      {"call_tool_response_empty", CallToolResponse{}, R"({"content":[]})"},
      {"get_resource_request", GetResourceRequest{"u"}, R"({"uri":"u"})"},
      {"resource_content", ResourceContent{"u", "m", "t", std::string("\x00\xff\x10\x41", 4)},
       R"({"uri":"u","mimeType":"m","text":"t","blob":"AP8QQQ=="})"},
      {"resource_content_bare", ResourceContent{"u", "", "", ""}, R"({"uri":"u"})"},
      {"get_resource_response", GetResourceResponse{{ResourceContent{"u", "", "", "ab"}}},
       R"({"contents":[{"uri":"u","blob":"YWI="}]})"},
      {"get_prompt_request", GetPromptRequest{"p", SmallMap()},
       R"({"name":"p","arguments":{"k":1}})"},
      {"get_prompt_response", GetPromptResponse{"d", {{"user", "c"}}},
       R"({"description":"d","messages":[{"role":"user","content":"c"}]})"},
      {"get_prompt_response_bare", GetPromptResponse{}, R"({"messages":[]})"},
  };
}

TEST(RecordsTest, EveryRecordWritesItsFieldsInOrderLeavingOutTheEmptyOptionalOnes) {
  std::vector<WriteCase> cases = CatalogueCases();
  for (WriteCase& c : MethodCases()) cases.push_back(std::move(c));
  for (const WriteCase& c : cases) {
    Result<std::string> json = WriteJson(c.record);
    // Stops the test here, since the next line dereferences the result; a mere text mismatch lets
    // the remaining cases run.
    ASSERT_TRUE(json.ok()) << c.name;
    EXPECT_EQ(*json, c.json) << c.name;
  }
}

TEST(RecordsTest, ARecordWritesTheSameWhetherCopiedOrMovedFrom) {
  CallToolResponse response{MakeList(TextContent("x")), true};
  const Value copied(response);
  // Converting from an lvalue must leave the response whole. This has to be checked before the
  // move below, which may empty it.
  ASSERT_EQ(response.Content.size(), 1u);
  const Value moved(std::move(response));
  EXPECT_EQ(WriteJson(copied).value(), WriteJson(moved).value());
}

TEST(RecordsTest, RequestRecordsReadTheirStringsAndTheirArgumentsObject) {
  Result<GetPromptRequest> prompt = DecodeParams<GetPromptRequest>(
      Value::Map{{"name", "p"}, {"arguments", Value::Map{{"k", "v"}}}}, "prompt");
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(prompt->Name, "p");
  EXPECT_EQ(prompt->Arguments, Value(Value::Map{{"k", "v"}}));

  Result<GetResourceRequest> resource =
      DecodeParams<GetResourceRequest>(Value::Map{{"uri", "u"}}, "resource");
  ASSERT_TRUE(resource.ok());
  EXPECT_EQ(resource->URI, "u");

  // Each case holds a single member of the wrong kind, so no other bad member can cause the
  // failure. A number is not turned into a string.
  const struct {
    const char* name;
    Value params;
  } mismatches[] = {{"arguments_not_an_object", Value::Map{{"arguments", "x"}}},
                    {"name_not_a_string", Value::Map{{"name", 1}}}};
  for (const auto& c : mismatches) {
    EXPECT_FALSE(DecodeParams<GetPromptRequest>(c.params, "prompt").ok()) << c.name;
  }
  EXPECT_FALSE(DecodeParams<GetResourceRequest>(Value::Map{{"uri", 1}}, "resource").ok());
}

}  // namespace
}  // namespace mcp
