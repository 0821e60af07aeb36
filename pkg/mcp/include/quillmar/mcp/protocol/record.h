// Builds the value of a protocol record: fields in declared order, with the
// omit-when-empty rules applied as each field is added.
#ifndef QUILLMAR_MCP_PROTOCOL_RECORD_H_
#define QUILLMAR_MCP_PROTOCOL_RECORD_H_

#include <string>
#include <utility>

#include "quillmar/mcp/protocol/value.h"

namespace mcp {

class RecordBuilder {
 public:
  // Room for the fields of most records, so that adding them allocates once.
  RecordBuilder() { record_.fields.reserve(4); }

  // A field that is always written.
  RecordBuilder& Add(std::string key, Value value) {
    record_.fields.push_back(Member{std::move(key), std::move(value)});
    return *this;
  }

  // A dynamic-value field that is left out only when null: an empty map, an
  // empty string or 0 held by a dynamic value is still written.
  RecordBuilder& AddUnlessNull(std::string key, Value value) {
    if (!value.is_null()) Add(std::move(key), std::move(value));
    return *this;
  }

  // A typed field that is left out when empty: "", false, +0, or an absent or
  // empty list or map.
  RecordBuilder& AddUnlessEmpty(std::string key, Value value) {
    if (!IsEmpty(value)) Add(std::move(key), std::move(value));
    return *this;
  }

  Value Build() { return Value(std::move(record_)); }

 private:
  static bool IsEmpty(const Value& value);

  Value::Record record_;
};

}  // namespace mcp

#endif  // QUILLMAR_MCP_PROTOCOL_RECORD_H_
