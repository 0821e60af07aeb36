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
// structures: their fields keep the declared order.
#ifndef MCP_PROTOCOL_VALUE_H_
#define MCP_PROTOCOL_VALUE_H_

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace mcp {

class Value;
struct Member;
struct MemberInit;

// String keys to values, kept sorted by the bytes of the key, each key once.
class ValueMap {
 public:
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  ValueMap() = default;
  // Later entries win over earlier ones with the same key, as in JSON objects.
  ValueMap(std::initializer_list<MemberInit> members);
  // Takes members in any order, moving them out of `members`; later
  // duplicates win.
  static ValueMap FromUnsorted(std::span<Member> members);
  // Adopts members that are already in key order, each key once, without
  // moving them again; members in any other order are sorted as above.
  static ValueMap FromSorted(std::vector<Member> members);

  bool empty() const;
  std::size_t size() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  // The value under `key`, or null when the key is absent.
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void insert_or_assign(std::string key, Value value);
  // The value under `key`, inserted as null when absent.
  Value& operator[](std::string_view key);

  friend bool operator==(const ValueMap& a, const ValueMap& b);

 private:
  std::vector<Member> members_;
};

// A protocol record as a value: its fields in declared order. Fields that are
// omitted when empty are left out when the record is converted to a value.
struct ValueRecord {
  std::vector<Member> fields;

  friend bool operator==(const ValueRecord& a, const ValueRecord& b);
};

class Value;

// Records convert to values through an ADL-found `ToValue(const T&)`.
template <class T>
concept ConvertibleRecord = requires(const T& record) {
  { ToValue(record) } -> std::same_as<Value>;
};

class Value {
 public:
  // The kinds from kString on own storage that must be destroyed (see Reset).
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kDouble, kString, kList, kMap, kRecord };
  using List = std::vector<Value>;
  using Map = ValueMap;
  using Record = ValueRecord;

  Value() {}
  Value(std::nullptr_t) {}                         // NOLINT: implicit
  Value(bool b) : kind_(Kind::kBool), bool_(b) {}  // NOLINT: implicit
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i)
      : kind_(Kind::kInt), int_(static_cast<std::int64_t>(i)) {}         // NOLINT: implicit
  Value(double d) : kind_(Kind::kDouble), double_(d) {}                  // NOLINT: implicit
  Value(std::string s) : kind_(Kind::kString), string_(std::move(s)) {}  // NOLINT: implicit
  Value(std::string_view s) : kind_(Kind::kString), string_(s) {}        // NOLINT: implicit
  Value(const char* s) : kind_(Kind::kString), string_(s) {}             // NOLINT: implicit
  Value(List list) : kind_(Kind::kList), list_(std::move(list)) {}       // NOLINT: implicit
  Value(Map map);                                                        // NOLINT: implicit
  Value(Record record);                                                  // NOLINT: implicit
  // A record converts through its ToValue; a temporary record is moved from
  // where it has a ToValue overload that takes it by value.
  template <class T>
  requires ConvertibleRecord<std::remove_cvref_t<T>> Value(T&& record)
      : Value(ToValue(std::forward<T>(record))) {}  // NOLINT: implicit

  Value(const Value& other) { CopyFrom(other); }
  Value(Value&& other) noexcept { MoveFrom(std::move(other)); }
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      Reset();
      MoveFrom(std::move(copy));
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Reset();
      MoveFrom(std::move(other));
    }
    return *this;
  }
  ~Value() { Reset(); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_int() const { return kind_ == Kind::kInt; }
  bool is_double() const { return kind_ == Kind::kDouble; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_list() const { return kind_ == Kind::kList; }
  bool is_map() const { return kind_ == Kind::kMap; }
  bool is_record() const { return kind_ == Kind::kRecord; }

  // Typed access; the kind must match (check it first, or use the if_ forms).
  bool as_bool() const { return bool_; }
  std::int64_t as_int() const { return int_; }
  double as_double() const { return double_; }
  const std::string& as_string() const { return string_; }
  std::string& as_string() { return string_; }
  const List& as_list() const { return list_; }
  List& as_list() { return list_; }
  const Map& as_map() const { return map_; }
  Map& as_map() { return map_; }
  const Record& as_record() const { return record_; }

  // Checked access: null when the kind differs.
  const std::string* if_string() const { return is_string() ? &string_ : nullptr; }
  const List* if_list() const { return is_list() ? &list_ : nullptr; }
  const Map* if_map() const { return is_map() ? &map_ : nullptr; }

  // Map member access. A null value becomes an empty map first.
  Value& operator[](std::string_view key);
  // The member under `key` of a map, or null when this is no map or lacks it.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  void Reset() noexcept;
  void DestroyPayload() noexcept;
  void CopyFrom(const Value& other);
  void MoveFrom(Value&& other) noexcept;

  Kind kind_ = Kind::kNull;
  union {
    bool bool_;
    std::int64_t int_;
    double double_;
    std::string string_;
    List list_;
    Map map_;
    Record record_;
  };
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member& a, const Member& b) = default;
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
  MemberInit(std::string k, Value v)
      : key(std::move(k)), value(std::move(v)) {}  // NOLINT: implicit

  mutable std::string key;
  mutable Value value;
};

// What uses std::vector<Member> is defined from here on: a vector's members
// may only be used once its element type is complete.
inline bool ValueMap::empty() const { return members_.empty(); }
inline std::size_t ValueMap::size() const { return members_.size(); }
inline ValueMap::const_iterator ValueMap::begin() const { return members_.begin(); }
inline ValueMap::const_iterator ValueMap::end() const { return members_.end(); }
inline ValueMap::iterator ValueMap::begin() { return members_.begin(); }
inline ValueMap::iterator ValueMap::end() { return members_.end(); }

inline Value::Value(Map map) : kind_(Kind::kMap), map_(std::move(map)) {}
inline Value::Value(Record record) : kind_(Kind::kRecord), record_(std::move(record)) {}

inline bool operator==(const ValueMap& a, const ValueMap& b) { return a.members_ == b.members_; }

// Most values destroyed are scalars or husks left by a move: they are told
// apart inline, and only a string, list, map or record goes out of line.
inline void Value::Reset() noexcept {
  if (kind_ >= Kind::kString) DestroyPayload();
  kind_ = Kind::kNull;
}

inline void Value::MoveFrom(Value&& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::kNull:
      break;
    case Kind::kBool:
      bool_ = other.bool_;
      break;
    case Kind::kInt:
      int_ = other.int_;
      break;
    case Kind::kDouble:
      double_ = other.double_;
      break;
    case Kind::kString:
      new (&string_) std::string(std::move(other.string_));
      break;
    case Kind::kList:
      new (&list_) List(std::move(other.list_));
      break;
    case Kind::kMap:
      new (&map_) Map(std::move(other.map_));
      break;
    case Kind::kRecord:
      new (&record_) Record(std::move(other.record_));
      break;
  }
}

inline void Value::CopyFrom(const Value& other) {
  switch (other.kind_) {
    case Kind::kNull:
      break;
    case Kind::kBool:
      bool_ = other.bool_;
      break;
    case Kind::kInt:
      int_ = other.int_;
      break;
    case Kind::kDouble:
      double_ = other.double_;
      break;
    case Kind::kString:
      new (&string_) std::string(other.string_);
      break;
    case Kind::kList:
      new (&list_) List(other.list_);
      break;
    case Kind::kMap:
      new (&map_) Map(other.map_);
      break;
    case Kind::kRecord:
      new (&record_) Record(other.record_);
      break;
  }
  kind_ = other.kind_;
}

inline bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.bool_ == b.bool_;
    case Value::Kind::kInt:
      return a.int_ == b.int_;
    case Value::Kind::kDouble:
      return a.double_ == b.double_;
    case Value::Kind::kString:
      return a.string_ == b.string_;
    case Value::Kind::kList:
      return a.list_ == b.list_;
    case Value::Kind::kMap:
      return a.map_ == b.map_;
    case Value::Kind::kRecord:
      return a.record_ == b.record_;
  }
  return false;
}
inline bool operator==(const ValueRecord& a, const ValueRecord& b) { return a.fields == b.fields; }

}  // namespace mcp

#endif  // MCP_PROTOCOL_VALUE_H_
