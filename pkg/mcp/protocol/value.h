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
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace mcp {

class Value;
struct Member;

// String keys to values, kept sorted by the bytes of the key, each key once.
class ValueMap {
 public:
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  ValueMap() = default;
  // Later entries win over earlier ones with the same key, as in JSON objects.
  ValueMap(std::initializer_list<Member> members);
  // Takes members in any order; later duplicates win.
  static ValueMap FromUnsorted(std::vector<Member> members);

  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }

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
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kDouble, kString, kList, kMap, kRecord };
  using List = std::vector<Value>;
  using Map = ValueMap;
  using Record = ValueRecord;

  Value() = default;
  Value(std::nullptr_t) {}                                         // NOLINT: implicit
  Value(bool b) : data_(b) {}                                      // NOLINT: implicit
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : data_(static_cast<std::int64_t>(i)) {}              // NOLINT: implicit
  Value(double d) : data_(d) {}                                    // NOLINT: implicit
  Value(std::string s) : data_(std::move(s)) {}                    // NOLINT: implicit
  Value(std::string_view s) : data_(std::string(s)) {}             // NOLINT: implicit
  Value(const char* s) : data_(std::string(s)) {}                  // NOLINT: implicit
  Value(List list) : data_(std::move(list)) {}                     // NOLINT: implicit
  Value(Map map) : data_(std::move(map)) {}                        // NOLINT: implicit
  Value(Record record) : data_(std::move(record)) {}               // NOLINT: implicit
  template <ConvertibleRecord T>
  Value(const T& record) : Value(ToValue(record)) {}               // NOLINT: implicit

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_record() const { return kind() == Kind::kRecord; }

  // Typed access; the kind must match.
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const List& as_list() const { return std::get<List>(data_); }
  List& as_list() { return std::get<List>(data_); }
  const Map& as_map() const { return std::get<Map>(data_); }
  Map& as_map() { return std::get<Map>(data_); }
  const Record& as_record() const { return std::get<Record>(data_); }

  // Checked access: null when the kind differs.
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  const List* if_list() const { return std::get_if<List>(&data_); }
  const Map* if_map() const { return std::get_if<Map>(&data_); }

  // Map member access. A null value becomes an empty map first.
  Value& operator[](std::string_view key);
  // The member under `key` of a map, or null when this is no map or lacks it.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, List, Map, Record> data_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member& a, const Member& b) = default;
};

inline bool operator==(const ValueMap& a, const ValueMap& b) { return a.members_ == b.members_; }
inline bool operator==(const ValueRecord& a, const ValueRecord& b) { return a.fields == b.fields; }

}  // namespace mcp

#endif  // MCP_PROTOCOL_VALUE_H_
