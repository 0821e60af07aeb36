// The dynamic value: a JSON-shaped tree that carries every free-form piece of
// data the server exchanges (request params, handler results, input schemas,
// tool arguments).
//
// Building a value reads almost like the JSON it produces:
//
//   mcp::Value schema = mcp::Value::Map{
//       {"type", "object"},
//       {"properties", mcp::Value::Map{{"filePath", mcp::Value::Map{{"type", "string"}}}}},
//       {"required", mcp::Value::List{"filePath"}},
//   };
//
// Integers and doubles are distinct kinds. A null value also stands for an
// absent list, map or record; a present empty list or map is not null. Maps
// keep their entries ordered by the bytes of their keys, which is the order the
// JSON writer and the text rendering need. Records are the protocol's own
// structures: their fields keep the declared order. An encoded value holds
// the JSON text it is written as (`Value::Encoded`): the items of tool
// replies, which are only ever written out, are built so.
//
// A value takes 16 bytes, as a map member's key does: a client's message is
// read into a tree of them, and a tree may hold millions of small values, so
// their size bounds what a message can make the server hold. Strings of up to
// 14 bytes are kept in place; lists and maps keep their elements in one block
// each, sized exactly when read (the reader's small blocks share chunks, see
// block_arena.h), and the block of a large list grows in place (see
// detail::ResizeBlock) rather than being copied.
#ifndef QUILLMAR_MCP_PROTOCOL_VALUE_H_
#define QUILLMAR_MCP_PROTOCOL_VALUE_H_

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillmar/mcp/protocol/detail/block_arena.h"
#include "quillmar/mcp/protocol/detail/byte_block.h"

namespace mcp {

class Value;
struct Member;
struct MemberInit;

namespace detail {

// The first byte of every form a value takes says which kind it holds.
enum class Kind : std::uint8_t {
  kNull,
  kBool,
  kInt,
  kDouble,
  kString,
  kList,
  kMap,
  kRecord,
  kEncoded
};

// Blocks up to this size go through operator new, whose per-thread cache
// hands the small ones of a message out again; larger ones come from malloc,
// so that a growing list can be resized in place or by remapping its pages.
inline constexpr std::size_t kCachedBlockBytes = 512;

void* AllocateBlock(std::size_t bytes);
// Gives back a block of `bytes`, or with kArenaBlock a block an arena handed
// out, so that releasing either kind stays one call; the common small block
// goes straight to operator delete.
inline constexpr std::size_t kArenaBlock = 0;
// The blocks that do not go to operator delete: arena blocks and large ones.
void FreeUncachedBlock(void* block, std::size_t bytes) noexcept;
inline void FreeBlock(void* block, std::size_t bytes) noexcept {
  // One comparison for 1 to kCachedBlockBytes: kArenaBlock wraps around.
  if (bytes - 1 < kCachedBlockBytes) {
    ::operator delete(block, bytes);
  } else if (block != nullptr) {
    FreeUncachedBlock(block, bytes);
  }
}
// Moves the first `used` bytes of `block` (of `old_bytes`, or kArenaBlock)
// into an ordinary block of `new_bytes`, relocating trivially: values and
// members have no pointers into themselves.
void* ResizeBlock(void* block, std::size_t old_bytes, std::size_t used, std::size_t new_bytes);
// A block of `bytes` from `arena` when it takes blocks that large, else null.
inline void* AllocateFromArena(BlockArena* arena, std::size_t bytes) {
  return arena != nullptr && bytes <= BlockArena::kLargestBlock ? arena->Allocate(bytes) : nullptr;
}
// Lists, maps and strings count their elements in 32 bits.
inline constexpr std::size_t kMaxElements = 0xFFFFFFFF;
[[noreturn]] void ThrowTooLong();

}  // namespace detail

// Text that lasts as long as the program: a string literal, checked when
// compiling. A string made from it refers to the literal instead of copying it.
//
//   mcp::Value uri = mcp::StaticText("quillmar://analysis/result");
class StaticText {
 public:
  template <std::size_t N>
  consteval StaticText(const char (&literal)[N]) noexcept  // NOLINT: implicit
      : text_(literal, N - 1) {}

  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// An owned string of up to 4 GiB in 16 bytes: up to 14 bytes in place, longer
// ones in a block of their own. Map keys are these.
class CompactString {
 public:
  CompactString() noexcept : inline_size_(0) {}
  CompactString(std::string_view text) { Assign(text, nullptr); }  // NOLINT: implicit
  CompactString(const std::string& text) : CompactString(std::string_view(text)) {}  // NOLINT
  CompactString(const char* text) : CompactString(std::string_view(text)) {}         // NOLINT
  // A long text's block comes from `arena`, when given one that takes blocks
  // that large.
  CompactString(std::string_view text, detail::BlockArena* arena) { Assign(text, arena); }
  // Text inside a buffer that ends at `buffer_end`: a short one whose block of
  // kBytes may be read there is put in place in one move.
  static CompactString InBuffer(std::string_view text, const char* buffer_end,
                                detail::BlockArena* arena) {
    if (text.size() > kInlineCapacity ||
        buffer_end - text.data() < static_cast<std::ptrdiff_t>(byte_block::kBytes)) {
      return CompactString(text, arena);
    }
    CompactString made;
    static_assert(sizeof made == byte_block::kBytes && kInlineAt == 2);
    const auto head =
        static_cast<std::uint16_t>(static_cast<unsigned>(made.kind_) | (text.size() << 8));
    const byte_block::Block block = byte_block::BehindTwoBytes(text.data(), text.size(), head);
    std::memcpy(static_cast<void*>(&made), &block, sizeof block);
    return made;
  }
  // A long static text is referred to, not copied, and never freed.
  CompactString(StaticText text) noexcept {  // NOLINT: implicit
    if (text.view().size() <= kInlineCapacity) {
      Assign(text.view(), nullptr);
    } else {
      inline_size_ = kLargeStatic;
      SetLarge(text.view().data(), text.view().size());
    }
  }
  CompactString(const CompactString& other) {
    if (!other.OwnsBlock()) {
      std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    } else {
      AssignLong(other.view(), nullptr);
    }
  }
  CompactString(CompactString&& other) noexcept { TakeFrom(other); }
  CompactString& operator=(const CompactString& other) {
    if (this != &other) {
      CompactString copy(other);
      Release();
      TakeFrom(copy);
    }
    return *this;
  }
  CompactString& operator=(CompactString&& other) noexcept {
    if (this != &other) {
      Release();
      TakeFrom(other);
    }
    return *this;
  }
  ~CompactString() { Release(); }

  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT: implicit
  std::string str() const { return std::string(view()); }
  const char* data() const { return IsLarge() ? LargeData() : bytes_; }
  std::size_t size() const { return IsLarge() ? LargeSize() : inline_size_; }
  bool empty() const { return size() == 0; }
  char operator[](std::size_t i) const { return data()[i]; }

  // A short text is kept in the object itself, from byte `kInlineAt` on, in
  // `kInlineCapacity` bytes that are always initialised: they may be read
  // whole, past the text's end.
  static constexpr std::size_t kInlineCapacity = 14;
  static constexpr std::size_t kInlineAt = 2;
  bool is_inline() const { return !IsLarge(); }

  friend bool operator==(const CompactString& a, std::string_view b) { return a.view() == b; }
  friend auto operator<=>(const CompactString& a, std::string_view b) { return a.view() <=> b; }

 private:
  static constexpr std::uint8_t kLarge = 0xFF;
  // A large string whose block an arena handed out.
  static constexpr std::uint8_t kLargeInArena = 0xFE;
  // A large string that refers to a StaticText.
  static constexpr std::uint8_t kLargeStatic = 0xFD;
  // Where a large string keeps its size and block within bytes_.
  static constexpr std::size_t kSizeAt = 2;
  static constexpr std::size_t kDataAt = 6;

  bool IsLarge() const { return inline_size_ >= kLargeStatic; }
  bool OwnsBlock() const { return inline_size_ >= kLargeInArena; }
  std::uint32_t LargeSize() const {
    std::uint32_t size;
    std::memcpy(&size, bytes_ + kSizeAt, sizeof size);
    return size;
  }
  char* LargeData() const {
    char* data;
    std::memcpy(&data, bytes_ + kDataAt, sizeof data);
    return data;
  }
  // A short text is copied here, inline, where a literal's known size folds
  // the copy into a few stores; a long one takes a block (value.cc).
  void Assign(std::string_view text, detail::BlockArena* arena) {
    if (text.size() > kInlineCapacity) return AssignLong(text, arena);
    inline_size_ = static_cast<std::uint8_t>(text.size());
    byte_block::CopyShort(bytes_, text.data(), text.size());
  }
  void AssignLong(std::string_view text, detail::BlockArena* arena);
  void SetLarge(const char* data, std::size_t size) {
    const auto size32 = static_cast<std::uint32_t>(size);
    std::memcpy(bytes_ + kSizeAt, &size32, sizeof size32);
    std::memcpy(bytes_ + kDataAt, &data, sizeof data);
  }
  void TakeFrom(CompactString& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    other.inline_size_ = 0;
  }
  void Release() noexcept {
    if (OwnsBlock()) {
      detail::FreeBlock(LargeData(), inline_size_ == kLarge ? LargeSize() : detail::kArenaBlock);
    }
  }

  // A value that holds its JSON text keeps it in a string marked as such.
  friend class Value;

  detail::Kind kind_ = detail::Kind::kString;
  std::uint8_t inline_size_;
  char bytes_[kInlineCapacity]{};
};

namespace detail {

// The storage lists and maps share: one block of elements and their count, in
// 16 bytes with the kind in front. The capacity is a power of two, or the size
// itself for a block cut to size, so only its exponent is stored; a block cut
// to size that an arena handed out is marked apart, and growing moves its
// elements into an ordinary block. Elements are relocated by their bytes (see
// ResizeBlock).
template <class T, Kind kKind>
class ElementBlock {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const {
    return capacity_log2_ >= kInArena ? size_ : std::size_t{1} << capacity_log2_;
  }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void reserve(std::size_t capacity) {
    if (capacity > this->capacity()) GrowFor(capacity);
  }
  void shrink_to_fit() {
    if (capacity_log2_ >= kInArena) return;
    data_ = static_cast<T*>(ResizeBlock(data_, BlockBytes(), size_ * sizeof(T), size_ * sizeof(T)));
    capacity_log2_ = kExact;
  }
  void clear() noexcept {
    DestroyAll();
    Forget();
  }

  friend bool operator==(const ElementBlock& a, const ElementBlock& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a.data_[i] == b.data_[i])) return false;
    }
    return true;
  }

 protected:
  static constexpr std::uint8_t kExact = 0xFF;
  static constexpr std::uint8_t kInArena = 0xFE;

  ElementBlock() noexcept = default;
  ElementBlock(const ElementBlock& other) {
    AllocateExactly(other.size_);
    for (const T& element : other) new (data_ + size_++) T(element);
  }
  ElementBlock(ElementBlock&& other) noexcept { TakeFrom(other); }
  ElementBlock& operator=(const ElementBlock& other) {
    if (this != &other) {
      ElementBlock copy(other);
      DestroyAll();
      TakeFrom(copy);
    }
    return *this;
  }
  ElementBlock& operator=(ElementBlock&& other) noexcept {
    if (this != &other) {
      DestroyAll();
      TakeFrom(other);
    }
    return *this;
  }
  ~ElementBlock() { DestroyAll(); }

  // Room for `count` elements exactly, in an empty block; from `arena` when
  // it takes a block that large.
  void AllocateExactly(std::size_t count, BlockArena* arena = nullptr) {
    if (count > kMaxElements) ThrowTooLong();
    if (count == 0) return;
    if (void* block = AllocateFromArena(arena, count * sizeof(T))) {
      data_ = static_cast<T*>(block);
      capacity_log2_ = kInArena;
      return;
    }
    data_ = static_cast<T*>(AllocateBlock(count * sizeof(T)));
  }
  // Room for at least `wanted` elements, at least doubling.
  void GrowFor(std::size_t wanted) {
    if (wanted > kMaxElements) ThrowTooLong();
    const std::size_t target = wanted > 2 * std::size_t{size_} ? wanted : 2 * std::size_t{size_};
    const int log2 = std::bit_width(std::bit_ceil(target)) - 1;
    const std::size_t new_bytes = (std::size_t{1} << log2) * sizeof(T);
    data_ = static_cast<T*>(ResizeBlock(data_, BlockBytes(), size_ * sizeof(T), new_bytes));
    capacity_log2_ = static_cast<std::uint8_t>(log2);
  }
  void DestroyAll() noexcept {
    for (T& element : *this) element.~T();
    FreeBlock(data_, BlockBytes());
  }
  // The block's size as FreeBlock and ResizeBlock take it.
  std::size_t BlockBytes() const {
    return capacity_log2_ == kInArena ? kArenaBlock : capacity() * sizeof(T);
  }
  // Leaves the block empty without touching what it held.
  void Forget() noexcept {
    capacity_log2_ = kExact;
    size_ = 0;
    data_ = nullptr;
  }
  void TakeFrom(ElementBlock& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    other.Forget();
  }
  // Writes the block's fields again, all in one 16-byte store: a list or map
  // built field by field is moved on right after, and reading its 16 bytes
  // back whole would otherwise wait for each of the smaller stores to land.
  void StoreWhole() noexcept {
    using Words = std::uint64_t __attribute__((vector_size(16)));
    const Words words = {static_cast<std::uint64_t>(kKind) | std::uint64_t{capacity_log2_} << 8 |
                             std::uint64_t{size_} << 32,
                         reinterpret_cast<std::uintptr_t>(data_)};
    std::memcpy(static_cast<void*>(this), &words, sizeof words);
  }

  Kind kind_ = kKind;
  std::uint8_t capacity_log2_ = kExact;
  std::uint16_t unused_ = 0;
  std::uint32_t size_ = 0;
  T* data_ = nullptr;
};

}  // namespace detail

// A list of values with the interface of a vector: the elements live in one
// block, iterators are pointers.
class ValueList : public detail::ElementBlock<Value, detail::Kind::kList> {
 public:
  using value_type = Value;
  using iterator = Value*;
  using const_iterator = const Value*;

  ValueList() noexcept = default;
  ValueList(std::initializer_list<Value> values);

  Value* data() { return data_; }
  const Value* data() const { return data_; }
  Value& operator[](std::size_t i);
  const Value& operator[](std::size_t i) const;
  // Bounds-checked: throws std::out_of_range past the end.
  Value& at(std::size_t i);
  const Value& at(std::size_t i) const;
  Value& front() { return *data_; }
  const Value& front() const { return *data_; }
  Value& back();
  const Value& back() const;

  void push_back(const Value& value) { emplace_back(value); }
  void push_back(Value&& value) { emplace_back(std::move(value)); }
  template <class... Args>
  Value& emplace_back(Args&&... args);

  // Moves the elements from `first` on into a list of their own, whose block
  // is exactly their size, from `arena` when given one and small enough; this
  // list keeps the ones before `first`. When a large tail is most of the
  // list, the block itself is handed over and cut to size, and the head moves
  // out instead, so the memory is not held twice.
  ValueList SplitOff(std::size_t first, detail::BlockArena* arena = nullptr);

 private:
  // Gives this list's block to `tail` with the elements from `first` on, and
  // keeps the ones before in a block of their own.
  void HandOverBlock(std::size_t first, ValueList& tail);
};

// String keys to values, kept sorted by the bytes of the key, each key once.
class ValueMap : public detail::ElementBlock<Member, detail::Kind::kMap> {
 public:
  using const_iterator = const Member*;
  using iterator = Member*;

  ValueMap() noexcept = default;
  // Later entries win over earlier ones with the same key, as in JSON objects.
  ValueMap(std::initializer_list<MemberInit> members);

  // Takes members in any order, moving them out of `members`; later
  // duplicates win. The block comes from `arena` when given one and small
  // enough.
  static ValueMap FromUnsorted(std::span<Member> members, detail::BlockArena* arena = nullptr);
  // Takes members that are already in key order, each key once; members in
  // any other order are sorted as above.
  static ValueMap FromSorted(std::vector<Member> members);

  // The value under `key`, or null when the key is absent.
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void insert_or_assign(std::string_view key, Value value);
  // The value under `key`, inserted as null when absent.
  Value& operator[](std::string_view key);

 private:
  // Moves `members`, sorted and unique, into a block of exactly their size.
  static ValueMap Adopt(std::span<Member> members, detail::BlockArena* arena);
  Member* LowerBound(std::string_view key) const;
  Member* InsertAt(Member* position, std::string_view key);
};

// A protocol record as a value: its fields in declared order. Fields that are
// omitted when empty are left out when the record is converted to a value.
struct ValueRecord {
  std::vector<Member> fields;

  friend bool operator==(const ValueRecord& a, const ValueRecord& b);
};

// Records convert to values through an ADL-found `ToValue(const T&)`.
template <class T>
concept ConvertibleRecord = requires(const T& record) {
  { ToValue(record) } -> std::same_as<Value>;
};

class Value {
 public:
  // The kinds from kString on own storage that must be destroyed (see Reset).
  using Kind = detail::Kind;
  using List = ValueList;
  using Map = ValueMap;
  using Record = ValueRecord;

  Value() noexcept : scalar_{} {}
  Value(std::nullptr_t) noexcept : scalar_{} {}                              // NOLINT: implicit
  Value(bool b) noexcept : scalar_{} { SetScalar(Kind::kBool, b ? 1 : 0); }  // NOLINT: implicit
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i)
  noexcept : scalar_{Kind::kInt, {.i = static_cast<std::int64_t>(i)}} {}  // NOLINT: implicit
  Value(double d) noexcept : scalar_{} {                                  // NOLINT: implicit
    SetScalar(Kind::kDouble, std::bit_cast<std::uint64_t>(d));
  }
  Value(std::string_view s) : string_(s) {}                   // NOLINT: implicit
  Value(const std::string& s) : string_(s) {}                 // NOLINT: implicit
  Value(const char* s) : string_(s) {}                        // NOLINT: implicit
  Value(CompactString s) noexcept : string_(std::move(s)) {}  // NOLINT: implicit
  Value(StaticText s) noexcept : string_(s) {}                // NOLINT: implicit
  Value(List list) noexcept : list_(std::move(list)) {}       // NOLINT: implicit
  Value(Map map) noexcept : map_(std::move(map)) {}           // NOLINT: implicit
  Value(Record record);                                       // NOLINT: implicit
  // A value given as the JSON text it is written as, which the writer copies
  // as it stands. Replies that are made often and never read back are built
  // this way, with no tree to build, walk and destroy. `json` must be one
  // JSON value exactly as the writer would write it. It compares equal to,
  // and renders as, the value that its text holds.
  static Value Encoded(std::string_view json);
  // A record converts through its ToValue; a temporary record is moved from
  // where it has a ToValue overload that takes it by value.
  template <class T>
  requires ConvertibleRecord<std::remove_cvref_t<T>> Value(T&& record)
      : Value(ToValue(std::forward<T>(record))) {}  // NOLINT: implicit

  Value(const Value& other) : scalar_{} { CopyFrom(other); }
  // Every form of a value moves by its bytes alone.
  Value(Value&& other) noexcept : scalar_{} { TakeFrom(other); }
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      Reset();
      TakeFrom(copy);
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  ~Value() { Reset(); }

  Kind kind() const {
    // Every form starts with its kind; reading it as a byte is valid whichever
    // form is held.
    return static_cast<Kind>(*reinterpret_cast<const unsigned char*>(this));
  }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_record() const { return kind() == Kind::kRecord; }
  bool is_encoded() const { return kind() == Kind::kEncoded; }

  // Typed access; the kind must match (check it first, or use the if_ forms).
  bool as_bool() const { return scalar_.payload.b; }
  std::int64_t as_int() const { return scalar_.payload.i; }
  double as_double() const { return scalar_.payload.d; }
  std::string_view as_string() const { return string_.view(); }
  const CompactString& as_compact_string() const { return string_; }
  const List& as_list() const { return list_; }
  List& as_list() { return list_; }
  const Map& as_map() const { return map_; }
  Map& as_map() { return map_; }
  const Record& as_record() const { return *record_.record; }
  std::string_view as_encoded() const { return string_.view(); }

  // Checked access: null when the kind differs.
  const CompactString* if_string() const { return is_string() ? &string_ : nullptr; }
  const List* if_list() const { return is_list() ? &list_ : nullptr; }
  const Map* if_map() const { return is_map() ? &map_ : nullptr; }

  // Map member access. A null value becomes an empty map first.
  Value& operator[](std::string_view key);
  // The member under `key` of a map, or null when this is no map or lacks it.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Scalar {
    Kind kind = Kind::kNull;
    union Payload {
      bool b;
      std::int64_t i;
      double d;
    } payload{};
  };
  struct RecordForm {
    Kind kind = Kind::kRecord;
    Record* record;
  };

  void Reset() noexcept {
    if (kind() >= Kind::kString) DestroyPayload();
    SetScalar(Kind::kNull, 0);
  }
  // Writes a scalar form, its padding included, in one 16-byte store: a value
  // is mostly moved on right after it is made, and reading its 16 bytes back
  // whole would otherwise wait for each of the smaller stores to land.
  void SetScalar(Kind kind, std::uint64_t payload) noexcept {
    using Words = std::uint64_t __attribute__((vector_size(16)));
    const Words words = {static_cast<std::uint64_t>(kind), payload};
    std::memcpy(static_cast<void*>(this), &words, sizeof words);
  }
  void DestroyPayload() noexcept;
  void CopyFrom(const Value& other);
  void TakeFrom(Value& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    other.SetScalar(Kind::kNull, 0);
  }

  union {
    Scalar scalar_;
    CompactString string_;
    List list_;
    Map map_;
    RecordForm record_;
  };
};

static_assert(sizeof(Value) == 16, "a value's size bounds the memory a message can take");

struct Member {
  CompactString key;
  Value value;

  friend bool operator==(const Member& a, const Member& b) {
    return a.key.view() == b.key.view() && a.value == b.value;
  }
};

// A list of the given values, moved in: a braced `Value::List{...}` copies
// every element, with its strings and nested maps.
template <class... Items>
Value::List MakeList(Items&&... items) {
  Value::List list;
  list.reserve(sizeof...(Items));
  (list.emplace_back(std::forward<Items>(items)), ...);
  return list;
}

// One entry of a map written in braces. An initializer list hands out its
// elements as const only; the parts are `mutable` so that the map can move
// them in instead of copying every string and nested map.
struct MemberInit {
  MemberInit(CompactString k, Value v)
      : key(std::move(k)), value(std::move(v)) {}  // NOLINT: implicit

  mutable CompactString key;
  mutable Value value;
};

// What needs Value and Member complete is defined from here on.

inline Value& ValueList::operator[](std::size_t i) { return data_[i]; }
inline const Value& ValueList::operator[](std::size_t i) const { return data_[i]; }
inline Value& ValueList::back() { return data_[size_ - 1]; }
inline const Value& ValueList::back() const { return data_[size_ - 1]; }

template <class... Args>
Value& ValueList::emplace_back(Args&&... args) {
  // Made first: an argument may be an element that growing would move.
  Value made(std::forward<Args>(args)...);
  if (size_ == capacity()) GrowFor(std::size_t{size_} + 1);
  Value* slot = new (data_ + size_) Value(std::move(made));
  ++size_;
  return *slot;
}

// Whether `a` and `b` are written as the same JSON text.
bool SameJson(const Value& a, const Value& b);

inline bool operator==(const Value& a, const Value& b) {
  if (a.is_encoded() || b.is_encoded()) return SameJson(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::kInt:
      return a.as_int() == b.as_int();
    case Value::Kind::kDouble:
      return a.as_double() == b.as_double();
    case Value::Kind::kString:
      return a.as_string() == b.as_string();
    case Value::Kind::kList:
      return a.as_list() == b.as_list();
    case Value::Kind::kMap:
      return a.as_map() == b.as_map();
    case Value::Kind::kRecord:
      return a.as_record() == b.as_record();
    case Value::Kind::kEncoded:
      break;
  }
  return false;
}
inline bool operator==(const ValueRecord& a, const ValueRecord& b) { return a.fields == b.fields; }

}  // namespace mcp

#endif  // QUILLMAR_MCP_PROTOCOL_VALUE_H_
