// The validator's own promises: the text of its failures, what Compile
// refuses, and the bound on nesting. The keywords' meaning is checked against
// the public test suite (json_schema_suite_test.cc).
#include "quillmar/mcp/protocol/json_schema.h"

#include <gtest/gtest.h>

#include <string>

#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

Value Json(std::string_view text) {
  Result<Value> value = ReadJson(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(*value) : Value();
}

JsonSchema CompileOrDie(std::string_view schema) {
  Result<JsonSchema> compiled = JsonSchema::Compile(Json(schema));
  EXPECT_TRUE(compiled.ok()) << schema << ": " << compiled.failure().message();
  return std::move(*compiled);
}

struct FailureCase {
  std::string_view schema;
  std::string_view instance;
  std::string_view failure;  // empty when valid
};

TEST(JsonSchemaTest, FailuresNameTheInstanceLocationAndTheReason) {
  constexpr std::string_view kTool = R"({
    "type": "object",
    "properties": {
      "count": {"type": "integer", "minimum": 1},
      "tags": {"type": "array", "items": {"type": "string", "maxLength": 3}},
      "a/b~c": {"const": true}
    },
    "required": ["count"],
    "additionalProperties": false
  })";
  const FailureCase cases[] = {
      {kTool, R"({"count": 2, "tags": ["ab", "é€𝄞"]})", ""},
      {kTool, R"({"count": 1.0})", ""},
      {kTool, R"({"count": 0})", "/count: must be at least 1"},
      {kTool, R"({"count": 1.5})", "/count: must be of type integer"},
      {kTool, R"({"count": 2, "tags": ["ab", "abcd"]})", "/tags/1: must have at most 3 characters"},
      {kTool, R"({"count": 2, "a/b~c": false})", "/a~1b~0c: must be true"},
      {kTool, R"({"count": 2, "extra": 1})", "/extra: is not allowed here"},
      {kTool, R"({})", R"(must have the property "count")"},
      {kTool, R"([])", "must be of type object"},
      {R"({"type": ["string", "null"]})", "1", "must be of type null or string"},
      {R"({"enum": ["a", 1]})", R"("b")", R"(must be one of ["a",1])"},
      {R"({"pattern": "^[a-z]+$"})", R"("ab1")", R"(must match the pattern "^[a-z]+$")"},
      {R"({"exclusiveMaximum": 2.5})", "2.5", "must be less than 2.5"},
      {R"({"multipleOf": 0.01})", "19.99", ""},
      {R"({"uniqueItems": true})", R"([1, {"a": [2]}, 1.0])",
       "must have unique items (items 0 and 2 are equal)"},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "1",
       "must match exactly one schema of oneOf, not 2"},
      {R"({"dependentRequired": {"a": ["b"]}})", R"({"a": 1})",
       R"(must have the property "b" when it has "a")"},
      {R"({"$defs": {"n": {"type": "number"}}, "items": {"$ref": "#/$defs/n"}})", R"([1, "x"])",
       "/1: must be of type number"},
      {R"({"if": {"minimum": 10}, "then": {"multipleOf": 10}, "else": {"maximum": 3}})", "5",
       "must be at most 3"},
      {R"({"format": "email"})", R"("not an address")", ""},
  };
  for (const FailureCase& test : cases) {
    const std::optional<std::string> failure =
        CompileOrDie(test.schema).Validate(Json(test.instance));
    EXPECT_EQ(failure.value_or(""), test.failure) << test.schema << " with " << test.instance;
  }
}

TEST(JsonSchemaTest, CompileRefusesWhatItCannotUse) {
  constexpr std::string_view kUnusable[] = {
      R"({"$ref": "#/$defs/missing"})",
      R"({"$ref": "https://example.com/other.json"})",
      R"({"minLength": -1})",
      R"({"minLength": "3"})",
      R"({"type": "text"})",
      R"({"pattern": "(unclosed"})",
      R"({"pattern": "(a)\\1"})",
      R"({"patternProperties": {"[": {}}})",
      R"({"required": "name"})",
      R"({"properties": {"a": 3}})",
      R"({"items": [{"type": "string"}]})",
      R"({"unevaluatedProperties": false})",
      R"({"multipleOf": 0})",
      R"({"anyOf": []})",
      "3",
  };
  for (const std::string_view schema : kUnusable) {
    EXPECT_FALSE(JsonSchema::Compile(Json(schema)).ok()) << schema;
  }
}

// A schema nested `levels` deep: {"items": {"items": ... {}}}.
std::string NestedItems(std::size_t levels) {
  std::string schema;
  for (std::size_t i = 0; i < levels; ++i) schema += R"({"items": )";
  schema += "{}";
  return schema + std::string(levels, '}');
}

TEST(JsonSchemaTest, NestingIsBoundedWithoutExhaustingTheStack) {
  EXPECT_TRUE(JsonSchema::Compile(Json(NestedItems(kMaxSchemaDepth - 1))).ok());
  EXPECT_FALSE(JsonSchema::Compile(Json(NestedItems(kMaxSchemaDepth + 1))).ok());

  // A recursive schema follows the instance down to the bound, and no further.
  const JsonSchema recursive = CompileOrDie(R"({"type": "array", "items": {"$ref": "#"}})");
  const std::size_t deep = 5000;
  const Value shallow =
      Json(std::string(kMaxSchemaDepth - 1, '[') + std::string(kMaxSchemaDepth - 1, ']'));
  EXPECT_EQ(recursive.Validate(shallow), std::nullopt);
  const std::optional<std::string> failure =
      recursive.Validate(Json(std::string(deep, '[') + std::string(deep, ']')));
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("nests deeper than 128 levels"), std::string::npos) << *failure;

  // A $ref cycle that never descends into the instance ends too.
  const JsonSchema cycle = CompileOrDie(
      R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})");
  EXPECT_TRUE(cycle.Validate(Value(1)).has_value());

  // uniqueItems compares deep items only within the bound.
  const JsonSchema unique = CompileOrDie(R"({"uniqueItems": true})");
  const std::string deep_item = std::string(deep, '[') + std::string(deep, ']');
  EXPECT_TRUE(unique.Validate(Json("[" + deep_item + "," + deep_item + "]")).has_value());
}

TEST(JsonSchemaTest, CopiesShareOneCompiledTreeAcrossThreadsOfUse) {
  const JsonSchema original = CompileOrDie(R"({"properties": {"n": {"maximum": 3}}})");
  const JsonSchema copy = original;  // NOLINT: the copy is what is tested
  EXPECT_EQ(copy.Validate(Json(R"({"n": 4})")).value_or(""), "/n: must be at most 3");
  EXPECT_EQ(original.Validate(Json(R"({"n": 3})")), std::nullopt);
}

}  // namespace
}  // namespace mcp
