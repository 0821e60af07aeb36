/*
 * Manages the memory behind a JSON value and what it can hold: long texts, lists, records, and
 * maps kept sorted by key. Blocks come from an arena or the heap, and each must be given back with
 * the size or arena mark that tells how it was made. FromUnsorted sorts members and drops
 * duplicates, and later inserts keep that order, since binary search rests on it. Elements are
 * often shifted as raw bytes, after which only one of the two copies may count as alive.
 */
#include "quillmar/mcp/protocol/value.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

// A block's size alone decides whether operator new or malloc made it, and a
// block never crosses that line; g++ cannot follow the sizes and takes the
// two ways out of ResizeBlock for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-dealloc"
#endif

namespace mcp {
namespace detail {

void* AllocateBlock(std::size_t bytes) {
  if (bytes <= kCachedBlockBytes) return ::operator new(bytes);
  if (void* block = std::malloc(bytes)) return block;
  throw std::bad_alloc();
}

// `bytes` may be kArenaBlock, a mark rather than a size, for a block that belongs to an arena. A
// block from operator new must not get here.
void FreeUncachedBlock(void* block, std::size_t bytes) noexcept {
  if (bytes == kArenaBlock) {
    ReleaseArenaBlock(block);
  } else {
    std::free(block);
  }
}

void* ResizeBlock(void* block, std::size_t old_bytes, std::size_t used, std::size_t new_bytes) {
  if (new_bytes == 0) {
    FreeBlock(block, old_bytes);
    return nullptr;
  }
  // Between two malloc blocks realloc may keep the block where it is, and
  // moves a mapped one by remapping its pages, without a second copy in use.
  if (block != nullptr && old_bytes > kCachedBlockBytes && new_bytes > kCachedBlockBytes) {
    // A failed realloc leaves the old block as it was, so the caller still owns it when this
    // throws.
    if (void* resized = std::realloc(block, new_bytes)) return resized;
    throw std::bad_alloc();
  }
  void* resized = AllocateBlock(new_bytes);
  if (used != 0) std::memcpy(resized, block, used);
  FreeBlock(block, old_bytes);
  return resized;
}

void ThrowTooLong() { throw std::length_error("mcp::Value: more than 2^32-1 elements"); }

}  // namespace detail

namespace {

bool KeyLess(std::string_view a, std::string_view b) {
  // Most keys differ in their first byte; settle those without a call.
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    // Compared unsigned, as string_view compares, so both ways out agree: "a" (0x61) comes before
    // a key starting with 0xC3, which would be negative as a signed char.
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
  // Only a strictly smaller key moves ahead, so equal keys keep their input order: keys b, a, b
  // give the order 1, 0, 2.
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::uint32_t moving = order[i];
    std::size_t j = i;
    for (; j > 0 && less(moving, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = moving;
  }
}

bool SortedUnique(std::span<const Member> members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!KeyLess(members[i - 1].key, members[i].key)) return false;
  }
  return true;
}

}  // namespace

void CompactString::AssignLong(std::string_view text, detail::BlockArena* arena) {
  // The JSON writer masks the inline text by its place in the object, from kInlineAt on.
  static_assert(offsetof(CompactString, bytes_) == kInlineAt);
  if (text.size() > detail::kMaxElements) detail::ThrowTooLong();
  auto* data = static_cast<char*>(detail::AllocateFromArena(arena, text.size()));
  // Has to be noted before the fallback below fills `data`: a null here is what tells a heap block
  // from an arena one.
  inline_size_ = data != nullptr ? kLargeInArena : kLarge;
  if (data == nullptr) data = static_cast<char*>(detail::AllocateBlock(text.size()));
  std::memcpy(data, text.data(), text.size());
  SetLarge(data, text.size());
}

ValueList::ValueList(std::initializer_list<Value> values) {
  AllocateExactly(values.size());
  for (const Value& value : values) new (data_ + size_++) Value(value);
}

Value& ValueList::at(std::size_t i) {
  if (i >= size_) throw std::out_of_range("mcp::ValueList::at");
  return data_[i];
}

const Value& ValueList::at(std::size_t i) const { return const_cast<ValueList&>(*this).at(i); }

// Keeps the first `first` elements here and returns the rest; `first` must not exceed size_, or
// `count` wraps. When the tail is at least half of the list, large, and not in an arena, it takes
// over the block and the head gets a new one, which spares a second large block.
ValueList ValueList::SplitOff(std::size_t first, detail::BlockArena* arena) {
  ValueList tail;
  const std::size_t count = size_ - first;
  if (first <= count && count * sizeof(Value) > detail::kCachedBlockBytes &&
      capacity_log2_ != kInArena) {
    HandOverBlock(first, tail);
    return tail;
  }
  tail.AllocateExactly(count, arena);
  // The bytes change owner without a constructor; lowering size_ below drops the originals, so no
  // element is destroyed twice.
  if (count != 0) std::memcpy(static_cast<void*>(tail.data_), data_ + first, count * sizeof(Value));
  tail.size_ = static_cast<std::uint32_t>(count);
  tail.StoreWhole();
  size_ = static_cast<std::uint32_t>(first);
  return tail;
}

void ValueList::HandOverBlock(std::size_t first, ValueList& tail) {
  const std::size_t count = size_ - first;
  ValueList head;
  head.reserve(first);
  // The head must be copied out before the tail slides over it: with 10 elements split at 3,
  // elements 0 to 2 are saved, then 3 to 9 move to 0 to 6. Those ranges overlap, hence memmove.
  if (first != 0) std::memcpy(static_cast<void*>(head.data_), data_, first * sizeof(Value));
  head.size_ = static_cast<std::uint32_t>(first);
  std::memmove(static_cast<void*>(data_), data_ + first, count * sizeof(Value));
  tail.data_ = static_cast<Value*>(
      detail::ResizeBlock(data_, BlockBytes(), count * sizeof(Value), count * sizeof(Value)));
  tail.size_ = static_cast<std::uint32_t>(count);
  Forget();
  TakeFrom(head);
}

ValueMap::ValueMap(std::initializer_list<MemberInit> members) {
  std::vector<Member> moved;
  moved.reserve(members.size());
  for (const MemberInit& member : members) {
    moved.push_back(Member{std::move(member.key), std::move(member.value)});
  }
  *this = FromSorted(std::move(moved));
}

ValueMap ValueMap::Adopt(std::span<Member> members, detail::BlockArena* arena) {
  ValueMap map;
  map.AllocateExactly(members.size(), arena);
  for (Member& member : members) new (map.data_ + map.size_++) Member(std::move(member));
  map.StoreWhole();
  return map;
}

ValueMap ValueMap::FromSorted(std::vector<Member> members) { return FromUnsorted(members); }

ValueMap ValueMap::FromUnsorted(std::span<Member> members, detail::BlockArena* arena) {
  if (SortedUnique(members)) return Adopt(members, arena);
  std::array<std::uint32_t, kSmallObject> small_order;
  std::vector<std::uint32_t> large_order;
  std::span<std::uint32_t> order(small_order.data(), members.size());
  if (members.size() > kSmallObject) {
    large_order.resize(members.size());
    order = large_order;
  }
  StableKeyOrder(members, order);
  // Within each run of equal keys the last member wins.
  std::size_t kept = 0;
  // Keys b, a, b arrive in the order 1, 0, 2; position 0 is passed over in favour of 2, which
  // leaves 1, 2. `kept` never runs ahead of `i`, so no unread position is overwritten.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && members[order[i + 1]].key.view() == members[order[i]].key.view())
      continue;
    order[kept++] = order[i];
  }
  ValueMap map;
  map.AllocateExactly(kept, arena);
  for (std::size_t i = 0; i < kept; ++i) {
    new (map.data_ + map.size_++) Member(std::move(members[order[i]]));
  }
  map.StoreWhole();
  return map;
}

Member* ValueMap::LowerBound(std::string_view key) const {
  return std::lower_bound(data_, data_ + size_, key,
                          [](const Member& m, std::string_view k) { return KeyLess(m.key, k); });
}

// Most objects a server reads (a message, its params, a tool's arguments)
// have a handful of members: a scan that passes over keys of another length
// settles them faster than a search whose every step compares bytes.
constexpr std::size_t kScannedMembers = 8;

const Value* ValueMap::find(std::string_view key) const {
  if (size_ <= kScannedMembers) {
    for (Member* it = data_; it != data_ + size_; ++it) {
      const std::string_view candidate = it->key.view();
      if (candidate.size() == key.size() && candidate == key) return &it->value;
    }
    return nullptr;
  }
  Member* it = LowerBound(key);
  if (it == end() || it->key != key) return nullptr;
  return &it->value;
}

void ValueMap::insert_or_assign(std::string_view key, Value value) {
  (*this)[key] = std::move(value);
}

Value& ValueMap::operator[](std::string_view key) {
  Member* it = LowerBound(key);
  if (it == end() || it->key != key) it = InsertAt(it, key);
  return it->value;
}

Member* ValueMap::InsertAt(Member* position, std::string_view key) {
  // Made before anything moves: `key` may view text held in this map, and an allocation that
  // throws here leaves the map unchanged.
  Member made{CompactString(key), Value()};
  // Kept as an index, since growing may move the block that `position` points into.
  const std::size_t index = static_cast<std::size_t>(position - data_);
  if (size_ == capacity()) GrowFor(std::size_t{size_} + 1);
  Member* slot = data_ + index;
  // With three members and index 1, members 1 and 2 move to 2 and 3. The slot then holds stale
  // bytes of a member that lives one place on, so the new one is constructed there, not assigned.
  std::memmove(static_cast<void*>(slot + 1), slot, (size_ - index) * sizeof(Member));
  new (slot) Member(std::move(made));
  ++size_;
  return slot;
}

Value::Value(Record record) : record_{Kind::kRecord, new Record(std::move(record))} {}

// The text is not checked, and the JSON writer copies it out as it is, so it must be one complete
// JSON value.
Value Value::Encoded(std::string_view json) {
  Value value(CompactString{json});
  value.string_.kind_ = Kind::kEncoded;
  return value;
}

void Value::DestroyPayload() noexcept {
  switch (kind()) {
    case Kind::kString:
    case Kind::kEncoded:
      string_.~CompactString();
      break;
    case Kind::kList:
      list_.~ValueList();
      break;
    case Kind::kMap:
      map_.~ValueMap();
      break;
    case Kind::kRecord:
      delete record_.record;
      break;
    default:
      break;
  }
}

// Builds over whatever is here without destroying it, so no payload may be alive in this object.
void Value::CopyFrom(const Value& other) {
  switch (other.kind()) {
    case Kind::kString:
      new (&string_) CompactString(other.string_);
      return;
    case Kind::kList:
      new (&list_) List(other.list_);
      return;
    case Kind::kMap:
      new (&map_) Map(other.map_);
      return;
    case Kind::kRecord:
      new (&record_) RecordForm{Kind::kRecord, new Record(*other.record_.record)};
      return;
    case Kind::kEncoded:
      new (&string_) CompactString(other.string_);
      string_.kind_ = Kind::kEncoded;
      return;
    default:
      std::memcpy(static_cast<void*>(this), &other, sizeof *this);
      return;
  }
}

Value& Value::operator[](std::string_view key) {
  // A null turns into an empty map first, so members can be set on a fresh value; other kinds are
  // left to as_map().
  if (is_null()) *this = Map();
  return as_map()[key];
}

const Value* Value::find(std::string_view key) const {
  const Map* map = if_map();
  return map == nullptr ? nullptr : map->find(key);
}

}  // namespace mcp
