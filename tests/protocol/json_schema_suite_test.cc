// Runs the public JSON Schema test suite (Debian's json-schema-test-suite, or
// the checkout that JSON_SCHEMA_TEST_SUITE names) over the validator, for the
// files of the keywords it supports, and prints the pass rate of each file.
// It runs the 2020-12 files when the suite has them; older packages have
// draft 7 at most, whose files run after their schemas are spelled the
// 2020-12 way (tuple items as prefixItems, dependencies as
// dependentRequired and dependentSchemas, "#name" ids as anchors, $ref
// without its siblings).
//
// A schema the validator declines (an unsupported keyword, a reference to
// another document) is counted as left out; every other case must pass,
// unless it is one of the known gaps below, which in turn must still fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/json_schema.h"
#include "quillmar/mcp/protocol/text.h"

namespace mcp {
namespace {

namespace fs = std::filesystem;

// The files of the supported keywords, by name without ".json": those of
// both drafts, then each draft's own.
constexpr std::string_view kFilesOfBoth =
    "additionalProperties allOf anyOf boolean_schema const contains enum exclusiveMaximum "
    "exclusiveMinimum if-then-else items maxItems maxLength maxProperties maximum minItems "
    "minLength minProperties minimum multipleOf not oneOf pattern patternProperties properties "
    "propertyNames ref required type uniqueItems";
constexpr std::string_view kFilesOf202012 =
    "anchor defs dependentRequired dependentSchemas format infinite-loop-detection maxContains "
    "minContains prefixItems";
constexpr std::string_view kFilesOfDraft7 = "additionalItems definitions dependencies";

// Cases the validator is known to get wrong, each with its reason (none
// known). A case is named by its file, the description of its schema and
// its own description.
struct KnownGap {
  std::string_view file;
  std::string_view schema;
  std::string_view test;
  std::string_view reason;
};

constexpr std::array<KnownGap, 0> kKnownGaps{};

bool IsKnownGap(std::string_view file, std::string_view schema, std::string_view test) {
  for (const KnownGap& gap : kKnownGaps) {
    if (gap.file == file && gap.schema == schema && gap.test == test) return true;
  }
  return false;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

constexpr std::string_view kOneSchemaKeywords[] = {
    "additionalProperties", "items", "contains", "not", "if", "then", "else", "propertyNames"};
constexpr std::string_view kSchemaMapKeywords[] = {"properties", "patternProperties",
                                                   "definitions"};
constexpr std::string_view kSchemaListKeywords[] = {"allOf", "anyOf", "oneOf"};

bool Among(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Value Upgrade(const Value& schema);

Value UpgradeEach(const Value& schemas) {
  if (schemas.is_list()) {
    Value::List upgraded;
    for (const Value& schema : schemas.as_list()) upgraded.push_back(Upgrade(schema));
    return upgraded;
  }
  if (!schemas.is_map()) return schemas;
  Value::Map upgraded;
  for (const Member& member : schemas.as_map()) {
    upgraded.insert_or_assign(member.key.view(), Upgrade(member.value));
  }
  return upgraded;
}

// Draft 7's dependencies: lists of names are dependentRequired, schemas
// dependentSchemas.
void UpgradeDependencies(const Value& dependencies, Value& out) {
  if (!dependencies.is_map()) return;
  for (const Member& member : dependencies.as_map()) {
    const bool names = member.value.is_list();
    out[names ? "dependentRequired" : "dependentSchemas"][member.key.view()] =
        names ? member.value : Upgrade(member.value);
  }
}

// A draft 7 schema as 2020-12 spells it.
Value Upgrade(const Value& schema) {
  if (!schema.is_map()) return schema;
  const Value::Map& map = schema.as_map();
  Value out = Value::Map{};
  if (const Value* ref = map.find("$ref")) {
    // Draft 7 ignores every sibling of $ref; its definitions stay as a place
    // to refer to.
    std::string target(ref->is_string() ? ref->as_string() : "");
    if (target.starts_with("#/items/")) target.replace(0, 8, "#/prefixItems/");
    out["$ref"] = target;
    if (const Value* definitions = map.find("definitions")) {
      out["definitions"] = UpgradeEach(*definitions);
    }
    return out;
  }
  const Value* items = map.find("items");
  const bool tuple = items != nullptr && items->is_list();
  for (const Member& member : map) {
    const std::string_view key = member.key.view();
    if (key == "items" && tuple) {
      out["prefixItems"] = UpgradeEach(member.value);
    } else if (key == "additionalItems") {
      if (tuple) out["items"] = Upgrade(member.value);
    } else if (key == "dependencies") {
      UpgradeDependencies(member.value, out);
    } else if (key == "$id" && member.value.is_string() &&
               member.value.as_string().starts_with('#')) {
      out["$anchor"] = member.value.as_string().substr(1);
    } else if (Among(kOneSchemaKeywords, key)) {
      out[key] = Upgrade(member.value);
    } else if (Among(kSchemaMapKeywords, key) || Among(kSchemaListKeywords, key)) {
      out[key] = UpgradeEach(member.value);
    } else {
      out[key] = member.value;
    }
  }
  return out;
}

// Whether Compile's `failure` declines a schema for what is left out on
// purpose: an unsupported keyword, or a reference to another document (one
// of the suite's remotes or a meta-schema).
bool Declined(const std::string& failure, const fs::path& remotes) {
  if (failure.find("is not supported") != std::string::npos) return true;
  constexpr std::string_view kRefersTo = "refers to \"";
  const std::size_t at = failure.find(kRefersTo);
  if (at == std::string::npos) return false;
  const std::size_t start = at + kRefersTo.size();
  const std::string target = failure.substr(start, failure.find('"', start) - start);
  const std::string document = target.substr(0, target.find('#'));
  constexpr std::string_view kRemote = "http://localhost:1234/";
  if (document.starts_with(kRemote)) {
    return fs::exists(remotes / document.substr(kRemote.size()));
  }
  return document.find("json-schema.org/") != std::string::npos;
}

struct FileTally {
  int passed = 0;
  int failed = 0;
  int known_gaps = 0;
  int left_out = 0;
};

void RunFile(const fs::path& path, bool upgrade, const fs::path& remotes, FileTally& tally) {
  const std::string file = path.stem().string();
  const Result<Value> groups = ReadJson(ReadFile(path));
  ASSERT_TRUE(groups.ok() && groups->is_list()) << path;
  for (const Value& group : groups->as_list()) {
    const std::string_view description = group.find("description")->as_string();
    const Value& tests = *group.find("tests");
    const Result<JsonSchema> schema =
        JsonSchema::Compile(upgrade ? Upgrade(*group.find("schema")) : *group.find("schema"));
    if (!schema.ok() && Declined(schema.failure().message(), remotes)) {
      tally.left_out += static_cast<int>(tests.as_list().size());
      continue;
    }
    for (const Value& test : tests.as_list()) {
      const std::string_view name = test.find("description")->as_string();
      const bool valid = test.find("valid")->as_bool();
      const bool passed = schema.ok() && schema->Validate(*test.find("data")).has_value() != valid;
      const bool known = IsKnownGap(file, description, name);
      if (known) {
        ++tally.known_gaps;
        EXPECT_FALSE(passed) << file << ": " << description << ": " << name
                             << ": a known gap that passes now";
        continue;
      }
      passed ? ++tally.passed : ++tally.failed;
      EXPECT_TRUE(passed) << file << ": " << description << ": " << name << " (expected "
                          << (valid ? "valid" : "invalid") << ")"
                          << (schema.ok() ? "" : ": " + schema.failure().message());
    }
  }
}

fs::path SuiteRoot() {
  const char* given = std::getenv("JSON_SCHEMA_TEST_SUITE");
  return given != nullptr ? fs::path(given) : fs::path("/usr/share/json-schema-test-suite");
}

TEST(JsonSchemaSuiteTest, SupportedKeywordsPassTheirCases) {
  const fs::path root = SuiteRoot();
  const bool has_2020_12 = fs::is_directory(root / "tests/draft2020-12");
  if (!has_2020_12 && !fs::is_directory(root / "tests/draft7")) {
    GTEST_SKIP() << "no JSON Schema test suite at " << root
                 << " (install json-schema-test-suite or set JSON_SCHEMA_TEST_SUITE)";
  }
  const fs::path folder = root / (has_2020_12 ? "tests/draft2020-12" : "tests/draft7");
  const std::string files =
      std::string(kFilesOfBoth) + " " + std::string(has_2020_12 ? kFilesOf202012 : kFilesOfDraft7);
  ForEachPiece(files, ' ', [&](std::string_view file) {
    const fs::path path = folder / (std::string(file) + ".json");
    if (!fs::exists(path)) return;
    FileTally tally;
    RunFile(path, !has_2020_12, root / "remotes", tally);
    const int run = tally.passed + tally.failed + tally.known_gaps;
    std::printf("%s %-23s %3d/%-3d passed (%5.1f%%)  known gaps %d  left out %d\n",
                has_2020_12 ? "2020-12" : "draft7", std::string(file).c_str(), tally.passed, run,
                run == 0 ? 100.0 : 100.0 * tally.passed / run, tally.known_gaps, tally.left_out);
  });
}

}  // namespace
}  // namespace mcp
