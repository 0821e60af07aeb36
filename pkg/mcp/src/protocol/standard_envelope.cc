#include "protocol/standard_envelope.h"

#include <cmath>
#include <utility>

#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

// The scanners below walk text that the reader has already accepted, so they
// only need to find where each value ends: no checks, and no recursion, since
// nesting is followed by counting brackets.

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view json, std::size_t i) {
  while (i < json.size() && IsJsonSpace(json[i])) ++i;
  return i;
}

// `i` is at an opening quote; returns the index past the closing one.
std::size_t SkipString(std::string_view json, std::size_t i) {
  for (++i; i < json.size(); ++i) {
    if (json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      return i + 1;
    }
  }
  return json.size();
}

// `i` is at the first byte of a value; returns the index past its last one.
std::size_t SkipValue(std::string_view json, std::size_t i) {
  if (i >= json.size()) return i;
  if (json[i] == '"') return SkipString(json, i);
  if (json[i] != '{' && json[i] != '[') {
    while (i < json.size() && !IsJsonSpace(json[i]) && json[i] != ',' && json[i] != ']' &&
           json[i] != '}') {
      ++i;
    }
    return i;
  }
  int depth = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      i = SkipString(json, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// Calls `visit(value_text)` for each element of the array or, with the key's
// raw text between its quotes, `visit(key, value_text)` for each member of the
// object at the start of `json`.
template <class Visit>
void ForEachChild(std::string_view json, bool object, Visit visit) {
  std::size_t i = SkipSpace(json, 0);
  if (i >= json.size()) return;
  i = SkipSpace(json, i + 1);
  while (i < json.size() && json[i] != '}' && json[i] != ']') {
    std::string_view key;
    if (object) {
      const std::size_t key_end = SkipString(json, i);
      key = json.substr(i + 1, key_end - i - 2);
      i = SkipSpace(json, SkipSpace(json, key_end) + 1);  // past the colon
    }
    const std::size_t end = SkipValue(json, i);
    visit(key, json.substr(i, end - i));
    i = SkipSpace(json, end);
    if (i < json.size() && json[i] == ',') i = SkipSpace(json, i + 1);
  }
}

bool IsIntegerLiteral(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void AppendHead(std::string_view id, std::string& out) {
  out.append(R"({"jsonrpc":"2.0","id":)");
  out.append(id);
}

}  // namespace

std::optional<std::string_view> RawMemberText(std::string_view object, std::string_view key) {
  std::optional<std::string_view> found;
  ForEachChild(object, /*object=*/true, [&](std::string_view name, std::string_view value) {
    if (name == key) found = value;
  });
  return found;
}

std::vector<std::string_view> RawArrayElements(std::string_view array) {
  std::vector<std::string_view> elements;
  ForEachChild(array, /*object=*/false,
               [&](std::string_view, std::string_view value) { elements.push_back(value); });
  return elements;
}

// The reader keeps every number as a double, which cannot hold every integer
// exactly, so an integer id is echoed from its own text. An escaped "id" key
// leaves no raw text to find: the double is then written back when it is a
// whole number that a double holds exactly.
std::optional<std::string> StandardId(const Value& id, std::optional<std::string_view> raw) {
  if (const CompactString* text = id.if_string()) {
    std::string out;
    AppendJsonString(*text, out);
    return out;
  }
  if (!id.is_double() && !id.is_int()) return std::nullopt;
  if (raw && IsIntegerLiteral(*raw)) return std::string(*raw);
  constexpr double kLargestExact = 9007199254740992.0;  // 2^53
  const double number = id.is_int() ? static_cast<double>(id.as_int()) : id.as_double();
  if (std::trunc(number) != number || std::fabs(number) > kLargestExact) return std::nullopt;
  if (raw) return std::nullopt;  // written with a fraction or an exponent
  return std::to_string(static_cast<long long>(number));
}

Result<std::string> MarshalStandardResult(std::string_view id, const Value& result) {
  std::string out;
  AppendHead(id, out);
  out.append(R"(,"result":)");
  if (Result<void> written = AppendJson(result, out); !written.ok()) return written.failure();
  out.push_back('}');
  return out;
}

std::string MarshalStandardError(std::string_view id, const Error& error) {
  std::string out;
  AppendHead(id, out);
  out.append(R"(,"error":)");
  if (!AppendJson(ToValue(error), out).ok()) {
    // Only a non-finite double in `Data` fails to encode.
    out.append(R"({"code":-32603,"message":"Internal error: the error data cannot be encoded"})");
  }
  out.push_back('}');
  return out;
}

}  // namespace mcp
