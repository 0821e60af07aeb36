// Validating an instance against a compiled schema. Each check returns
// whether the instance passed; a failing check writes its message only when
// the validation is reporting (not inside anyOf, oneOf, not, if, contains or
// propertyNames, whose branches may fail without the instance failing).
#include "quillmar/mcp/protocol/json_schema.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/json_schema_tree.h"
#include "protocol/json_schema_uri.h"
#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

using detail::kNoSchema;
using detail::SchemaIndex;
using detail::SchemaNode;

// How many subschemas may apply within one another: each level of the
// instance takes a few (a property's schema, a $ref, an allOf), and a $ref
// cycle that never descends into the instance ends here. Each takes a frame
// of about 300 bytes, so validating needs about 160 KB of stack at most.
constexpr std::size_t kMaxApplicationDepth = 4 * kMaxSchemaDepth;

bool IsNumber(const Value& value) { return value.is_int() || value.is_double(); }

// An integer with more than 53 significant bits is rounded to the nearest double, so callers that
// need exact integers must compare them as integers.
double NumberOf(const Value& value) {
  return value.is_int() ? static_cast<double>(value.as_int()) : value.as_double();
}

// 3.0 counts as an integer and 3.5 does not. The finiteness test is needed because the floor of
// infinity equals infinity.
bool IsIntegral(const Value& value) {
  return value.is_int() || (value.is_double() && std::isfinite(value.as_double()) &&
                            std::floor(value.as_double()) == value.as_double());
}

// The members of an object: a map's, in key order, or a record's fields.
struct ObjectView {
  // The span does not own the members, so a view must not outlive the value it was made from.
  std::span<const Member> members;
  bool sorted;

  const Value* Find(std::string_view key) const {
    // Binary search holds only for a map's key order. It yields the first key not less than the
    // wanted one, which still has to be compared for equality.
    if (sorted) {
      const auto at = std::lower_bound(
          members.begin(), members.end(), key,
          [](const Member& member, std::string_view wanted) { return member.key.view() < wanted; });
      return at != members.end() && at->key.view() == key ? &at->value : nullptr;
    }
    for (const Member& member : members) {
      if (member.key.view() == key) return &member.value;
    }
    return nullptr;
  }
};

// An encoded value gives nullopt even if its text holds an object; CheckNode decodes it before
// asking.
std::optional<ObjectView> AsObject(const Value& value) {
  if (value.is_map()) return ObjectView{{value.as_map().begin(), value.as_map().end()}, true};
  if (value.is_record()) return ObjectView{value.as_record().fields, false};
  return std::nullopt;
}

// An integral number carries both the integer and the number bit, so 3 and 3.0 each satisfy either
// type, while 3.5 satisfies only number. An encoded value gets no bit and would fail any type
// test, which is why CheckNode reads its text first.
std::uint8_t TypeBits(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return detail::kNullBit;
    case Value::Kind::kBool:
      return detail::kBooleanBit;
    case Value::Kind::kInt:
      return detail::kIntegerBit | detail::kNumberBit;
    case Value::Kind::kDouble:
      return IsIntegral(value) ? detail::kIntegerBit | detail::kNumberBit : detail::kNumberBit;
    case Value::Kind::kString:
      return detail::kStringBit;
    case Value::Kind::kList:
      return detail::kArrayBit;
    case Value::Kind::kMap:
    case Value::Kind::kRecord:
      return detail::kObjectBit;
    case Value::Kind::kEncoded:
      break;
  }
  return 0;
}

// JSON equality: numbers by value whatever their kind, objects whatever the
// order of their members. Both sides nest at most kMaxSchemaDepth levels
// (checked before), so the recursion is bounded.
bool JsonEqual(const Value& a, const Value& b) {
  // Numbers come before the comparison of kinds because 1 and 1.0 differ in kind yet are equal.
  // Two integers are compared as integers, since as doubles 9007199254740992 and 9007199254740993
  // would look the same.
  if (IsNumber(a) && IsNumber(b)) {
    if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
    return NumberOf(a) == NumberOf(b);
  }
  const std::optional<ObjectView> a_object = AsObject(a);
  const std::optional<ObjectView> b_object = AsObject(b);
  if (a_object && b_object) {
    // With keys distinct within an object, equal sizes and a match in `b` for each member of `a`
    // leave `b` no member of its own.
    if (a_object->members.size() != b_object->members.size()) return false;
    return std::all_of(a_object->members.begin(), a_object->members.end(), [&](const Member& m) {
      const Value* other = b_object->Find(m.key.view());
      return other != nullptr && JsonEqual(m.value, *other);
    });
  }
  // Maps and records have been dealt with above, so differing kinds now mean differing values.
  if (a.kind() != b.kind()) return false;
  if (a.is_list()) {
    // The form of std::equal that takes both ends also refuses lists of different lengths.
    return std::equal(a.as_list().begin(), a.as_list().end(), b.as_list().begin(),
                      b.as_list().end(), JsonEqual);
  }
  return a == b;
}

// A hash that equal values (by JsonEqual) share.
std::size_t JsonHash(const Value& value) {
  constexpr std::size_t kMix = 0x9E3779B97F4A7C15ULL;
  if (IsNumber(value)) {
    // Integers are hashed as doubles so that 1 and 1.0 share a hash, and -0.0 is replaced by 0.0
    // because the two compare equal. Large integers that round to the same double collide, which
    // JsonEqual then sorts out.
    const double number = NumberOf(value);
    return std::hash<double>{}(number == 0 ? 0.0 : number);
  }
  // Seeding with the type bits rather than the kind gives a map and a record the same start, as
  // JsonEqual may find them equal.
  std::size_t hash = static_cast<std::size_t>(TypeBits(value)) * kMix;
  if (value.is_string()) return hash ^ std::hash<std::string_view>{}(value.as_string());
  if (value.is_bool()) return hash ^ static_cast<std::size_t>(value.as_bool());
  if (value.is_list()) {
    // Multiplying after each item makes the order count, so [1, 2] and [2, 1] normally hash apart.
    for (const Value& item : value.as_list()) hash = (hash ^ JsonHash(item)) * kMix;
  } else if (const std::optional<ObjectView> object = AsObject(value)) {
    // Order-independent, as records keep their fields unsorted.
    for (const Member& member : object->members) {
      hash += std::hash<std::string_view>{}(member.key.view()) ^ JsonHash(member.value) * kMix;
    }
  }
  return hash;
}

// The first pair of equal items, if any, found through their hashes.
std::optional<std::pair<std::size_t, std::size_t>> FirstDuplicate(const Value::List& items) {
  // Pairs of hash and index: sorting brings equal hashes together, in index order among
  // themselves, so JsonEqual runs only within a group of equal hashes instead of on every pair of
  // items.
  std::vector<std::pair<std::size_t, std::size_t>> hashed;
  hashed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) hashed.emplace_back(JsonHash(items[i]), i);
  std::sort(hashed.begin(), hashed.end());
  // Groups are visited in hash order. When a list holds several duplicates, as in ["a", "b", "b",
  // "a"], the pair returned may be 1 and 2 or 0 and 3.
  for (std::size_t first = 0; first < hashed.size(); ++first) {
    for (std::size_t next = first + 1;
         next < hashed.size() && hashed[next].first == hashed[first].first; ++next) {
      if (JsonEqual(items[hashed[first].second], items[hashed[next].second])) {
        // minmax returns references into `hashed`; the return value copies the numbers before that
        // vector is destroyed.
        return std::minmax(hashed[first].second, hashed[next].second);
      }
    }
  }
  return std::nullopt;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one for each character: "é"
// is 0xC3 0xA9 and counts as 1. Length bounds are therefore in code points, not bytes.
std::size_t CodePoints(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// A zero divisor makes fmod return NaN and leaves the quotient infinite or NaN, so the answer is
// false.
bool IsMultipleOf(double number, double divisor) {
  if (std::fmod(number, divisor) == 0) return true;
  // Decimal fractions are inexact in binary: 0.0075 / 0.0001 is
  // 74.99999999999999. A quotient this close to an integer counts as one.
  const double quotient = number / divisor;
  // The tolerance applies to the quotient, not to the number: 0.0075 by 0.0001 is off by about
  // 1e-14 and passes, while 0.00755 by 0.0001 gives about 75.5 and fails.
  return std::isfinite(quotient) && std::fabs(quotient - std::round(quotient)) < 1e-9;
}

// A matcher that gives up (a standard library without a polynomial one may,
// on a long text) counts as no match: the instance is refused, never let
// through unchecked, and the exception stays inside.
bool Matches(const detail::Pattern& pattern, std::string_view text) {
  try {
    // regex_match succeeds only if the whole text matches, so any freedom to match in the middle
    // of the text has to be part of the compiled expression.
    return std::regex_match(text.begin(), text.end(), pattern.search);
  } catch (const std::regex_error&) {
    return false;
  }
}

// Names come out in the order of the table, not of the schema: string and null give "null or
// string". CheckNode asks only when at least one bit is set.
std::string TypeNames(std::uint8_t types) {
  static constexpr std::pair<std::uint8_t, std::string_view> kNames[] = {
      {detail::kNullBit, "null"},       {detail::kBooleanBit, "boolean"},
      {detail::kIntegerBit, "integer"}, {detail::kNumberBit, "number"},
      {detail::kStringBit, "string"},   {detail::kArrayBit, "array"},
      {detail::kObjectBit, "object"},
  };
  std::string names;
  for (const auto& [bit, name] : kNames) {
    if ((types & bit) == 0) continue;
    if (!names.empty()) names += " or ";
    names += name;
  }
  return names;
}

// A value that cannot be written gets a stock phrase, so the failure message is still produced.
std::string JsonText(const Value& value) {
  Result<std::string> text = WriteJson(value);
  return text.ok() ? std::move(*text) : std::string("the given value");
}

// Arguments of failure messages that are worth writing out only when the
// failure is reported.
struct TypeList {
  // Wrapping the bits in a type of their own lets overloading choose the names over the bare
  // number.
  std::uint8_t types;
};
// Holds a reference, so it should live only as long as the call to Fail it is made for.
struct AsJson {
  const Value& value;
};
// Fail calls Describe on each argument once it has decided to write the message. These two
// overloads turn their wrappers into text; the template below passes other arguments through by
// reference, without a copy.
std::string Describe(TypeList list) { return TypeNames(list.types); }
std::string Describe(const AsJson& json) { return JsonText(json.value); }
template <class T>
const T& Describe(const T& argument) {
  return argument;
}

constexpr std::string_view kNestedTooDeeply = "nests deeper than %d levels";

// One step from an instance into one of its parts, a member's key or an
// item's index, kept on the stack of the check that took it: the location is
// only written out for a failure.
struct PathStep {
  // Steps are linked from the innermost outwards; a step taken from the instance's root has no
  // parent.
  const PathStep* parent = nullptr;
  std::size_t depth = 0;  // steps from the instance's root, this one included
  std::string_view key = {};
  std::size_t index = 0;
  bool is_index = false;
};

// One run of a compiled schema over one instance. Check applies a schema node by its index,
// CheckNode tests the keywords, and the checks of items and members go through Descend back into
// Check. The recursion shares `depth_` and `tip_`, which each call must restore before it returns,
// and `failure_`, which keeps the first reported message.
class Validation {
 public:
  explicit Validation(const detail::CompiledSchema& tree) : tree_(tree) {}

  bool Check(SchemaIndex at, const Value& instance, bool report) {
    // Counts nested applications of schemas, not levels of the instance, so a $ref that leads back
    // to itself on the same value still ends. The refusing path has to undo the increment too, or
    // the checks that follow would start too deep.
    if (++depth_ > kMaxApplicationDepth) {
      --depth_;
      return Fail(report, "the schema applies more than %d levels deep here", kMaxApplicationDepth);
    }
    const bool passed = CheckNode(tree_.nodes[at], instance, report);
    --depth_;
    return passed;
  }

  // Moves the message out, so it is meant to be called once, after Check has returned.
  std::optional<std::string> TakeFailure() { return std::move(failure_); }

 private:
  bool CheckNode(const SchemaNode& node, const Value& instance, bool report) {
    // A constant decides alone and the other keywords are not looked at: true passes whatever the
    // instance is, and false fails with the message.
    if (node.constant) return *node.constant || Fail(report, "is not allowed here");
    // Must come before the type test, since an encoded value has no type bits.
    if (instance.is_encoded()) return CheckEncoded(node, instance, report);
    // Zero means that the schema sets no type. Otherwise one shared bit is enough, so an integer
    // passes a schema that asks for number.
    if (node.types != 0 && (TypeBits(instance) & node.types) == 0) {
      return Fail(report, "must be of type %s", TypeList{node.types});
    }
    if (node.const_value && !JsonEqual(instance, *node.const_value)) {
      return Fail(report, "must be %s", AsJson{*node.const_value});
    }
    if (node.enum_values && !InEnum(*node.enum_values, instance)) {
      return Fail(report, "must be one of %s", AsJson{*node.enum_values});
    }
    // Keywords for one kind of value are skipped for the others: a string passes a schema whose
    // only keyword is minimum. The flags spare nodes without such keywords the call.
    if (node.number_checks && IsNumber(instance) && !CheckNumber(node, instance, report)) {
      return false;
    }
    if (node.string_checks && instance.is_string() && !CheckString(node, instance, report)) {
      return false;
    }
    if (node.array_checks && instance.is_list() && !CheckArray(node, instance.as_list(), report)) {
      return false;
    }
    if (node.object_checks) {
      if (const std::optional<ObjectView> object = AsObject(instance)) {
        if (!CheckObject(node, instance, *object, report)) return false;
      }
    }
    return !node.combinators || CheckCombinators(node, instance, report);
  }

  // An encoded value is judged by the value its text holds. Out of line, as
  // the uniqueness check below, so that the frame of every subschema's check
  // does not hold what these two rare checks need.
  [[gnu::noinline]] bool CheckEncoded(const SchemaNode& node, const Value& instance, bool report) {
    // The decoded value lives in this frame, and the keys in path steps below it point into it.
    // That holds because those steps end before this returns and a failure message is a string of
    // its own.
    const Result<Value> read = ReadJson(instance.as_encoded());
    if (!read) return Fail(report, "is not valid JSON");
    // Goes to CheckNode, not Check, as the same schema is still being applied and its depth is
    // already counted.
    return CheckNode(node, *read, report);
  }

  // Uses JsonEqual, so 1.0 is found in an enum that lists 1.
  static bool InEnum(const Value& values, const Value& instance) {
    return std::any_of(values.as_list().begin(), values.as_list().end(),
                       [&](const Value& allowed) { return JsonEqual(instance, allowed); });
  }

  bool CheckNumber(const SchemaNode& node, const Value& instance, bool report) {
    const double number = NumberOf(instance);
    // The comparison uses the bound's value, while the message shows its `text`. Equality passes
    // here and fails for the exclusive bounds below.
    if (node.minimum && number < node.minimum->value) {
      return Fail(report, "must be at least %s", node.minimum->text);
    }
    if (node.maximum && number > node.maximum->value) {
      return Fail(report, "must be at most %s", node.maximum->text);
    }
    if (node.exclusive_minimum && number <= node.exclusive_minimum->value) {
      return Fail(report, "must be greater than %s", node.exclusive_minimum->text);
    }
    if (node.exclusive_maximum && number >= node.exclusive_maximum->value) {
      return Fail(report, "must be less than %s", node.exclusive_maximum->text);
    }
    if (node.multiple_of && !IsMultipleOf(number, node.multiple_of->value)) {
      return Fail(report, "must be a multiple of %s", node.multiple_of->text);
    }
    return true;
  }

  bool CheckString(const SchemaNode& node, const Value& instance, bool report) {
    const std::string_view text = instance.as_string();
    // Counting code points walks the whole text, so it is done only when a bound is set.
    if ((node.min_length || node.max_length) &&
        !CheckCount(CodePoints(text), node.min_length, node.max_length, "characters", report)) {
      return false;
    }
    if (node.pattern && !Matches(*node.pattern, text)) {
      return Fail(report, "must match the pattern \"%s\"", node.pattern->source);
    }
    return true;
  }

  bool CheckArray(const SchemaNode& node, const Value::List& items, bool report) {
    if (!CheckCount(items.size(), node.min_items, node.max_items, "items", report)) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // With two prefix schemas, items 0 and 1 use those and items from 2 on use `items`. Where
      // that is kNoSchema the remaining items are unconstrained.
      const SchemaIndex schema = i < node.prefix_items.size() ? node.prefix_items[i] : node.items;
      if (schema != kNoSchema && !CheckItem(schema, items, i, report)) return false;
    }
    if (node.contains != kNoSchema && !CheckContains(node, items, report)) return false;
    // Uniqueness comes last, after the cheaper count and only once the items themselves have
    // passed.
    if (node.unique_items) return CheckUnique(items, report);
    return true;
  }

  bool CheckItem(SchemaIndex schema, const Value::List& items, std::size_t i, bool report) {
    // Only the index is filled in here; Descend sets the parent and the depth.
    return Descend(schema, items[i], {.index = i, .is_index = true}, report);
  }

  bool CheckContains(const SchemaNode& node, const Value::List& items, bool report) {
    std::size_t matching = 0;
    for (const Value& item : items) {
      // Items are tried without reporting, so one that does not match leaves no message. The loop
      // goes on after a match because the upper bound needs the full count.
      if (Check(node.contains, item, false)) ++matching;
    }
    return CheckCount(matching, node.min_contains, node.max_contains, "items that match contains",
                      report);
  }

  [[gnu::noinline]] bool CheckUnique(const Value::List& items, bool report) {
    // JsonHash and JsonEqual recurse into the items with no limit of their own, so the nesting has
    // to be checked before FirstDuplicate runs.
    if (NestsDeeperThan(items)) return Fail(report, kNestedTooDeeply, kMaxSchemaDepth);
    if (const auto duplicate = FirstDuplicate(items)) {
      return Fail(report, "must have unique items (items %d and %d are equal)", duplicate->first,
                  duplicate->second);
    }
    return true;
  }

  bool CheckObject(const SchemaNode& node, const Value& instance, const ObjectView& object,
                   bool report) {
    if (!CheckCount(object.members.size(), node.min_properties, node.max_properties, "properties",
                    report)) {
      return false;
    }
    // Each name is looked up in the object rather than in the schema's properties, so a property
    // may be required without having a schema. A member whose value is null still counts as
    // present.
    for (const std::string& name : node.required) {
      if (object.Find(name) == nullptr) {
        return Fail(report, "must have the property \"%s\"", name);
      }
    }
    // The rule applies only when the property that triggers it is there: with "card" requiring
    // "address", an object without "card" passes.
    for (const detail::RequiredWhenPresent& dependency : node.dependent_required) {
      if (object.Find(dependency.name) == nullptr) continue;
      for (const std::string& name : dependency.required) {
        if (object.Find(name) == nullptr) {
          return Fail(report, "must have the property \"%s\" when it has \"%s\"", name,
                      dependency.name);
        }
      }
    }
    for (const detail::NamedSchema& dependent : node.dependent_schemas) {
      // The dependent schema judges the whole object, not the property that triggers it, so it
      // gets `instance` and no path step is added.
      if (object.Find(dependent.name) != nullptr && !Check(dependent.schema, instance, report)) {
        return false;
      }
    }
    return CheckMembers(node, object, report);
  }

  bool CheckMembers(const SchemaNode& node, const ObjectView& object, bool report) {
    for (const Member& member : object.members) {
      const std::string_view key = member.key.view();
      // The name is checked as a string value of its own and in silence; the one message that
      // follows is placed at the object, since a name has no location.
      if (node.property_names != kNoSchema && !Check(node.property_names, Value(key), false)) {
        return Fail(report, "has a property name that propertyNames rejects: \"%s\"", key);
      }
      bool matched = false;
      // Needs `properties` sorted by name; in another order the search could miss a property and
      // hand its member to additional_properties.
      const auto named =
          std::lower_bound(node.properties.begin(), node.properties.end(), key,
                           [](const detail::NamedSchema& property, std::string_view wanted) {
                             return property.name < wanted;
                           });
      if (named != node.properties.end() && named->name == key) {
        matched = true;
        if (!CheckMember(named->schema, member, report)) return false;
      }
      // A member must satisfy its named schema and also each pattern that matches its key, so the
      // loop does not stop at the first match.
      for (const detail::PatternSchema& pattern : node.pattern_properties) {
        if (!Matches(pattern.pattern, key)) continue;
        matched = true;
        if (!CheckMember(pattern.schema, member, report)) return false;
      }
      // Applies only to what neither a name nor a pattern has claimed. With a property "a" and a
      // pattern "^x", the keys "a" and "x1" skip this and "b" is checked here.
      if (!matched && node.additional_properties != kNoSchema &&
          !CheckMember(node.additional_properties, member, report)) {
        return false;
      }
    }
    return true;
  }

  bool CheckMember(SchemaIndex schema, const Member& member, bool report) {
    return Descend(schema, member.value, {.key = member.key.view()}, report);
  }

  bool CheckCombinators(const SchemaNode& node, const Value& instance, bool report) {
    // The parts of a node are joined by "and": a $ref does not replace the keywords beside it, and
    // the first part to fail ends the check.
    if (node.ref != kNoSchema && !Check(node.ref, instance, report)) return false;
    for (const SchemaIndex schema : node.all_of) {
      if (!Check(schema, instance, report)) return false;
    }
    // Branches run without reporting, as one may fail while another matches; none_of stops at the
    // first match. An empty list means the keyword sets no rule.
    if (!node.any_of.empty() &&
        std::none_of(node.any_of.begin(), node.any_of.end(),
                     [&](SchemaIndex schema) { return Check(schema, instance, false); })) {
      return Fail(report, "must match at least one schema of anyOf");
    }
    if (!node.one_of.empty()) {
      // Every branch is tried, even after two have matched, because the message gives the exact
      // count.
      const auto matching =
          std::count_if(node.one_of.begin(), node.one_of.end(),
                        [&](SchemaIndex schema) { return Check(schema, instance, false); });
      if (matching != 1) {
        return Fail(report, "must match exactly one schema of oneOf, not %d", matching);
      }
    }
    if (node.not_schema != kNoSchema && Check(node.not_schema, instance, false)) {
      return Fail(report, "must not match the schema of not");
    }
    if (node.if_schema != kNoSchema) {
      // The outcome of `if` only picks a branch and never fails the instance itself; a missing
      // branch passes.
      const SchemaIndex branch =
          Check(node.if_schema, instance, false) ? node.then_schema : node.else_schema;
      if (branch != kNoSchema) return Check(branch, instance, report);
    }
    return true;
  }

  // Applies `schema` to a part of the instance, one `step` deeper.
  bool Descend(SchemaIndex schema, const Value& part, PathStep step, bool report) {
    // `step` is a parameter, so it lives in this frame for the whole nested Check, and `tip_` may
    // point to it until then.
    step.parent = tip_;
    step.depth = Depth() + 1;
    // Refused before `tip_` moves, so the message names the containing value, not the part that is
    // one level too deep. A depth of exactly kMaxSchemaDepth is still accepted.
    if (step.depth > kMaxSchemaDepth) return Fail(report, kNestedTooDeeply, kMaxSchemaDepth);
    tip_ = &step;
    const bool passed = Check(schema, part, report);
    // Must be restored on success and failure alike; otherwise `tip_` would point into a frame
    // that has ended.
    tip_ = step.parent;
    return passed;
  }

  std::size_t Depth() const { return tip_ == nullptr ? 0 : tip_->depth; }

  bool NestsDeeperThan(const Value::List& items) const {
    // The levels still free below the current value. The min keeps the unsigned subtraction from
    // wrapping around: at the limit the room is 0, at the root it is kMaxSchemaDepth.
    const std::size_t room = kMaxSchemaDepth - std::min(Depth(), kMaxSchemaDepth);
    return std::any_of(items.begin(), items.end(),
                       [&](const Value& item) { return detail::NestsDeeperThan(item, room); });
  }

  // A count within the bounds that minLength and maxLength, minItems and
  // maxItems, minProperties and maxProperties, minContains and maxContains
  // set.
  bool CheckCount(std::size_t count, std::optional<std::size_t> least,
                  std::optional<std::size_t> most, std::string_view what, bool report) {
    // An unset bound sets no limit, and both bounds are inclusive: three items pass a least of 3
    // and a most of 3.
    if (least && count < *least) {
      return Fail(report, "must have at least %d %s", *least, what);
    }
    if (most && count > *most) return Fail(report, "must have at most %d %s", *most, what);
    return true;
  }

  // Records the first failure when reporting; only then is its message
  // written.
  template <class... Args>
  [[gnu::noinline]] bool Fail(bool report, std::string_view format, const Args&... args) {
    // Describe is called only inside this branch, so a silent check writes out no JSON or type
    // names. Location is joined on after formatting, so a percent sign in a key is not taken for a
    // placeholder. The result is false in all cases, which lets callers return it directly.
    if (report && !failure_) failure_ = Location() + Format(format, Describe(args)...);
    return false;
  }

  std::string Location() const {
    if (tip_ == nullptr) return {};
    // The links run from the innermost step outwards, so the steps are collected and then read in
    // reverse. A failure at "x" in {"a": [1, "x"]} gives "/a/1: ", and one at the root has no
    // prefix.
    std::vector<const PathStep*> steps;
    for (const PathStep* step = tip_; step != nullptr; step = step->parent) steps.push_back(step);
    std::string pointer;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
      pointer += '/';
      if ((*step)->is_index) {
        pointer += std::to_string((*step)->index);
      } else {
        // Keys may hold "/" or "~", which JSON Pointer writes as ~1 and ~0 within a token, so they
        // are not appended as they are.
        AppendPointerToken((*step)->key, pointer);
      }
    }
    return pointer + ": ";
  }

  // A reference, so the compiled tree must outlive the validation.
  const detail::CompiledSchema& tree_;
  // The innermost step, in the frame of a running Descend, or null at the instance's root.
  const PathStep* tip_ = nullptr;
  // Schema applications now running; it can exceed the depth of `tip_`, as a $ref or allOf adds
  // here without entering a part of the instance.
  std::size_t depth_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace

Result<JsonSchema> JsonSchema::Compile(const Value& schema) {
  Result<detail::CompiledSchema> compiled = detail::CompileSchemaTree(schema);
  if (!compiled) return compiled.failure();
  // The tree is shared and const, so copies of a JsonSchema can use the same one without changing
  // it for each other.
  return JsonSchema(std::make_shared<const detail::CompiledSchema>(std::move(*compiled)));
}

std::optional<std::string> JsonSchema::Validate(const Value& instance) const {
  // Each call has its own Validation, so no depth, path or message carries over from one instance
  // to the next.
  Validation validation(*compiled_);
  // Node 0 is the root of the schema. Reporting is on from here, so a false result comes with a
  // recorded message to return.
  if (validation.Check(0, instance, true)) return std::nullopt;
  return validation.TakeFailure();
}

}  // namespace mcp
