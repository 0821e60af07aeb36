// A JSON Schema (2020-12) validator for tool arguments. A schema is compiled
// once, when its tool is registered, into a tree of checks; validating an
// instance then only walks that tree and the instance, and builds text only
// for the failure it reports.
//
//   mcp::Result<mcp::JsonSchema> schema = mcp::JsonSchema::Compile(tool.InputSchema);
//   if (auto failure = schema->Validate(arguments)) { ... "/count: must be at least 1" ... }
//
// Supported: type, enum, const, the numeric bounds and multipleOf, minLength
// and maxLength (in code points), pattern, the array keywords (prefixItems,
// items, contains with minContains and maxContains, minItems, maxItems,
// uniqueItems), the object keywords (properties, patternProperties,
// additionalProperties, propertyNames, required, dependentRequired,
// dependentSchemas, minProperties, maxProperties), allOf, anyOf, oneOf, not,
// if/then/else, boolean schemas, and $ref to any place within the schema
// itself: "#", JSON pointers, $anchor names and $id-based URIs. format is an
// annotation and never fails. Patterns are ECMAScript as std::regex reads
// them, matched on bytes: "." and classes see a multi-byte character as
// several, and \p{...} classes and back-references are not available (such a
// pattern fails Compile). Keywords that need evaluation results across
// subschemas or other documents (unevaluatedProperties, unevaluatedItems,
// $dynamicRef, $recursiveRef, a $ref to another document) fail Compile
// rather than being ignored.
//
// Both a schema and the part of an instance it inspects are bounded to
// kMaxSchemaDepth levels of nesting; deeper ones fail cleanly, never
// exhausting the stack.
#ifndef QUILLMAR_MCP_PROTOCOL_JSON_SCHEMA_H_
#define QUILLMAR_MCP_PROTOCOL_JSON_SCHEMA_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp {

inline constexpr std::size_t kMaxSchemaDepth = 128;

namespace detail {
struct CompiledSchema;
}  // namespace detail

// Copies share the compiled tree, which never changes: one schema may
// validate on many threads at once.
class JsonSchema {
 public:
  // Compiles `schema` (a Value read from JSON); fails on a schema it cannot
  // use ($ref that resolves nowhere, a malformed or unsupported keyword).
  static Result<JsonSchema> Compile(const Value& schema);

  // Nothing when `instance` is valid; otherwise the first failure found, as
  // the JSON pointer of the instance location, a colon, and why:
  // "/count: must be at least 1". A failure of the instance as a whole has no
  // pointer: "must be of type object".
  std::optional<std::string> Validate(const Value& instance) const;

 private:
  explicit JsonSchema(std::shared_ptr<const detail::CompiledSchema> compiled)
      : compiled_(std::move(compiled)) {}

  std::shared_ptr<const detail::CompiledSchema> compiled_;
};

}  // namespace mcp

#endif  // QUILLMAR_MCP_PROTOCOL_JSON_SCHEMA_H_
