#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp {
namespace {

std::vector<Member> Members(std::vector<std::pair<std::string, int>> entries) {
  std::vector<Member> members;
  for (auto& [key, value] : entries) members.push_back(Member{key, value});
  return members;
}

// Members already in key order are adopted; any other order, or a key twice,
// gives the map a braced list or the reader would make (later duplicates win).
TEST(ValueMapTest, FromSortedAdoptsOrderedMembersAndSortsTheRest) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, int>> members;
    std::string expected;
  } cases[] = {
      {"in order", {{"a", 1}, {"b", 2}, {"c", 3}}, R"({"a":1,"b":2,"c":3})"},
      {"empty", {}, "{}"},
      {"out of order", {{"b", 2}, {"a", 1}}, R"({"a":1,"b":2})"},
      {"byte order", {{"a", 1}, {"B", 2}}, R"({"B":2,"a":1})"},
      {"duplicate key", {{"a", 1}, {"a", 2}, {"b", 3}}, R"({"a":2,"b":3})"},
  };
  for (const auto& c : cases) {
    const Value map = Value::Map::FromSorted(Members(c.members));
    EXPECT_EQ(*WriteJson(map), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace mcp
