// The Quillmar catalogue as the standard dialect lists and answers it, seen
// from a client of the real server over stdio: names MCP clients accept, a
// title and honest hints on every tool, schemas that demand nothing the tools
// can do without, the core dialect's names still answered, and progress for
// a client that asks for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/value.h"
#include "tests/support/server_process.h"

namespace quillmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// One server for the suite, asked one line at a time.
class StandardCatalogueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = ServerProcess::SpawnPiped({}, {"--stdio"}); }
  static void TearDownTestSuite() { server_.reset(); }

  static std::string Ask(const std::string& method, const std::string& params = "{}") {
    const std::string line =
        R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}\n";
    if (server_ == nullptr || !server_->WriteInput(line)) return {};
    return server_->ReadOutputLine().value_or("");
  }

  // The result of a request, or null when the reply is none or an error.
  static mcp::Value Result(const std::string& method, const std::string& params = "{}") {
    mcp::Result<mcp::Value> reply = mcp::ReadJson(Ask(method, params));
    if (!reply.ok() || reply->find("result") == nullptr) return mcp::Value();
    return *reply->find("result");
  }

  static std::unique_ptr<ServerProcess> server_;
};

std::unique_ptr<ServerProcess> StandardCatalogueTest::server_;

TEST_F(StandardCatalogueTest, ToolsAreListedUnderStandardNamesWithTitlesAndHonestHints) {
  const mcp::Value listed = Result("tools/list");
  ASSERT_TRUE(listed.is_map()) << Ask("tools/list");
  // Nothing in the list points at a name it does not list.
  EXPECT_THAT(mcp::WriteJson(listed).value(), ::testing::Not(HasSubstr("quillmar/")));
  std::vector<std::string> names;
  const std::regex standard_name("[A-Za-z0-9_.-]{1,128}");
  for (const mcp::Value& tool : listed.find("tools")->as_list()) {
    const std::string name(tool.find("name")->as_string());
    names.push_back(name);
    EXPECT_TRUE(std::regex_match(name, standard_name)) << name;
    ASSERT_NE(tool.find("title"), nullptr) << name;
    EXPECT_FALSE(tool.find("title")->as_string().empty()) << name;
    EXPECT_EQ(mcp::WriteJson(*tool.find("annotations")).value(),
              R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,)"
              R"("readOnlyHint":true})")
        << name;
    // Every argument is described, none demanded: the tools read one that is
    // missing as an empty string.
    const mcp::Value& schema = *tool.find("inputSchema");
    EXPECT_EQ(schema.find("required"), nullptr) << name;
    for (const mcp::Member& property : schema.find("properties")->as_map()) {
      EXPECT_NE(property.value.find("description"), nullptr) << name << " " << property.key.view();
    }
  }
  EXPECT_THAT(names,
              UnorderedElementsAre("quillmar_analyze", "quillmar_generate", "quillmar_validate",
                                   "agents_status", "agents_restart", "safety_metrics",
                                   "safety_test", "safety_emergency-stop"));
}

// The README's first call, under the old name and the new, and calls that
// leave every argument out, answer alike; an unknown tool is the client's
// mistake.
TEST_F(StandardCatalogueTest, CallsReachToolsByEitherNameAndUnknownToolsAreInvalidParams) {
  const std::string readme_call =
      Ask("tools/call", R"({"name":"quillmar/analyze","arguments":{"filePath":"src/main.go"}})");
  EXPECT_THAT(readme_call, HasSubstr("Analysis complete for src/main.go"));
  EXPECT_EQ(
      readme_call,
      Ask("tools/call", R"({"name":"quillmar_analyze","arguments":{"filePath":"src/main.go"}})"));
  for (const char* name : {"quillmar_generate", "quillmar_validate", "agents_restart",
                           "safety_test", "safety_emergency-stop", "safety/test"}) {
    const std::string reply = Ask("tools/call", std::string(R"({"name":")") + name + R"("})");
    EXPECT_THAT(reply, HasSubstr(R"("content":[{"text":)")) << name;
    EXPECT_THAT(reply, ::testing::Not(HasSubstr("isError"))) << name;
  }
  EXPECT_EQ(Ask("tools/call", R"({"name":"quillmar/nope"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,)"
            R"("message":"Invalid params: Unknown tool: quillmar/nope"}})");
  EXPECT_EQ(Ask("resources/templates/list"),
            R"({"jsonrpc":"2.0","id":1,"result":{"resourceTemplates":[]}})");
}

// A call that carries a progress token hears that its one step is done, just
// before its result, by every name and whatever the token's kind; one that
// carries none hears nothing but the result.
TEST_F(StandardCatalogueTest, ACallThatAsksForProgressIsToldOfItsOneStepFirst) {
  for (const char* token : {"7", R"("step-7")"}) {
    for (const char* name : {"quillmar_analyze", "safety/metrics"}) {
      const std::string params =
          std::string(R"({"name":")") + name + R"(","_meta":{"progressToken":)" + token + "}}";
      EXPECT_EQ(Ask("tools/call", params),
                std::string(R"({"jsonrpc":"2.0","method":"notifications/progress","params":)") +
                    R"({"progress":1,"progressToken":)" + token + R"(,"total":1}})")
          << name;
      EXPECT_THAT(server_->ReadOutputLine().value_or(""), HasSubstr(R"("id":1,"result":)")) << name;
    }
  }
  EXPECT_THAT(Ask("tools/call", R"({"name":"agents_status"})"), HasSubstr(R"("id":1,"result":)"));
}

}  // namespace
}  // namespace quillmar::testing
