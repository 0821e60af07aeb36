// The compiled form of a JSON schema: one node per subschema, each with the
// checks its keywords make, and subschemas referred to by their index, so
// that $ref cycles are plain indices and every node is compiled once.
#ifndef MCP_PROTOCOL_JSON_SCHEMA_TREE_H_
#define MCP_PROTOCOL_JSON_SCHEMA_TREE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp::detail {

using SchemaIndex = std::uint32_t;
inline constexpr SchemaIndex kNoSchema = std::numeric_limits<SchemaIndex>::max();

// The JSON types, one bit each, as "type" lists them.
enum TypeBit : std::uint8_t {
  kNullBit = 1,
  kBooleanBit = 2,
  kIntegerBit = 4,
  kNumberBit = 8,
  kStringBit = 16,
  kArrayBit = 32,
  kObjectBit = 64,
};

// A number from the schema and its JSON text, for the failure message.
struct NumberBound {
  double value;
  std::string text;
};

// A compiled ECMAScript pattern; `search` finds it anywhere in a string.
struct Pattern {
  std::string source;
  std::regex search;
};

struct NamedSchema {
  std::string name;
  SchemaIndex schema;
};

struct PatternSchema {
  Pattern pattern;
  SchemaIndex schema;
};

struct RequiredWhenPresent {
  std::string name;
  std::vector<std::string> required;
};

struct SchemaNode {
  // A boolean schema: accepts everything (true) or nothing (false).
  std::optional<bool> constant;
  SchemaIndex ref = kNoSchema;

  std::uint8_t types = 0;  // TypeBit mask; 0 allows every type
  std::optional<Value> const_value;
  std::optional<Value> enum_values;  // a list

  std::optional<NumberBound> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;

  std::optional<std::size_t> min_length, max_length;
  std::optional<Pattern> pattern;

  std::vector<SchemaIndex> prefix_items;
  SchemaIndex items = kNoSchema;
  SchemaIndex contains = kNoSchema;
  std::size_t min_contains = 1;
  std::optional<std::size_t> max_contains;
  std::optional<std::size_t> min_items, max_items;
  bool unique_items = false;

  std::vector<NamedSchema> properties;  // sorted by name, as map keys are
  std::vector<PatternSchema> pattern_properties;
  SchemaIndex additional_properties = kNoSchema;
  SchemaIndex property_names = kNoSchema;
  std::vector<std::string> required;
  std::vector<RequiredWhenPresent> dependent_required;
  std::vector<NamedSchema> dependent_schemas;
  std::optional<std::size_t> min_properties, max_properties;

  std::vector<SchemaIndex> all_of, any_of, one_of;
  SchemaIndex not_schema = kNoSchema;
  SchemaIndex if_schema = kNoSchema, then_schema = kNoSchema, else_schema = kNoSchema;

  // Which groups of checks the node has, so that an instance skips the
  // groups of the other kinds at once.
  bool number_checks = false;
  bool string_checks = false;
  bool array_checks = false;
  bool object_checks = false;
  bool combinators = false;
};

// The root is node 0.
struct CompiledSchema {
  std::vector<SchemaNode> nodes;
};

// Compiles a schema document (json_schema_compile.cc).
Result<CompiledSchema> CompileSchemaTree(const Value& schema);

// Whether `value` nests deeper than `levels` (a scalar is one level).
bool NestsDeeperThan(const Value& value, std::size_t levels);

}  // namespace mcp::detail

#endif  // MCP_PROTOCOL_JSON_SCHEMA_TREE_H_
