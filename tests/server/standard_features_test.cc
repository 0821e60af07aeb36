// The standard dialect's catalogue features in process: tool aliases and
// unknown tools, pages of every list with their cursors, and the optional
// fields of the records as they are written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/server/server.h"

namespace mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The id is fixed at 1, so expected replies can be written as constants. Method and params are
// inserted unescaped, and params must be complete JSON text.
std::string Request(const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
}

// A missing reply turns into an empty string, so it shows up as a failed comparison and not as an
// exception.
std::string Ask(Server& server, const std::string& method, const std::string& params = "{}") {
  return server.Answer({}, Request(method, params)).value_or("");
}

// Gives a null Value when the reply cannot be read or holds an error, so callers assert is_map()
// before looking inside. The result is returned by value because the parsed reply it comes from
// ends with this function.
Value ResultOf(Server& server, const std::string& method, const std::string& params = "{}") {
  Result<Value> reply = ReadJson(Ask(server, method, params));
  if (!reply.ok() || reply->find("result") == nullptr) return Value();
  return *reply->find("result");
}

// The tools here answer with their own name, so a reply shows which handler ran.
Result<CallToolResponse> Named(std::string text) {
  return CallToolResponse{MakeList(TextContent(text))};
}

std::unique_ptr<Server> ServerWithTools(std::vector<std::string> names) {
  auto server = NewServer({"quillmar-core", "1.0.0"}, Dialect::kStandard);
  for (const std::string& name : names) {
    // The handler captures the name by value: it runs after this loop is over and the vector is
    // gone, when a reference would dangle.
    server->AddTool({name, "", Value::Map{{"type", "object"}}},
                    [name](Context&, const Value::Map&) { return Named(name); });
  }
  return server;
}

TEST(StandardToolsTest, AliasesReachTheirToolUnlistedAndUnknownToolsAreInvalidParams) {
  auto server = ServerWithTools({"new_name"});
  server->AddToolAlias("old/name", "new_name");
  // An alias may be added for a tool that does not exist. The failure appears only when it is
  // called, and the error then names the alias, not "gone".
  server->AddToolAlias("dangling", "gone");
  EXPECT_EQ(Ask(*server, "tools/call", R"({"name":"old/name"})"),
            Ask(*server, "tools/call", R"({"name":"new_name"})"));
  // Equality alone would also hold if both calls failed in the same way; this shows that the
  // tool's handler really answered.
  EXPECT_THAT(Ask(*server, "tools/call", R"({"name":"old/name"})"), HasSubstr("new_name"));
  EXPECT_EQ(ResultOf(*server, "tools/list").find("tools")->as_list().size(), 1u);
  // NEW_NAME differs from a real tool only in case, so names have to match exactly.
  for (const char* name : {"dangling", "nope", "NEW_NAME"}) {
    EXPECT_EQ(Ask(*server, "tools/call", std::string(R"({"name":")") + name + R"("})"),
              std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,)") +
                  R"("message":"Invalid params: Unknown tool: )" + name + R"("}})");
  }
}

// Pages of two through five tools, added out of order: every tool once, in
// name order, and a cursor only while more follow; a tool added behind the
// cursor meanwhile is not missed.
TEST(StandardListsTest, PagesFollowTheirCursorsThroughTheWholeList) {
  auto server = ServerWithTools({"d", "b", "e", "a", "c"});
  server->SetPageSize(2);
  std::vector<std::vector<std::string>> pages;
  std::string params = "{}";
  // Three pages are expected. The bound keeps a cursor that never runs out from looping forever.
  for (int page = 0; page < 10; ++page) {
    const Value result = ResultOf(*server, "tools/list", params);
    ASSERT_TRUE(result.is_map()) << Ask(*server, "tools/list", params);
    pages.emplace_back();
    for (const Value& tool : result.find("tools")->as_list()) {
      pages.back().emplace_back(tool.find("name")->as_string());
    }
    // Added once page one, a and b, has been handed out. It sorts after e, so the last page
    // becomes e and f; a list frozen at the first request would end with e alone.
    if (page == 0)
      server->AddTool({"f", "", Value()}, [](Context&, const Value::Map&) { return Named("f"); });
    const Value* next = result.find("nextCursor");
    if (next == nullptr) break;
    // The cursor is copied into the new params before result, which owns its text, goes out of
    // scope. It is placed between quotes unescaped, so it must not contain characters that JSON
    // would need to escape.
    params = R"({"cursor":")" + std::string(next->as_string()) + R"("})";
  }
  EXPECT_THAT(pages,
              ElementsAre(ElementsAre("a", "b"), ElementsAre("c", "d"), ElementsAre("e", "f")));
}

TEST(StandardListsTest, EveryListPagesAndRefusesCursorsItDidNotGive) {
  auto server = NewServer({"quillmar-core", "1.0.0"}, Dialect::kStandard);
  // One entry per page and two entries per list make exactly two pages: the first must offer a
  // cursor and the second must not.
  server->SetPageSize(1);
  for (const char* name : {"p1", "p2"}) {
    server->RegisterResource({std::string("quillmar://") + name, name, "", "", {}});
    server->RegisterPrompt({name, "", {}, {}, {}});
    // The templates are only listed here, so no read handler is given.
    server->AddResourceTemplate({std::string("quillmar://") + name + "/{id}", name, "", ""},
                                nullptr);
  }
  for (const char* list : {"resources/list", "resources/templates/list", "prompts/list"}) {
    const Value first = ResultOf(*server, list);
    ASSERT_TRUE(first.is_map()) << list;
    ASSERT_NE(first.find("nextCursor"), nullptr) << list;
    const Value second =
        ResultOf(*server, list,
                 R"({"cursor":")" + std::string(first.find("nextCursor")->as_string()) + "\"}");
    EXPECT_EQ(second.find("nextCursor"), nullptr) << list;
    EXPECT_NE(WriteJson(first).value(), WriteJson(second).value()) << list;
    // Each entry is raw JSON, quotes included: a string with characters outside base64, a number
    // where a string belongs, and a string of base64 letters that the server never issued. All
    // three get the same message.
    for (const char* cursor : {R"("not base64!")", "7", R"("abc")"}) {
      EXPECT_EQ(Ask(*server, list, std::string(R"({"cursor":)") + cursor + "}"),
                R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,)"
                R"("message":"Invalid params: invalid cursor"}})")
          << list << " " << cursor;
    }
  }
}

// The fields a tool, a resource and a tool result may carry are written when
// set, and a record that sets none is written as it always was.
TEST(StandardRecordsTest, OptionalFieldsAreWrittenOnlyWhenSet) {
  // The record with nothing optional set comes first, as the baseline that the added fields must
  // extend without disturbing its opening members.
  Tool tool{"t", "d", Value::Map{{"type", "object"}}};
  EXPECT_EQ(WriteJson(Value(tool)).value(),
            R"({"name":"t","description":"d","inputSchema":{"type":"object"}})");
  tool.Title = "T";
  tool.Annotations.ReadOnlyHint = true;
  // A hint set to false is still written, so unset and false are different states. In the output
  // the hints are in alphabetical order, not in the order they are assigned.
  tool.Annotations.OpenWorldHint = false;
  tool.Icons = MakeList(Value::Map{{"src", "https://x/i.png"}});
  tool.OutputSchema = Value::Map{{"type", "object"}};
  EXPECT_EQ(WriteJson(Value(tool)).value(),
            R"({"name":"t","description":"d","inputSchema":{"type":"object"},"title":"T",)"
            R"("annotations":{"openWorldHint":false,"readOnlyHint":true},)"
            R"("icons":[{"src":"https://x/i.png"}],"outputSchema":{"type":"object"}})");
  // The empty description is still written in this record, while the link built from the same
  // resource further down leaves it out.
  Resource resource{"u://r", "r", "", "image/png", {}};
  resource.Title = "R";
  EXPECT_EQ(WriteJson(Value(resource)).value(),
            R"({"uri":"u://r","name":"r","description":"","mimeType":"image/png","title":"R"})");
  // Binary data is passed as raw bytes and encoded when written: bytes 01 02 become AQI=, "abc"
  // becomes YWJj and the single byte ff becomes /w==. The embedded resource has empty text and a
  // non-empty blob, so only the blob member appears.
  CallToolResponse reply{MakeList(ImageContent("\x01\x02", "image/png"),
                                  AudioContent("abc", "audio/wav"), ResourceLinkContent(resource),
                                  EmbeddedResourceContent({"u://r", "image/png", "", "\xff"}))};
  reply.StructuredContent = Value::Map{{"n", 1}};
  EXPECT_EQ(WriteJson(Value(reply)).value(),
            R"({"content":[{"data":"AQI=","mimeType":"image/png","type":"image"},)"
            R"({"data":"YWJj","mimeType":"audio/wav","type":"audio"},)"
            R"({"mimeType":"image/png","name":"r","title":"R","type":"resource_link",)"
            R"("uri":"u://r"},)"
            R"({"resource":{"uri":"u://r","mimeType":"image/png","blob":"/w=="},)"
            R"("type":"resource"}],"structuredContent":{"n":1}})");
  // Lengths zero to four cover each padding case: none, one sign and two. The last string starts
  // with a zero byte, so its length is given explicitly; without it the string would be empty.
  for (const std::string& bytes :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes);
  }
  // Refused in turn for being too short, for padding in the middle, for characters outside the
  // alphabet and for too much padding.
  for (const char* text : {"a", "ab=c", "@@@@", "a==="})
    EXPECT_EQ(DecodeBase64(text), std::nullopt);
}

// What handlers answer reaches the client whole: a tool's structured
// content beside its items, a prompt message holding an image, a resource's
// binary contents, and the titles of prompts and templates.
TEST(StandardRecordsTest, HandlersAnswerWithEveryKindOfContent) {
  auto server = NewServer({"quillmar-core", "1.0.0"}, Dialect::kStandard);
  Tool tool{"sum", "", Value::Map{{"type", "object"}}};
  // The tool declares an output schema and its handler returns a matching object, so this is the
  // passing counterpart of the "broken" tool below.
  tool.OutputSchema = Value::Map{{"type", "object"}};
  server->AddTool(tool, [](Context&, const Value::Map&) -> Result<CallToolResponse> {
    CallToolResponse response{MakeList(TextContent("3"))};
    response.StructuredContent = Value::Map{{"sum", 3}};
    return response;
  });
  Prompt prompt{"look", "", {}, {}, {}};
  prompt.Title = "Look";
  server->AddPrompt(prompt, [](Context&, const Value::Map&) -> Result<GetPromptResponse> {
    // The image is given as the three raw bytes "png", which the reply must carry as cG5n.
    return GetPromptResponse{"", {PromptMessage{"user", ImageContent("png", "image/png")}}};
  });
  server->AddResource(
      {"r://bin", "bin", "", "application/octet-stream", {}},
      [](Context&, std::string_view uri) -> Result<GetResourceResponse> {
        // Text is left empty and the byte 01 goes in the binary member, so the reply holds a blob,
        // AQ==, and no text.
        return GetResourceResponse{{{std::string(uri), "application/octet-stream", "", "\x01"}}};
      });
  ResourceTemplate day{"r://day/{d}", "day", "", ""};
  day.Title = "Day";
  server->AddResourceTemplate(day, nullptr);
  // The expected text runs to the brace that closes the result, so a successful call must not
  // carry an isError member.
  EXPECT_THAT(
      Ask(*server, "tools/call", R"({"name":"sum"})"),
      HasSubstr(R"({"content":[{"text":"3","type":"text"}],"structuredContent":{"sum":3}})"));
  EXPECT_THAT(Ask(*server, "tools/list"), HasSubstr(R"("outputSchema":{"type":"object"})"));
  // A tool whose structured content breaks its output schema, or lacks it.
  for (const Value& structured : {Value(), Value("3")}) {
    Tool broken{"broken", "", Value::Map{{"type", "object"}}};
    broken.OutputSchema = Value::Map{{"type", "object"}};
    server->AddTool(broken, [structured](Context&, const Value::Map&) {
      CallToolResponse response{MakeList(TextContent("3"))};
      response.StructuredContent = structured;
      // The lambda declares no return type, so the response is wrapped explicitly to give the
      // handler the Result it must return.
      return Result<CallToolResponse>(std::move(response));
    });
    const std::string reply = Ask(*server, "tools/call", R"({"name":"broken"})");
    // The mismatch is reported as a tool result marked isError, not as a JSON-RPC error, so the
    // client still receives a normal reply.
    EXPECT_THAT(reply, ::testing::AllOf(HasSubstr("the tool's structured content"),
                                        HasSubstr(R"("isError":true)")))
        << reply;
  }
  EXPECT_THAT(Ask(*server, "prompts/get", R"({"name":"look"})"),
              HasSubstr(R"("messages":[{"role":"user","content":{"data":"cG5n",)"
                        R"("mimeType":"image/png","type":"image"}}])"));
  EXPECT_THAT(Ask(*server, "prompts/list"), HasSubstr(R"("title":"Look")"));
  EXPECT_THAT(Ask(*server, "resources/read", R"({"uri":"r://bin"})"),
              HasSubstr(R"({"contents":[{"uri":"r://bin","mimeType":"application/octet-stream",)"
                        R"("blob":"AQ=="}]})"));
  EXPECT_THAT(Ask(*server, "resources/templates/list"), HasSubstr(R"("title":"Day")"));
}

// Completions for a prompt's argument and a template's variable: the values
// the handler offers, at most a hundred, with the other arguments given; an
// argument nobody completes gets none, and a reference to nothing is refused.
TEST(StandardCompletionTest, HandlersCompleteTheArgumentsTheyWereAddedFor) {
  auto server = NewServer({"quillmar-core", "1.0.0"}, Dialect::kStandard);
  server->RegisterPrompt({"review", "", {{"path", "", true}, {"style", "", false}}, {}, {}});
  server->AddResourceTemplate({"file:///{day}", "day", "", ""}, nullptr);
  // No completion handler exists yet, so the capability must be absent. The same server is asked
  // again after the handlers are added, which shows that capabilities are worked out at each
  // initialize.
  EXPECT_THAT(Ask(*server, "initialize", R"({"protocolVersion":"2025-11-25"})"),
              ::testing::Not(HasSubstr("completions")));
  server->AddCompletion(CompletionRef::kPrompt, "review", "style",
                        [](Context&, std::string_view typed, const Value::Map& given) {
                          // The other arguments come from the request's context and may be
                          // missing, hence the null check. With "js" typed and path given as "a",
                          // the handler returns "jsdoc" and "a", and both must arrive in that
                          // order.
                          const Value* path = given.find("path");
                          return std::vector<std::string>{
                              std::string(typed) + "doc",
                              path != nullptr ? std::string(path->as_string()) : "none"};
                        });
  server->AddCompletion(CompletionRef::kResourceTemplate, "file:///{day}", "day",
                        [](Context&, std::string_view, const Value::Map&) {
                          // More than the limit on purpose: the reply must cut the values to
                          // kMaxCompletionValues, yet report the full 150 as the total and set
                          // hasMore.
                          return std::vector<std::string>(150, "x");
                        });
  EXPECT_THAT(Ask(*server, "initialize", R"({"protocolVersion":"2025-11-25"})"),
              HasSubstr(R"("completions":{})"));
  EXPECT_EQ(
      Ask(*server, "completion/complete",
          R"({"ref":{"type":"ref/prompt","name":"review"},)"
          R"("argument":{"name":"style","value":"js"},"context":{"arguments":{"path":"a"}}})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"completion":{"hasMore":false,"total":2,)"
      R"("values":["jsdoc","a"]}}})");
  const Value days = ResultOf(*server, "completion/complete",
                              R"({"ref":{"type":"ref/resource","uri":"file:///{day}"},)"
                              R"("argument":{"name":"day","value":""}})");
  ASSERT_TRUE(days.is_map());
  EXPECT_EQ(days.find("completion")->find("values")->as_list().size(), kMaxCompletionValues);
  EXPECT_EQ(WriteJson(*days.find("completion")->find("total")).value(), "150");
  EXPECT_TRUE(days.find("completion")->find("hasMore")->as_bool());
  // The prompt does have a path argument, but no handler was added for it. That gives an empty
  // list and not an error.
  EXPECT_THAT(Ask(*server, "completion/complete",
                  R"({"ref":{"type":"ref/prompt","name":"review"},)"
                  R"("argument":{"name":"path","value":""}})"),
              HasSubstr(R"({"completion":{"hasMore":false,"total":0,"values":[]}})"));
  for (const char* params :
       {R"({"ref":{"type":"ref/prompt","name":"nope"},"argument":{"name":"a","value":""}})",
        R"({"ref":{"type":"ref/resource","uri":"file:///x"},"argument":{"name":"a","value":""}})",
        R"({"ref":{"type":"ref/other"},"argument":{"name":"a","value":""}})",
        R"({"ref":{"type":"ref/prompt","name":"review"},"argument":{"name":"a"}})",
        R"({"argument":{"name":"a","value":""}})"}) {
    EXPECT_THAT(Ask(*server, "completion/complete", params), HasSubstr(R"("code":-32602)"))
        << params;
  }
}

}  // namespace
}  // namespace mcp
