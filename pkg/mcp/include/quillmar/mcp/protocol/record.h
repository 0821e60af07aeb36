// Builds the value of a protocol record: fields in declared order, with the
// omit-when-empty rules applied as each field is added.
//
// A record type lists its fields once, in the order they are written, with a
// `FieldsOf` overload beside it, found by argument-dependent lookup:
//
//   struct Note { std::string Title; std::string Text; };
//   constexpr auto FieldsOf(std::type_identity<Note>) {
//     return std::tuple{Field("title", &Note::Title), FieldUnlessEmpty("text", &Note::Text)};
//   }
//
// `ToValue` then converts the record and, for a request record, `JsonFields`
// gives what the JSON reader fills in it.
#ifndef QUILLMAR_MCP_PROTOCOL_RECORD_H_
#define QUILLMAR_MCP_PROTOCOL_RECORD_H_

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp {

class RecordBuilder {
 public:
  // Room for the fields of most records, so that adding them allocates once.
  RecordBuilder() { record_.fields.reserve(4); }

  // A field that is always written.
  RecordBuilder& Add(std::string_view key, Value value) {
    record_.fields.push_back(Member{key, std::move(value)});
    return *this;
  }

  // A dynamic-value field that is left out only when null: an empty map, an
  // empty string or 0 held by a dynamic value is still written.
  RecordBuilder& AddUnlessNull(std::string_view key, Value value) {
    if (!value.is_null()) Add(key, std::move(value));
    return *this;
  }

  // A typed field that is left out when empty: "", false, +0, or an absent or
  // empty list or map.
  RecordBuilder& AddUnlessEmpty(std::string_view key, Value value) {
    if (!IsEmpty(value)) Add(key, std::move(value));
    return *this;
  }

  Value Build() { return Value(std::move(record_)); }

 private:
  static bool IsEmpty(const Value& value);

  Value::Record record_;
};

// One listed field of record R: its JSON key, its member, whether it is left
// out when empty (as RecordBuilder::AddUnlessEmpty leaves it out), and, for a
// member whose JSON form is not the member itself, how it is written.
template <class R, class M>
struct RecordField {
  StaticText key;
  M R::*member;
  bool unless_empty;
  Value (*encode)(const M&);
};

// A field that is always written.
template <class R, class M>
constexpr RecordField<R, M> Field(StaticText key, M R::*member) {
  return {key, member, false, nullptr};
}

// A field left out when empty; `encode`, when given, makes its JSON form.
template <class R, class M>
constexpr RecordField<R, M> FieldUnlessEmpty(StaticText key, M R::*member,
                                             Value (*encode)(const M&) = nullptr) {
  return {key, member, true, encode};
}

template <class R>
concept ListedRecord = requires {
  FieldsOf(std::type_identity<R>{});
};

namespace detail {

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

Value StringMapValue(const std::map<std::string, std::string>& strings);

}  // namespace detail

// A listed record as a value, its fields in listed order. The members of a
// temporary record are moved from.
template <class R>
requires ListedRecord<std::remove_cvref_t<R>> Value ToValue(R&& record);

namespace detail {

// A member as the value it is written as: a list of records as the list of
// their values, a map of strings as a map, anything else as its own value.
template <class M>
Value MemberValue(M&& member) {
  using Plain = std::remove_cvref_t<M>;
  if constexpr (kIsVector<Plain>) {
    Value::List list;
    list.reserve(member.size());
    for (const auto& record : member) list.push_back(ToValue(record));
    return list;
  } else if constexpr (std::is_same_v<Plain, std::map<std::string, std::string>>) {
    return StringMapValue(member);
  } else {
    return Value(std::forward<M>(member));
  }
}

// Inlined so that each field's key, member and rule are constants where it
// is added.
template <class R, class M, class Record>
[[gnu::always_inline]] inline void AddField(RecordBuilder& builder, const RecordField<R, M>& field,
                                            Record&& record) {
  Value value = field.encode != nullptr ? field.encode(record.*field.member)
                                        : MemberValue(std::forward<Record>(record).*field.member);
  if (field.unless_empty) {
    builder.AddUnlessEmpty(field.key.view(), std::move(value));
  } else {
    builder.Add(field.key.view(), std::move(value));
  }
}

inline JsonField ReadField(std::string_view key, std::string* target) {
  return JsonField::String(key, target);
}

inline JsonField ReadField(std::string_view key, Value* target) {
  return JsonField::Object(key, target);
}

}  // namespace detail

template <class R>
requires ListedRecord<std::remove_cvref_t<R>> Value ToValue(R&& record) {
  static constexpr auto kFields = FieldsOf(std::type_identity<std::remove_cvref_t<R>>{});
  RecordBuilder builder;
  // Each field forwards the record for its own member alone.
  std::apply(
      [&](const auto&... field) {
        (detail::AddField(builder, field, std::forward<R>(record)), ...);
      },
      kFields);
  return builder.Build();
}

// The fields the JSON reader fills in a request record: its strings read as
// JSON strings, its values as JSON objects.
template <ListedRecord R>
auto JsonFields(R& record) {
  static constexpr auto kFields = FieldsOf(std::type_identity<R>{});
  return std::apply(
      [&](const auto&... field) {
        return std::array{detail::ReadField(field.key.view(), &(record.*field.member))...};
      },
      kFields);
}

}  // namespace mcp

#endif  // QUILLMAR_MCP_PROTOCOL_RECORD_H_
