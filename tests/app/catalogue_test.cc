/*
 * Pins, byte for byte, the tools, resources and prompts that a server from NewQuillmarServer
 * reports. Each test builds its own server and sends its requests through Send, so no state passes
 * between tests. For the list requests, ListedEntries cuts the fixed envelope off the reply and
 * SplitTopLevel divides the rest into entries, which are then matched in any order. Key order and
 * spacing inside an entry therefore count, while the order of entries does not. The last test
 * compares whole replies instead.
 */
#include "app/catalogue/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/quillmar_server.h"
#include "tests/app/app_test_util.h"

namespace quillmar {
namespace {

using ::quillmar::testing::Send;
using ::testing::UnorderedElementsAreArray;

// Splits the elements of a JSON list body at its top-level commas, so entries
// can be compared byte for byte in whatever order the registry yields them.
std::vector<std::string> SplitTopLevel(std::string_view body) {
  // One pass tracks nesting depth and string state. In {"a":[1,2]},{"b":3} the comma at index 7 is
  // at depth 2 and stays inside its entry; the one at index 11 is at depth 0, so the first entry
  // is bytes 0 to 10 and the next starts at 12.
  std::vector<std::string> elements;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Inside a string, brackets and commas are plain text; counting a brace from a description
    // would upset the depth for the rest of the body.
    if (in_string) {
      // The character after a backslash is passed over whatever it is, so \" keeps the string
      // open, while in \\" the second backslash is used up and the quote closes it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Braces and brackets share one counter and are not matched by kind, so the body has to be
      // well-formed JSON.
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      elements.emplace_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  // No comma follows the last entry, so it is added here. An empty body adds nothing, which makes
  // an empty list yield no entries rather than one empty string.
  if (start < body.size()) elements.emplace_back(body.substr(start));
  return elements;
}

// The entries of a list reply {"id":"1","result":{"<member>":[...]},"jsonrpc":"2.0"}.
std::vector<std::string> ListedEntries(std::string_view reply, std::string_view member) {
  // The match is textual: "id" must come first, `member` must be the sole key of the result, and
  // "jsonrpc" must come last. For "tools" the head is 29 bytes and the tail 19.
  const std::string head = R"({"id":"1","result":{")" + std::string(member) + R"(":[)";
  const std::string_view tail = R"(]},"jsonrpc":"2.0"})";
  if (!reply.starts_with(head) || !reply.ends_with(tail)) {
    // A non-fatal failure is recorded because the fatal gtest macros need a function returning
    // void. The caller goes on with an empty list.
    ADD_FAILURE() << "not a " << member << " list: " << reply;
    return {};
  }
  // The tail begins with "]", which the head lacks for the members used here, so the two cannot
  // overlap in the reply and the length cannot wrap below zero. The entries are copies, so they
  // outlive the reply they were cut from.
  return SplitTopLevel(reply.substr(head.size(), reply.size() - head.size() - tail.size()));
}

// The matcher pairs entries one to one, so a missing, extra or repeated tool fails. "properties"
// come in alphabetical order, but "required" does not: filePath stands before content. Tools with
// no mandatory property have no "required" key at all.
TEST(CatalogueTest, ListsEveryToolWithItsSchema) {
  // Descriptions end in ")" before a quote, hence the raw string delimiter.
  const std::vector<std::string> expected = {
      R"json({"name":"quillmar/analyze","description":"Analyze code structure and generate documentation insights","inputSchema":{"properties":{"content":{"description":"File content to analyze","type":"string"},"filePath":{"description":"Path to the file to analyze","type":"string"},"language":{"description":"Programming language (optional, auto-detected)","type":"string"}},"required":["filePath","content"],"type":"object"}})json",
      R"json({"name":"quillmar/generate","description":"Generate documentation for analyzed code","inputSchema":{"properties":{"analysis":{"description":"Analysis result from quillmar/analyze","type":"object"},"filePath":{"description":"Path to the file","type":"string"},"style":{"description":"Documentation style (jsdoc, sphinx, rustdoc, etc.)","type":"string"}},"required":["filePath","analysis"],"type":"object"}})json",
      R"json({"name":"quillmar/validate","description":"Validate generated documentation quality","inputSchema":{"properties":{"documentation":{"description":"Generated documentation content","type":"string"},"filePath":{"description":"Path to the file","type":"string"},"rules":{"description":"Validation rules to apply","items":{"type":"string"},"type":"array"}},"required":["filePath","documentation"],"type":"object"}})json",
      R"json({"name":"agents/status","description":"Get status of all AI agents","inputSchema":{"properties":{"agentType":{"description":"Filter by agent type (analysis, writing, review, integration)","type":"string"}},"type":"object"}})json",
      R"json({"name":"agents/restart","description":"Restart AI agents","inputSchema":{"properties":{"agentType":{"description":"Agent type to restart (or 'all')","type":"string"}},"type":"object"}})json",
      R"json({"name":"safety/metrics","description":"Get safety system metrics","inputSchema":{"properties":{"timeRange":{"description":"Time range for metrics (1h, 24h, 7d)","type":"string"}},"type":"object"}})json",
      R"json({"name":"safety/test","description":"Run safety system tests","inputSchema":{"properties":{"scenario":{"description":"Test scenario to run","type":"string"}},"type":"object"}})json",
      R"json({"name":"safety/emergency-stop","description":"Emergency stop all AI operations","inputSchema":{"properties":{"reason":{"description":"Reason for emergency stop","type":"string"}},"type":"object"}})json",
  };
  auto server = NewQuillmarServer();
  EXPECT_THAT(ListedEntries(Send(*server, "tools/list", ""), "tools"),
              UnorderedElementsAreArray(expected));
}

// Each expected entry closes right after mimeType, so any further key, such as annotations, breaks
// the match.
TEST(CatalogueTest, ListsTheFourResourcesWithoutAnnotations) {
  const std::vector<std::string> expected = {
      R"({"uri":"quillmar://project/analysis","name":"Project Analysis","description":"Current project analysis and documentation status","mimeType":"application/json"})",
      R"({"uri":"quillmar://agents/status","name":"Agent Status","description":"Real-time status of all AI agents","mimeType":"application/json"})",
      R"({"uri":"quillmar://safety/metrics","name":"Safety Metrics","description":"Safety system metrics and monitoring data","mimeType":"application/json"})",
      R"({"uri":"quillmar://config","name":"Configuration","description":"Current system configuration","mimeType":"application/json"})",
  };
  auto server = NewQuillmarServer();
  EXPECT_THAT(ListedEntries(Send(*server, "resources/list", ""), "resources"),
              UnorderedElementsAreArray(expected));
}

// An optional argument leaves "required" out altogether; writing it as false would fail the
// comparison.
TEST(CatalogueTest, ListsTheThreePromptsWithOnlyTheFirstArgumentRequired) {
  const std::vector<std::string> expected = {
      R"({"name":"analyze-code","description":"Analyze code structure and generate documentation insights","arguments":[{"name":"filePath","description":"Path to the file to analyze","required":true},{"name":"language","description":"Programming language"}]})",
      R"({"name":"generate-docs","description":"Generate comprehensive documentation for code","arguments":[{"name":"analysis","description":"Code analysis result","required":true},{"name":"style","description":"Documentation style"}]})",
      R"({"name":"validate-safety","description":"Validate code and documentation for safety compliance","arguments":[{"name":"content","description":"Content to validate","required":true},{"name":"rules","description":"Validation rules"}]})",
  };
  auto server = NewQuillmarServer();
  EXPECT_THAT(ListedEntries(Send(*server, "prompts/list", ""), "prompts"),
              UnorderedElementsAreArray(expected));
}

// The catalogue only describes: reading a catalogue resource or getting a
// prompt still yields the generic replies.
TEST(CatalogueTest, AttachesNoContentToResourcesOrPrompts) {
  auto server = NewQuillmarServer();
  // The resource list gives this URI the type application/json, yet the generic read reply says
  // text/plain and just echoes the URI in its text.
  EXPECT_EQ(
      Send(*server, "resources/read", R"({"uri":"quillmar://agents/status"})"),
      R"({"id":"1","result":{"contents":[{"uri":"quillmar://agents/status","mimeType":"text/plain","text":"Resource content for quillmar://agents/status"}]},"jsonrpc":"2.0"})");
  // The arguments appear in the message text as map[key:value], not as JSON.
  EXPECT_EQ(
      Send(*server, "prompts/get",
           R"({"name":"analyze-code","arguments":{"filePath":"notes.txt"}})"),
      R"({"id":"1","result":{"description":"Prompt analyze-code","messages":[{"role":"user","content":"Execute prompt analyze-code with arguments: map[filePath:notes.txt]"}]},"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace quillmar
