// Converting a handler's params into a request record must give what writing
// the params as JSON and reading that text back gives, failures included,
// whether or not the conversion takes the way through the text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/records.h"

namespace mcp {
namespace {

// What the round trip through JSON text makes of `params`, as the reply
// would describe it.
struct Decoded {
  bool ok;
  std::string failure;
  std::string name;
  Value arguments;
};

Decoded ThroughText(const Value& params) {
  Result<std::string> text = WriteJson(params);
  if (!text.ok()) return {false, "failed to marshal params: " + text.failure().message(), "", {}};
  CallToolRequest request;
  Result<void> read = ReadJsonRecord(*text, JsonFields(request));
  if (!read.ok()) return {false, "prefix: " + read.failure().message(), "", {}};
  return {true, "", request.Name, request.Arguments};
}

Decoded Direct(const Value& params) {
  Result<CallToolRequest> request = DecodeParams<CallToolRequest>(params, "prefix");
  if (!request.ok()) return {false, request.failure().message(), "", {}};
  return {true, "", request->Name, request->Arguments};
}

// Where the params of a tool call can be read in place, that reading must
// agree as well. Returns whether it could.
bool ExpectSameAsThroughText(const Value& params, const std::string& label) {
  const Decoded expected = ThroughText(params);
  const Decoded actual = Direct(params);
  EXPECT_EQ(actual.ok, expected.ok) << label;
  EXPECT_EQ(actual.failure, expected.failure) << label;
  EXPECT_EQ(actual.name, expected.name) << label;
  EXPECT_EQ(actual.arguments, expected.arguments) << label;
  const std::optional<ToolCallView> in_place = ReadPlainToolCall(params);
  if (!in_place) return false;
  EXPECT_TRUE(expected.ok) << label;
  EXPECT_EQ(in_place->Name, expected.name) << label;
  EXPECT_EQ(in_place->Arguments != nullptr ? Value(*in_place->Arguments) : Value(),
            expected.arguments)
      << label;
  return true;
}

TEST(DecodeParamsTest, ParamsReadFromJsonDecodeAsTheirTextWould) {
  // The forms clients send, with no member but the two, are read in place.
  struct Case {
    const char* params;
    bool read_in_place;
  };
  const Case cases[] = {
      {R"({"name":"quillmar/analyze","arguments":{"filePath":"a.go","n":1.5,"x":[null,true]}})",
       true},
      {R"({"NAME":"upper","name":"lower","Arguments":{"a":"A"},"arguments":{"b":"B"}})", false},
      {R"({"Name":"x","ARGUMENTS":null,"other":1})", false},
      {R"({"ſtrange":1,"na\u212Ae":"kelvin sign folds to k","NAMe":"later"})", false},
      {R"({"name":5,"arguments":"text"})", false},
      {R"({"name":{"a":1},"arguments":3,"Name":"still a mismatch"})", false},
      {R"({"name":null,"arguments":[1,2]})", false},
      {R"({"name":"-0 and big numbers","arguments":{"z":-0,"big":1e308,"tiny":5e-324}})", true},
      {R"({"name":"\u2028\u0000<&>\ud83d\ude00"})", true},
      {R"({})", true},
      {"null", true},
      {"[1]", false},
      {R"("text")", false},
      {"7", false},
      {"true", false},
  };
  for (const Case& c : cases) {
    Result<Value> value = ReadJson(c.params);
    ASSERT_TRUE(value.ok()) << c.params;
    EXPECT_TRUE(IsPlainJson(*value)) << c.params;
    EXPECT_EQ(ExpectSameAsThroughText(*value, c.params), c.read_in_place) << c.params;
  }
}

TEST(DecodeParamsTest, OtherParamsGoThroughTheirText) {
  Value deep = Value::Map{{"name", "deep"}};
  for (int i = 0; i < 100; ++i) deep = Value::Map{{"arguments", std::move(deep)}};
  const std::vector<std::pair<std::string, Value>> params = {
      {"integers become numbers", Value::Map{{"name", "n"}, {"arguments", Value::Map{{"i", 3}}}}},
      {"records become maps",
       Value::Map{{"name", "r"}, {"arguments", Value::Record{{{"b", 1}, {"a", 2}, {"b", 3}}}}}},
      {"invalid UTF-8 is replaced",
       Value::Map{{"name", "bad \xff byte"}, {"arguments", Value::Map{{"k\xc3", "v"}}}}},
      {"a record at the top", Value::Record{{{"name", "top"}}}},
      {"not finite", Value::Map{{"name", std::numeric_limits<double>::quiet_NaN()}}},
      {"deeper than checked directly", deep},
  };
  for (const auto& [label, value] : params) {
    EXPECT_FALSE(IsPlainJson(value)) << label;
    EXPECT_FALSE(ExpectSameAsThroughText(value, label)) << label;
  }
}

}  // namespace
}  // namespace mcp
