/*
 * Tells which values count as empty and turns a map of strings into a map value. Zero, false and
 * null are empty, but a record or encoded text is not, whatever it holds.
 */
#include "quillmar/mcp/protocol/record.h"

#include <cmath>
#include <vector>

namespace mcp {

bool RecordBuilder::IsEmpty(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return !value.as_bool();
    case Value::Kind::kInt:
      return value.as_int() == 0;
    // Negative zero is not empty.
    case Value::Kind::kDouble:
      return value.as_double() == 0 && !std::signbit(value.as_double());
    case Value::Kind::kString:
      return value.as_string().empty();
    case Value::Kind::kList:
      return value.as_list().empty();
    case Value::Kind::kMap:
      return value.as_map().empty();
    case Value::Kind::kRecord:
    case Value::Kind::kEncoded:
      return false;
  }
  return false;
}

namespace detail {

Value StringMapValue(const std::map<std::string, std::string>& strings) {
  std::vector<Member> members;
  members.reserve(strings.size());
  for (const auto& [key, text] : strings) members.push_back(Member{key, text});
  // A std::map iterates in the byte order FromUnsorted checks for, so the members are moved over
  // without a sort.
  return Value::Map::FromUnsorted(members);
}

}  // namespace detail
}  // namespace mcp
