#include "pkg/mcp/protocol/value.h"

#include <algorithm>

namespace mcp {
namespace {

bool KeyLess(const Member& a, const Member& b) { return a.key < b.key; }

}  // namespace

ValueMap::ValueMap(std::initializer_list<Member> members)
    : ValueMap(FromUnsorted(std::vector<Member>(members))) {}

ValueMap ValueMap::FromUnsorted(std::vector<Member> members) {
  ValueMap map;
  if (!std::is_sorted(members.begin(), members.end(), KeyLess)) {
    std::stable_sort(members.begin(), members.end(), KeyLess);
  }
  // Within each run of equal keys the last member wins.
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto next = std::next(it);
    if (next != members.end() && next->key == it->key) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members.erase(out, members.end());
  map.members_ = std::move(members);
  return map;
}

const Value* ValueMap::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

void ValueMap::insert_or_assign(std::string key, Value value) {
  (*this)[key] = std::move(value);
}

Value& ValueMap::operator[](std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == members_.end() || it->key != key) {
    it = members_.insert(it, Member{std::string(key), Value()});
  }
  return it->value;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) data_ = Map();
  return as_map()[key];
}

const Value* Value::find(std::string_view key) const {
  const Map* map = if_map();
  return map == nullptr ? nullptr : map->find(key);
}

}  // namespace mcp
