// The validator's own promises: the text of its failures, what Compile
// refuses, and the bound on nesting. The keywords' meaning is checked against
// the public test suite (json_schema_suite_test.cc).
#include "quillmar/mcp/protocol/json_schema.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

// A text that does not parse is reported with its source and yields a null Value, so the calling
// test runs on and the report points at the bad literal.
Value Json(std::string_view text) {
  Result<Value> value = ReadJson(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(*value) : Value();
}

// For schemas that must compile; those expected to be refused go to JsonSchema::Compile directly.
// The failure is read only inside the streamed message, which gtest evaluates when the expectation
// fails, so failure() is not called on a successful result.
JsonSchema CompileOrDie(std::string_view schema) {
  Result<JsonSchema> compiled = JsonSchema::Compile(Json(schema));
  EXPECT_TRUE(compiled.ok()) << schema << ": " << compiled.failure().message();
  return std::move(*compiled);
}

// One validation, with schema and instance given as JSON text. The views point into string
// literals, which outlive the tables.
struct FailureCase {
  std::string_view schema;
  std::string_view instance;
  std::string_view failure;  // empty when valid
};

// Compiles the schema afresh for each case, so cases share no state and can be reordered or
// removed freely.
void ExpectFailures(std::span<const FailureCase> cases) {
  for (const FailureCase& test : cases) {
    const std::optional<std::string> failure =
        CompileOrDie(test.schema).Validate(Json(test.instance));
    // Validate returns nullopt for a valid instance. Folding that into "" lets one exact
    // comparison check both outcomes, and a valid case that fails shows the unexpected text.
    EXPECT_EQ(failure.value_or(""), test.failure) << test.schema << " with " << test.instance;
  }
}

// A failure reads as a JSON Pointer, ": " and the reason. At the root the pointer is empty and the
// separator goes too, which is why a missing property, having no location of its own, is reported
// without a prefix.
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
  // Lengths count characters, not bytes: "é€𝄞" takes 2 + 3 + 4 = 9 bytes of UTF-8 but passes
  // maxLength 3. In a location "/" becomes "~1" and "~" becomes "~0", so the key a/b~c reads
  // /a~1b~0c. Numbers compare by value: 1.0 is an integer and equals 1 for uniqueItems. 19.99 must
  // count as a multiple of 0.01 although neither is exact in binary and a plain remainder of the
  // doubles is not zero. For the instance 5, "if" fails, so "else" decides. The format keyword
  // compiles but rejects nothing here.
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
  ExpectFailures(cases);
}

// What 2020-12 adds to draft 7, whose suite is the one Debian 12 packages:
// references by anchor, by $id and URN, with siblings, and the newer array
// and object keywords.
TEST(JsonSchemaTest, FollowsReferencesAndKeywordsOf2020) {
  const FailureCase cases[] = {
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false})",
       R"([1, "a"])", ""},
      {R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": false})",
       R"([1, "a", 2])", "/2: is not allowed here"},
      {R"({"$defs": {"a": {"$anchor": "positive", "minimum": 0}}, "$ref": "#positive"})", "-1",
       "must be at least 0"},
      {R"({"$defs": {"s": {"type": "string"}}, "$ref": "#/$defs/s", "maxLength": 2})", R"("abc")",
       "must have at most 2 characters"},
      {R"({"$defs": {"a/b": {"type": "integer"}, "c%d": {"type": "boolean"}}, "properties": {"x": {"$ref": "#/$defs/a~1b"}, "y": {"$ref": "#/$defs/c%25d"}}})",
       R"({"x": 1, "y": 2})", "/y: must be of type boolean"},
      {R"({"$id": "http://example.com/root.json", "$defs": {"b": {"$id": "b.json", "type": "string"}}, "properties": {"x": {"$ref": "b.json"}}})",
       R"({"x": 1})", "/x: must be of type string"},
      {R"({"$id": "urn:uuid:deadbeef-1234-0000-0000-4321feebdaed", "$defs": {"n": {"type": "null"}}, "items": {"$ref": "urn:uuid:deadbeef-1234-0000-0000-4321feebdaed#/$defs/n"}})",
       "[null, 1]", "/1: must be of type null"},
      {R"({"$id": "http://example.com/a.json", "$defs": {"x": {"$id": "http://example.com/b/c.json", "not": {"$defs": {"y": {"$id": "d.json", "type": "number"}}}}}, "allOf": [{"$ref": "http://example.com/b/d.json"}]})",
       R"("a")", "must be of type number"},
      {R"({"$id": "http://example.com/ref/absref.json", "$defs": {"a": {"$id": "http://example.com/ref/absref/foobar.json", "type": "number"}, "b": {"$id": "http://example.com/absref/foobar.json", "type": "string"}}, "allOf": [{"$ref": "/absref/foobar.json"}]})",
       "1", "must be of type string"},
      {R"({"$id": "http://example.com/a/b/root.json", "$defs": {"c": {"$id": "../c.json", "type": "integer"}}, "$ref": "http://example.com/a/c.json"})",
       "1.0", ""},
      {R"({"$id": "http://localhost:1234/tree", "properties": {"nodes": {"items": {"$ref": "node"}}}, "$defs": {"node": {"$id": "http://localhost:1234/node", "properties": {"subtree": {"$ref": "tree"}, "value": {"type": "number"}}}}})",
       R"({"nodes": [{"value": 1, "subtree": {"nodes": [{"value": "x"}]}}]})",
       "/nodes/0/subtree/nodes/0/value: must be of type number"},
      {R"({"dependentSchemas": {"a": {"required": ["b"]}}})", R"({"a": 1})",
       R"(must have the property "b")"},
      {R"({"contains": {"const": 1}, "minContains": 2, "maxContains": 3})", "[1, 2, 1]", ""},
      {R"({"contains": {"const": 1}, "minContains": 2, "maxContains": 3})", "[1, 2]",
       "must have at least 2 items that match contains"},
      {R"({"contains": {"const": 1}, "minContains": 2, "maxContains": 3})", "[1, 1, 1, 1]",
       "must have at most 3 items that match contains"},
      {R"({"contains": {"const": 1}, "minContains": 0})", "[]", ""},
      {R"({"propertyNames": {"maxLength": 3}})", R"({"abcd": 1})",
       R"(has a property name that propertyNames rejects: "abcd")"},
  };
  ExpectFailures(cases);
}

// An unusable schema has to fail at Compile, before any instance is seen. An unsupported keyword
// such as unevaluatedProperties is refused too, since ignoring it would accept instances that the
// schema forbids.
TEST(JsonSchemaTest, CompileRefusesWhatItCannotUse) {
  // In the raw literals "\\" is JSON's escape for one backslash, so the second pattern is (a)\1, a
  // back-reference. The list under "items" is the draft 7 tuple form, which 2020-12 spells
  // prefixItems. The last entry is a bare number, while a schema must be an object or a boolean.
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
    // Only the refusal is checked, not its wording. A typo in the JSON itself does not go
    // unnoticed, because Json reports it separately.
    EXPECT_FALSE(JsonSchema::Compile(Json(schema)).ok()) << schema;
  }
}

// A schema nested `levels` deep: {"items": {"items": ... {}}}.
std::string NestedItems(std::size_t levels) {
  // The result holds levels + 1 schemas, counting the innermost {}. For 2 it is {"items":
  // {"items": {}}}: the {} closes itself and the two appended braces close the wrappers.
  std::string schema;
  for (std::size_t i = 0; i < levels; ++i) schema += R"({"items": )";
  schema += "{}";
  return schema + std::string(levels, '}');
}

TEST(JsonSchemaTest, NestingIsBoundedWithoutExhaustingTheStack) {
  // With kMaxSchemaDepth - 1 wrappers and the innermost {}, this text has exactly kMaxSchemaDepth
  // nested schemas and must still compile.
  EXPECT_TRUE(JsonSchema::Compile(Json(NestedItems(kMaxSchemaDepth - 1))).ok());
  EXPECT_FALSE(JsonSchema::Compile(Json(NestedItems(kMaxSchemaDepth + 1))).ok());

  // A recursive schema follows the instance down to the bound, and no further.
  const JsonSchema recursive = CompileOrDie(R"({"type": "array", "items": {"$ref": "#"}})");
  // Far beyond the bound, yet the reader still has to parse it, so the failure below comes from
  // the validator and not from ReadJson.
  const std::size_t deep = 1000;
  const Value shallow =
      Json(std::string(kMaxSchemaDepth - 1, '[') + std::string(kMaxSchemaDepth - 1, ']'));
  EXPECT_EQ(recursive.Validate(shallow), std::nullopt);
  const std::optional<std::string> failure =
      recursive.Validate(Json(std::string(deep, '[') + std::string(deep, ']')));
  // Fatal, because the next line dereferences the optional. The text expected there spells out
  // 128, so a change to the bound has to change it as well.
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("nests deeper than 128 levels"), std::string::npos) << *failure;

  // A $ref cycle that never descends into the instance ends too.
  const JsonSchema cycle = CompileOrDie(
      R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})");
  // Neither a nor b constrains anything, so no keyword can reject the 1. The failure can only come
  // from a bound that counts followed references as well as steps into the instance.
  EXPECT_TRUE(cycle.Validate(Value(1)).has_value());

  // uniqueItems compares deep items only within the bound.
  const JsonSchema unique = CompileOrDie(R"({"uniqueItems": true})");
  // The schema has no "items", so the depth is met while comparing the two elements and not while
  // descending through subschemas.
  const std::string deep_item = std::string(deep, '[') + std::string(deep, ']');
  EXPECT_TRUE(unique.Validate(Json("[" + deep_item + "," + deep_item + "]")).has_value());
}

// A copy has to keep its compiled schema usable on its own, and making it must leave the original
// working. The copy is checked with a value over the limit and the original with the limit itself,
// which "maximum" allows.
TEST(JsonSchemaTest, CopiesValidateAlike) {
  const JsonSchema original = CompileOrDie(R"({"properties": {"n": {"maximum": 3}}})");
  const JsonSchema copy = original;  // NOLINT: the copy is what is tested
  EXPECT_EQ(copy.Validate(Json(R"({"n": 4})")).value_or(""), "/n: must be at most 3");
  EXPECT_EQ(original.Validate(Json(R"({"n": 3})")), std::nullopt);
}

}  // namespace
}  // namespace mcp
