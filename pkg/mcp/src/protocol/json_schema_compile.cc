// Compiling a schema document in two passes. The first walks every subschema
// and records its base URI (from the $id around it) and the names $ref may
// use for it ($id, $anchor); the second compiles the root and then every
// subschema a compiled node refers to, from a work list, so that neither pass
// recurses deeper than the document nests and $ref cycles end.
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "protocol/json_schema_tree.h"
#include "protocol/json_schema_uri.h"
#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/json_schema.h"

namespace mcp::detail {
namespace {

// The value of one of these keywords is itself a schema. The three tables steer only the indexing
// pass, which finds $id and $anchor solely in subschemas it reaches through them. A keyword that
// holds schemas but is in no table leaves the names inside it unknown to $ref.
constexpr std::string_view kOneSchemaKeywords[] = {
    "additionalProperties",
    "items",
    "contains",
    "not",
    "if",
    "then",
    "else",
    "propertyNames",
    "unevaluatedItems",
    "unevaluatedProperties",
};
// The value is an object whose members are schemas. "$defs" and "definitions" stand here but have
// no entry in Compilers(), so a definition is indexed yet becomes a node only when some $ref leads
// to it.
constexpr std::string_view kSchemaMapKeywords[] = {"properties", "patternProperties", "$defs",
                                                   "definitions", "dependentSchemas"};
constexpr std::string_view kSchemaListKeywords[] = {"allOf", "anyOf", "oneOf", "prefixItems"};
// The JSON pointer of `token` within `location`.
std::string Below(std::string_view location, std::string_view token) {
  // Escaping the token keeps a "/" in a name from reading as a step: "a/b" below "/properties"
  // gives "/properties/a~1b".
  std::string pointer(location);
  pointer += '/';
  AppendPointerToken(token, pointer);
  return pointer;
}

// Undoes the "~0" and "~1" escapes of a JSON pointer token in one pass, so that a "~" just
// produced is not read again: "~01" becomes "~1", not "/". A "~" followed by anything else stays
// as it is.
std::string UnescapeToken(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

// Where a subschema sits: the base URI its references resolve against and
// its JSON pointer in the document, for messages.
struct SchemaPlace {
  // Carries no fragment once a $id has set it; empty while no $id applies.
  std::string base;
  // Empty for the document's root, which Where() then prints as "#".
  std::string location;
};

// The first pass. It keys places by the address of the Value and hands out pointers into the
// document, so the document must stay where it is, unchanged, for as long as the indexer is used.
// Index() must have finished before the lookups are of use, since a $ref may name a subschema that
// comes later in the document.
class SchemaIndexer {
 public:
  // Records one schema and then, through IndexSubschemas, the schemas inside it. `place` comes in
  // with the base of the surrounding schema and is changed here if this one has its own $id. The
  // root counts as depth 1.
  Result<void> Index(const Value& schema, SchemaPlace place, std::size_t depth) {
    // Checked before anything else, because Index, IndexSubschemas and IndexEach call one another
    // and this limit is what bounds their recursion.
    if (depth > kMaxSchemaDepth) {
      return Failure(
          Format("the schema nests deeper than %d levels at %s", kMaxSchemaDepth, Where(place)));
    }
    if (!schema.is_map()) {
      // Booleans are valid schemas and need a place too. Other values are let through here and
      // refused by CompileNode, which can then report this place.
      places_.try_emplace(&schema, std::move(place));
      return {};
    }
    if (const Value* id = schema.find("$id"); id != nullptr && id->is_string()) {
      place.base = std::string(WithoutFragment(ResolveUri(place.base, id->as_string())));
      // try_emplace keeps the first schema entered under a URI. As a schema is entered before its
      // subschemas, an outer one wins over an inner one with the same $id.
      resources_.try_emplace(place.base, &schema);
    }
    if (const Value* anchor = schema.find("$anchor"); anchor != nullptr && anchor->is_string()) {
      anchors_.try_emplace(Format("%s#%s", place.base, anchor->as_string()), &schema);
    }
    if (Result<void> inner = IndexSubschemas(schema, place, depth); !inner) return inner;
    // Comes after the subschemas because the move empties `place`, which they still read.
    places_.try_emplace(&schema, std::move(place));
    return {};
  }

  // Null for a value that indexing did not reach, such as one inside "const".
  const SchemaPlace* PlaceOf(const Value& schema) const {
    const auto found = places_.find(&schema);
    return found == places_.end() ? nullptr : &found->second;
  }
  const Value* Resource(const std::string& uri) const { return Lookup(resources_, uri); }
  const Value* Anchor(const std::string& uri) const { return Lookup(anchors_, uri); }

  static std::string Where(const SchemaPlace& place) { return Format("#%s", place.location); }

 private:
  // Goes by keyword, not by the look of a value, so an object with a "$id" inside "enum" or
  // "const" stays plain data. A keyword of the wrong shape is passed over: for "properties": 3 it
  // is SchemaMap that reports the failure in the second pass.
  Result<void> IndexSubschemas(const Value& schema, const SchemaPlace& place, std::size_t depth) {
    for (const Member& member : schema.as_map()) {
      const std::string_view keyword = member.key.view();
      const SchemaPlace at{place.base, Below(place.location, keyword)};
      Result<void> indexed;
      if (Contains(kOneSchemaKeywords, keyword)) {
        indexed = Index(member.value, at, depth + 1);
      } else if (Contains(kSchemaMapKeywords, keyword) && member.value.is_map()) {
        // `depth` goes on unchanged because the map or list around the schemas is no schema;
        // IndexEach adds the one level for its members. A schema in "properties" of the root is
        // thus at depth 2, like one in "not".
        indexed = IndexEach(member.value.as_map(), at, depth);
      } else if (Contains(kSchemaListKeywords, keyword) && member.value.is_list()) {
        indexed = IndexEach(member.value.as_list(), at, depth);
      }
      if (!indexed) return indexed;
    }
    return {};
  }

  Result<void> IndexEach(const Value::Map& schemas, const SchemaPlace& at, std::size_t depth) {
    for (const Member& member : schemas) {
      SchemaPlace place{at.base, Below(at.location, member.key.view())};
      if (Result<void> indexed = Index(member.value, std::move(place), depth + 1); !indexed) {
        return indexed;
      }
    }
    return {};
  }

  Result<void> IndexEach(const Value::List& schemas, const SchemaPlace& at, std::size_t depth) {
    for (std::size_t i = 0; i < schemas.size(); ++i) {
      SchemaPlace place{at.base, Below(at.location, std::to_string(i))};
      if (Result<void> indexed = Index(schemas[i], std::move(place), depth + 1); !indexed) {
        return indexed;
      }
    }
    return {};
  }

  template <std::size_t N>
  static bool Contains(const std::string_view (&names)[N], std::string_view name) {
    for (const std::string_view candidate : names) {
      if (candidate == name) return true;
    }
    return false;
  }

  static const Value* Lookup(const std::unordered_map<std::string, const Value*>& names,
                             const std::string& uri) {
    const auto found = names.find(uri);
    return found == names.end() ? nullptr : found->second;
  }

  std::unordered_map<const Value*, SchemaPlace> places_;
  std::unordered_map<std::string, const Value*> resources_;
  std::unordered_map<std::string, const Value*> anchors_;
};

Result<Pattern> CompilePattern(std::string_view source) {
  // libstdc++'s backtracking matcher recurses once per character matched and
  // may take exponential time; its polynomial one does neither, at the price
  // of back-references. Searching is a match of the pattern between two
  // runs of anything, so that the polynomial matcher runs once, not once
  // per starting position.
  auto syntax = std::regex::ECMAScript;
#if defined(__GLIBCXX__)
  syntax |= std::regex_constants::__polynomial;
#endif
  try {
    // Compiled by itself only to see whether it is valid. A source such as "a)(?:b" is not, but
    // the wrapping below would turn it into "(?:a)(?:b)" and hide the mistake.
    const std::regex alone(source.begin(), source.end(), syntax);
    // The group keeps an alternation together: without it "a|b" would split the whole expression
    // in two. "[\s\S]" is used since "." does not match line breaks in ECMAScript.
    const std::string anywhere = Format("[\\s\\S]*(?:%s)[\\s\\S]*", source);
    return Pattern{std::string(source), std::regex(anywhere, syntax | std::regex::nosubs)};
  } catch (const std::regex_error& error) {
    return Failure(Format("the pattern \"%s\" is not usable: %s", source, error.what()));
  }
}

// Goes by value, not by how the number is stored, so 3.0 passes and 3.5 does not. The finiteness
// test is needed because floor leaves an infinity equal to itself.
bool IsIntegral(const Value& value) {
  if (value.is_int()) return true;
  return value.is_double() && std::isfinite(value.as_double()) &&
         std::floor(value.as_double()) == value.as_double();
}

// The value must be an integer or a double; callers check that first.
double NumberOf(const Value& value) {
  return value.is_int() ? static_cast<double>(value.as_int()) : value.as_double();
}

// Which groups of checks a node has (see SchemaNode).
void MarkCheckGroups(SchemaNode& node) {
  node.number_checks = node.minimum || node.maximum || node.exclusive_minimum ||
                       node.exclusive_maximum || node.multiple_of;
  node.string_checks = node.min_length || node.max_length || node.pattern;
  // "minContains" and "maxContains" are left out since they only qualify "contains". In the same
  // way "then" and "else" do not count below without "if".
  node.array_checks = !node.prefix_items.empty() || node.items != kNoSchema ||
                      node.contains != kNoSchema || node.min_items || node.max_items ||
                      node.unique_items;
  node.object_checks = !node.properties.empty() || !node.pattern_properties.empty() ||
                       node.additional_properties != kNoSchema ||
                       node.property_names != kNoSchema || !node.required.empty() ||
                       !node.dependent_required.empty() || !node.dependent_schemas.empty() ||
                       node.min_properties || node.max_properties;
  node.combinators = node.ref != kNoSchema || !node.all_of.empty() || !node.any_of.empty() ||
                     !node.one_of.empty() || node.not_schema != kNoSchema ||
                     node.if_schema != kNoSchema;
}

// The second pass. NodeFor gives out indices and queues schemas, and Run works through the queue,
// compiling keywords with the member functions that Compilers() names. It keeps references to the
// indexer and the root, so both must outlive it.
class SchemaCompiler {
 public:
  SchemaCompiler(const SchemaIndexer& index, const Value& root) : index_(index), root_(root) {}

  // Meant to be called once, as it moves the nodes out at the end. The first failure ends it and
  // no partial result is returned.
  Result<CompiledSchema> Run() {
    // The first schema queued gets index 0, which makes the root node 0.
    NodeFor(root_, SchemaPlace{});
    // Goes by position and reads the size anew each round because CompileNode appends to pending_
    // through NodeFor. Entries are not removed, so node i is compiled from pending_[i].
    for (std::size_t next = 0; next < pending_.size(); ++next) {
      const Value& schema = *pending_[next].first;
      // A copy, not a reference: when pending_ grows it may move its elements, while keywords of
      // this node still read the place.
      const SchemaPlace place = pending_[next].second;
      SchemaNode node;
      if (Result<void> compiled = CompileNode(schema, place, node); !compiled) {
        return compiled.failure();
      }
      MarkCheckGroups(node);
      nodes_.push_back(std::move(node));
    }
    return CompiledSchema{std::move(nodes_)};
  }

 private:
  // One keyword being compiled into `node`.
  struct Keyword {
    std::string_view name;
    const Value& value;
    const SchemaPlace& place;
    SchemaNode& node;

    // For example: "minLength" at #/properties/a must be a non-negative integer. The location is
    // that of the schema which holds the keyword.
    Failure Fail(std::string_view why) const {
      return Failure(Format("\"%s\" at %s %s", name, SchemaIndexer::Where(place), why));
    }
    // The place of a subschema of this keyword, under `token` when given.
    SchemaPlace Inner(std::string_view token = {}) const {
      const std::string keyword = Below(place.location, name);
      return {place.base, token.empty() ? keyword : Below(keyword, token)};
    }
  };
  using KeywordCompiler = Result<void> (SchemaCompiler::*)(const Keyword&);

  // The index of the node for `schema`, queued for compiling when new. A
  // schema the indexer did not reach (one a pointer names inside some other
  // keyword) takes the place of the node that refers to it.
  SchemaIndex NodeFor(const Value& schema, const SchemaPlace& fallback) {
    const auto [found, added] =
        indices_.try_emplace(&schema, static_cast<SchemaIndex>(pending_.size()));
    if (added) {
      const SchemaPlace* place = index_.PlaceOf(schema);
      pending_.emplace_back(&schema, place != nullptr ? *place : fallback);
    }
    return found->second;
  }

  // Fills `node` from one schema without descending into subschemas; those are only queued.
  // Keywords next to a "$ref" are compiled as well.
  Result<void> CompileNode(const Value& schema, const SchemaPlace& place, SchemaNode& node) {
    if (schema.is_bool()) {
      node.constant = schema.as_bool();
      return {};
    }
    if (!schema.is_map()) {
      return Failure(
          Format("a schema must be an object or a boolean at %s", SchemaIndexer::Where(place)));
    }
    for (const Member& member : schema.as_map()) {
      const auto found = Compilers().find(member.key.view());
      if (found == Compilers().end()) continue;  // an annotation, or of no vocabulary
      const Keyword keyword{member.key.view(), member.value, place, node};
      if (Result<void> compiled = (this->*found->second)(keyword); !compiled) return compiled;
    }
    return {};
  }

  // Built on first use and shared by later calls. A keyword that shares a function with others
  // also needs an entry in that function's own table or name test, or its value is checked and
  // then stored wrongly or not at all.
  static const std::unordered_map<std::string_view, KeywordCompiler>& Compilers() {
    static const std::unordered_map<std::string_view, KeywordCompiler> compilers = {
        {"$ref", &SchemaCompiler::Ref},
        {"type", &SchemaCompiler::Type},
        {"enum", &SchemaCompiler::Enum},
        {"const", &SchemaCompiler::Const},
        {"minimum", &SchemaCompiler::Number},
        {"maximum", &SchemaCompiler::Number},
        {"exclusiveMinimum", &SchemaCompiler::Number},
        {"exclusiveMaximum", &SchemaCompiler::Number},
        {"multipleOf", &SchemaCompiler::Number},
        {"minLength", &SchemaCompiler::Count},
        {"maxLength", &SchemaCompiler::Count},
        {"minItems", &SchemaCompiler::Count},
        {"maxItems", &SchemaCompiler::Count},
        {"minContains", &SchemaCompiler::Count},
        {"maxContains", &SchemaCompiler::Count},
        {"minProperties", &SchemaCompiler::Count},
        {"maxProperties", &SchemaCompiler::Count},
        {"pattern", &SchemaCompiler::PatternKeyword},
        {"uniqueItems", &SchemaCompiler::UniqueItems},
        {"required", &SchemaCompiler::Required},
        {"dependentRequired", &SchemaCompiler::DependentRequired},
        {"patternProperties", &SchemaCompiler::PatternProperties},
        {"properties", &SchemaCompiler::SchemaMap},
        {"dependentSchemas", &SchemaCompiler::SchemaMap},
        {"prefixItems", &SchemaCompiler::SchemaList},
        {"allOf", &SchemaCompiler::SchemaList},
        {"anyOf", &SchemaCompiler::SchemaList},
        {"oneOf", &SchemaCompiler::SchemaList},
        {"items", &SchemaCompiler::OneSchema},
        {"contains", &SchemaCompiler::OneSchema},
        {"additionalProperties", &SchemaCompiler::OneSchema},
        {"propertyNames", &SchemaCompiler::OneSchema},
        {"not", &SchemaCompiler::OneSchema},
        {"if", &SchemaCompiler::OneSchema},
        {"then", &SchemaCompiler::OneSchema},
        {"else", &SchemaCompiler::OneSchema},
        {"unevaluatedProperties", &SchemaCompiler::Unsupported},
        {"unevaluatedItems", &SchemaCompiler::Unsupported},
        {"$dynamicRef", &SchemaCompiler::Unsupported},
        {"$recursiveRef", &SchemaCompiler::Unsupported},
    };
    return compilers;
  }

  // Keywords whose meaning needs what this validator leaves out: results
  // gathered across subschemas, or dynamic scopes. Ignoring them would accept
  // what the schema forbids.
  Result<void> Unsupported(const Keyword& at) { return at.Fail("is not supported"); }

  // The base already includes a $id in the same object as the $ref, because the indexer applies it
  // before recording the place.
  Result<void> Ref(const Keyword& at) {
    if (!at.value.is_string()) return at.Fail("must be a string");
    const std::string target = ResolveUri(at.place.base, at.value.as_string());
    const Value* schema = Dereference(target);
    if (schema == nullptr) {
      return at.Fail(Format("refers to \"%s\", which is nowhere in the schema", target));
    }
    at.node.ref = NodeFor(*schema, at.place);
    return {};
  }

  // The schema that an absolute reference names: a resource, a JSON pointer
  // within one, or an anchor.
  const Value* Dereference(const std::string& target) const {
    const std::size_t hash = target.find('#');
    const std::string resource = target.substr(0, hash);
    // Percent escapes are undone before the pointer's own, so "%7E1" first becomes "~1" and then,
    // in UnescapeToken, "/".
    const std::string fragment =
        hash == std::string::npos ? "" : PercentDecode(std::string_view(target).substr(hash + 1));
    const Value* root = index_.Resource(resource);
    // A document without a $id is entered under no URI, so an empty resource means its root.
    if (root == nullptr && resource.empty()) root = &root_;
    if (fragment.empty()) return root;
    if (fragment[0] != '/') return index_.Anchor(Format("%s#%s", resource, fragment));
    return root == nullptr ? nullptr : FollowPointer(*root, fragment);
  }

  // The pointer must be empty or start with "/", because each round drops one character before
  // reading a token. "/a/0" gives "a", then "0"; a lone "/" gives the empty token, which names a
  // member with an empty key. The walk stops at the first token that leads nowhere.
  static const Value* FollowPointer(const Value& root, std::string_view pointer) {
    const Value* at = &root;
    while (at != nullptr && !pointer.empty()) {
      pointer.remove_prefix(1);
      // find returns the largest size when there is no further "/", so the minimum is then the
      // rest of the pointer.
      const std::size_t end = std::min(pointer.find('/'), pointer.size());
      const std::string token = UnescapeToken(pointer.substr(0, end));
      pointer.remove_prefix(end);
      at = Step(*at, token);
    }
    return at;
  }

  // Any value can be stepped into, not just schemas; CompileNode decides later whether the target
  // is one.
  static const Value* Step(const Value& at, const std::string& token) {
    if (at.is_map()) return at.as_map().find(token);
    // Leading zeros are refused, so "0" and "10" are indices and "01" is not. At most nine digits
    // keeps the sum below from overflowing.
    const bool index_form =
        !token.empty() && token.size() <= 9 && (token == "0" || token[0] != '0');
    if (!at.is_list() || !index_form) return nullptr;
    std::size_t index = 0;
    for (const char c : token) {
      if (c < '0' || c > '9') return nullptr;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return index < at.as_list().size() ? &at.as_list()[index] : nullptr;
  }

  Result<void> Type(const Keyword& at) {
    if (at.value.is_string()) return AddType(at, at.value.as_string());
    if (!at.value.is_list()) return at.Fail("must be a string or a list of strings");
    for (const Value& type : at.value.as_list()) {
      if (!type.is_string()) return at.Fail("must be a string or a list of strings");
      if (Result<void> added = AddType(at, type.as_string()); !added) return added;
    }
    return {};
  }

  static Result<void> AddType(const Keyword& at, std::string_view name) {
    static constexpr std::pair<std::string_view, std::uint8_t> kTypes[] = {
        {"null", kNullBit},     {"boolean", kBooleanBit}, {"integer", kIntegerBit},
        {"number", kNumberBit}, {"string", kStringBit},   {"array", kArrayBit},
        {"object", kObjectBit},
    };
    for (const auto& [type, bit] : kTypes) {
      if (type == name) {
        // The names add up: ["string", "null"] gives 16 | 1 = 17.
        at.node.types |= bit;
        return {};
      }
    }
    return at.Fail(Format("names no JSON type: \"%s\"", name));
  }

  Result<void> Enum(const Keyword& at) {
    if (!at.value.is_list()) return at.Fail("must be a list");
    // The indexer does not enter this value, so its depth limit has not been applied here yet. The
    // list itself counts as one level.
    if (NestsDeeperThan(at.value, kMaxSchemaDepth)) return at.Fail("nests too deeply");
    at.node.enum_values = at.value;
    return {};
  }

  Result<void> Const(const Keyword& at) {
    if (NestsDeeperThan(at.value, kMaxSchemaDepth)) return at.Fail("nests too deeply");
    at.node.const_value = at.value;
    return {};
  }

  // Stores the bound twice over: as a double and as the JSON text of the schema's own number. If
  // the text cannot be written the bound still holds, with an empty text.
  Result<void> Number(const Keyword& at) {
    static constexpr std::pair<std::string_view, std::optional<NumberBound> SchemaNode::*>
        kBounds[] = {
            {"minimum", &SchemaNode::minimum},
            {"maximum", &SchemaNode::maximum},
            {"exclusiveMinimum", &SchemaNode::exclusive_minimum},
            {"exclusiveMaximum", &SchemaNode::exclusive_maximum},
            {"multipleOf", &SchemaNode::multiple_of},
        };
    if (!at.value.is_int() && !at.value.is_double()) return at.Fail("must be a number");
    const double number = NumberOf(at.value);
    if (!std::isfinite(number)) return at.Fail("must be finite");
    // Zero and negative steps are refused, so a stored multiple_of is above 0.
    if (at.name == "multipleOf" && number <= 0) return at.Fail("must be above 0");
    Result<std::string> text = WriteJson(at.value);
    for (const auto& [name, field] : kBounds) {
      if (name == at.name) at.node.*field = NumberBound{number, text.ok() ? *text : ""};
    }
    return {};
  }

  Result<void> Count(const Keyword& at) {
    using CountField = std::optional<std::size_t> SchemaNode::*;
    static constexpr std::pair<std::string_view, CountField> kCounts[] = {
        {"minLength", &SchemaNode::min_length},
        {"maxLength", &SchemaNode::max_length},
        {"minItems", &SchemaNode::min_items},
        {"maxItems", &SchemaNode::max_items},
        {"maxContains", &SchemaNode::max_contains},
        {"minProperties", &SchemaNode::min_properties},
        {"maxProperties", &SchemaNode::max_properties},
    };
    // 2.0 is accepted as 2, while 2.5 and -1 are refused.
    if (!IsIntegral(at.value) || NumberOf(at.value) < 0) {
      return at.Fail("must be a non-negative integer");
    }
    // Beyond any count an instance can have: a list or map holds at most
    // 2^32 - 1 elements.
    constexpr double kLargest = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    // The limit is applied before the cast because converting a double that does not fit the
    // integer type is undefined. 1e30 becomes 4294967295.
    const auto count = static_cast<std::size_t>(std::min(NumberOf(at.value), kLargest));
    // Kept out of kCounts because the field is a plain number that defaults to 1, not an optional,
    // so the table's member pointer type does not fit it.
    if (at.name == "minContains") at.node.min_contains = count;
    for (const auto& [name, field] : kCounts) {
      if (name == at.name) at.node.*field = count;
    }
    return {};
  }

  Result<void> PatternKeyword(const Keyword& at) {
    if (!at.value.is_string()) return at.Fail("must be a string");
    Result<Pattern> pattern = CompilePattern(at.value.as_string());
    if (!pattern) return at.Fail(pattern.failure().message());
    at.node.pattern = std::move(*pattern);
    return {};
  }

  // A false leaves the node as it was by default, so it adds no array check.
  Result<void> UniqueItems(const Keyword& at) {
    if (!at.value.is_bool()) return at.Fail("must be a boolean");
    at.node.unique_items = at.value.as_bool();
    return {};
  }

  Result<void> Required(const Keyword& at) {
    if (!StringList(at.value, at.node.required)) return at.Fail("must be a list of strings");
    return {};
  }

  Result<void> DependentRequired(const Keyword& at) {
    if (!at.value.is_map()) return at.Fail("must be an object of lists of strings");
    for (const Member& member : at.value.as_map()) {
      RequiredWhenPresent dependency{member.key.str(), {}};
      if (!StringList(member.value, dependency.required)) {
        return at.Fail("must be an object of lists of strings");
      }
      at.node.dependent_required.push_back(std::move(dependency));
    }
    return {};
  }

  Result<void> PatternProperties(const Keyword& at) {
    if (!at.value.is_map()) return at.Fail("must be an object of schemas");
    for (const Member& member : at.value.as_map()) {
      // The member's key is the pattern and its value the schema. One key that does not compile
      // fails the whole schema.
      Result<Pattern> pattern = CompilePattern(member.key.view());
      if (!pattern) return at.Fail(pattern.failure().message());
      at.node.pattern_properties.push_back(
          {std::move(*pattern), NodeFor(member.value, at.Inner(member.key.view()))});
    }
    return {};
  }

  Result<void> SchemaMap(const Keyword& at) {
    if (!at.value.is_map()) return at.Fail("must be an object of schemas");
    // The table sends only "properties" and "dependentSchemas" here, so any other name means the
    // latter.
    auto& out = at.name == "properties" ? at.node.properties : at.node.dependent_schemas;
    // A map's members are in byte order already, which lookups rely on.
    for (const Member& member : at.value.as_map()) {
      out.push_back({member.key.str(), NodeFor(member.value, at.Inner(member.key.view()))});
    }
    return {};
  }

  Result<void> SchemaList(const Keyword& at) {
    if (!at.value.is_list() || at.value.as_list().empty()) {
      return at.Fail("must be a non-empty list of schemas");
    }
    auto& out = at.name == "prefixItems" ? at.node.prefix_items
                : at.name == "allOf"     ? at.node.all_of
                : at.name == "anyOf"     ? at.node.any_of
                                         : at.node.one_of;
    for (std::size_t i = 0; i < at.value.as_list().size(); ++i) {
      // Order is kept, so the position in the vector is the position in the schema's list.
      out.push_back(NodeFor(at.value.as_list()[i], at.Inner(std::to_string(i))));
    }
    return {};
  }

  Result<void> OneSchema(const Keyword& at) {
    static constexpr std::pair<std::string_view, SchemaIndex SchemaNode::*> kFields[] = {
        {"items", &SchemaNode::items},
        {"contains", &SchemaNode::contains},
        {"additionalProperties", &SchemaNode::additional_properties},
        {"propertyNames", &SchemaNode::property_names},
        {"not", &SchemaNode::not_schema},
        {"if", &SchemaNode::if_schema},
        {"then", &SchemaNode::then_schema},
        {"else", &SchemaNode::else_schema},
    };
    // Caught here so that the message names the keyword. NodeFor would accept the list, and
    // CompileNode would later fail on it with a more general message.
    if (at.value.is_list()) return at.Fail("takes one schema, not a list");
    const SchemaIndex schema = NodeFor(at.value, at.Inner());
    for (const auto& [name, field] : kFields) {
      if (name == at.name) at.node.*field = schema;
    }
    return {};
  }

  // Appends as it goes, so on false `out` may hold the strings before the bad item. Callers then
  // fail, and the node is dropped with them.
  static bool StringList(const Value& value, std::vector<std::string>& out) {
    if (!value.is_list()) return false;
    for (const Value& item : value.as_list()) {
      if (!item.is_string()) return false;
      out.push_back(std::string(item.as_string()));
    }
    return true;
  }

  const SchemaIndexer& index_;
  const Value& root_;
  // Has one entry for each schema in pending_, so that a schema referred to from several places is
  // compiled once.
  std::unordered_map<const Value*, SchemaIndex> indices_;
  // Serves as the work list and fixes the node numbering; reordering or removing entries would
  // break the indices already stored in nodes.
  std::vector<std::pair<const Value*, SchemaPlace>> pending_;
  std::vector<SchemaNode> nodes_;
};

}  // namespace

// A scalar needs one level and [1] needs two, so [1] is deeper than 1, while an empty list is not.
bool NestsDeeperThan(const Value& value, std::size_t levels) {
  // Also bounds the recursion: a call that has used up its levels returns before looking at the
  // value.
  if (levels == 0) return true;
  if (value.is_list()) {
    for (const Value& item : value.as_list()) {
      if (NestsDeeperThan(item, levels - 1)) return true;
    }
  } else if (value.is_map()) {
    for (const Member& member : value.as_map()) {
      if (NestsDeeperThan(member.value, levels - 1)) return true;
    }
  } else if (value.is_record()) {
    for (const Member& field : value.as_record().fields) {
      if (NestsDeeperThan(field.value, levels - 1)) return true;
    }
  }
  return false;
}

Result<CompiledSchema> CompileSchemaTree(const Value& schema) {
  SchemaIndexer index;
  // The whole document is indexed before any compiling starts. The root begins with an empty base
  // and location at depth 1.
  if (Result<void> indexed = index.Index(schema, SchemaPlace{}, 1); !indexed) {
    return indexed.failure();
  }
  return SchemaCompiler(index, schema).Run();
}

}  // namespace mcp::detail
