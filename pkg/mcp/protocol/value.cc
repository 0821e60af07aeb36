/*
 * Keeps the members of a map in one vector sorted by key bytes, so that lookups are binary
 * searches. Bulk construction funnels into FromSorted or FromUnsorted, which check the order first
 * and sort only when it fails, while single insertions go through the map's operator[]. All of
 * them must agree on one byte order, or find would miss keys that are present.
 */
#include "pkg/mcp/protocol/value.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace mcp {
namespace {

bool KeyLess(const std::string& a, const std::string& b) {
  // Most keys differ in their first byte; settle those without a call.
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    // Plain char may be signed, which would put byte 0x80 before 'a'; the casts match the unsigned
    // order of std::string comparison.
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

constexpr std::size_t kSmallObject = 32;

// Fills `order` with the positions of `members` in stable key order. Objects
// are mostly small: an insertion sort of indexes beats std::stable_sort there
// and moves no member around.
void StableKeyOrder(std::span<const Member> members, std::span<std::uint32_t> order) {
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    return KeyLess(members[a].key, members[b].key);
  };
  if (order.size() > kSmallObject) {
    std::stable_sort(order.begin(), order.end(), less);
    return;
  }
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::uint32_t moving = order[i];
    std::size_t j = i;
    // The strict comparison stops at an equal key, so duplicates stay in input order: keys b, a, b
    // give the order 1, 0, 2.
    for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = moving;
  }
}

bool SortedUnique(std::span<const Member> members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    // Fails on equal neighbours as well as on descending ones.
    if (!KeyLess(members[i - 1].key, members[i].key)) return false;
  }
  return true;
}

}  // namespace

// Leaves kind_ as it was; Reset sets it to null afterwards, so that the payload is not destroyed
// twice.
void Value::DestroyPayload() noexcept {
  switch (kind_) {
    case Kind::kString:
      string_.~basic_string();
      break;
    case Kind::kList:
      list_.~vector();
      break;
    case Kind::kMap:
      map_.~ValueMap();
      break;
    case Kind::kRecord:
      record_.~ValueRecord();
      break;
    default:
      break;
  }
}

ValueMap::ValueMap(std::initializer_list<MemberInit> members) {
  std::vector<Member> moved;
  moved.reserve(members.size());
  for (const MemberInit& member : members) {
    // The parts are mutable, so these moves take effect even through a const reference.
    moved.push_back(Member{std::move(member.key), std::move(member.value)});
  }
  *this = FromSorted(std::move(moved));
}

ValueMap ValueMap::FromSorted(std::vector<Member> members) {
  if (!SortedUnique(members)) return FromUnsorted(members);
  ValueMap map;
  map.members_ = std::move(members);
  return map;
}

ValueMap ValueMap::FromUnsorted(std::span<Member> members) {
  ValueMap map;
  map.members_.reserve(members.size());
  if (SortedUnique(members)) {
    for (Member& member : members) map.members_.push_back(std::move(member));
    return map;
  }
  std::array<std::uint32_t, kSmallObject> small_order;
  std::vector<std::uint32_t> large_order;
  std::span<std::uint32_t> order(small_order.data(), members.size());
  if (members.size() > kSmallObject) {
    large_order.resize(members.size());
    order = large_order;
  }
  StableKeyOrder(members, order);
  // Within each run of equal keys the last member wins.
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Looks only ahead, at members not yet moved from. With keys b, a, b, position 0 is skipped in
    // favour of position 2.
    if (i + 1 < order.size() && members[order[i + 1]].key == members[order[i]].key) continue;
    map.members_.push_back(std::move(members[order[i]]));
  }
  return map;
}

const Value* ValueMap::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

void ValueMap::insert_or_assign(std::string key, Value value) { (*this)[key] = std::move(value); }

Value& ValueMap::operator[](std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == members_.end() || it->key != key) {
    // The lower bound is the slot that keeps the order. Inserting may invalidate references
    // returned earlier.
    it = members_.insert(it, Member{std::string(key), Value()});
  }
  return it->value;
}

Value& Value::operator[](std::string_view key) {
  // Only null is converted; on any other kind that is not a map, as_map's precondition is broken.
  if (is_null()) *this = Map();
  return as_map()[key];
}

const Value* Value::find(std::string_view key) const {
  const Map* map = if_map();
  return map == nullptr ? nullptr : map->find(key);
}

}  // namespace mcp
