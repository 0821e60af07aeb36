// Message formatting with the placeholders the system uses:
//   %s  a string, inserted unchanged
//   %d  an integer, in decimal
//   %v  any value or failure, by the text rendering (%+v renders the same)
//   %w  (in Errorf only) a failure's message; the new failure wraps it
//   %%  a percent sign
//
//   std::string text = mcp::Format("Tool %s called with arguments: %v", name, arguments);
#ifndef QUILLMAR_MCP_PROTOCOL_FORMAT_H_
#define QUILLMAR_MCP_PROTOCOL_FORMAT_H_

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp {

// One argument of a format call. It refers to the caller's objects, which live
// until the formatting call returns.
class FormatArg {
 public:
  enum class Kind { kString, kInt, kDouble, kBool, kValue, kList, kMap, kFailure };

  FormatArg(std::string_view s) : kind_(Kind::kString), string_(s) {}    // NOLINT: implicit
  FormatArg(const char* s) : kind_(Kind::kString), string_(s) {}         // NOLINT: implicit
  FormatArg(const std::string& s) : kind_(Kind::kString), string_(s) {}  // NOLINT: implicit
  template <std::integral T>
  requires(!std::same_as<T, bool>) FormatArg(T i)
      : kind_(Kind::kInt), int_(static_cast<std::int64_t>(i)) {}  // NOLINT: implicit
  FormatArg(bool b) : kind_(Kind::kBool), bool_(b) {}             // NOLINT: implicit
  FormatArg(double d) : kind_(Kind::kDouble), double_(d) {}       // NOLINT: implicit
  // Values are taken only as they are, never converted: a converted temporary
  // would be gone before the formatting reads it.
  template <std::same_as<Value> T>
  FormatArg(const T& v) : kind_(Kind::kValue), value_(&v) {}  // NOLINT: implicit
  template <std::same_as<Value::List> T>
  FormatArg(const T& l) : kind_(Kind::kList), list_(&l) {}  // NOLINT: implicit
  template <std::same_as<Value::Map> T>
  FormatArg(const T& m) : kind_(Kind::kMap), map_(&m) {}                // NOLINT: implicit
  FormatArg(const Failure& f) : kind_(Kind::kFailure), failure_(&f) {}  // NOLINT: implicit

  Kind kind() const { return kind_; }
  const Failure* failure() const { return kind_ == Kind::kFailure ? failure_ : nullptr; }

  // Appends the argument as the verb `verb` ('s', 'd', 'v' or 'w') shows it.
  void AppendTo(char verb, std::string& out) const;

 private:
  Kind kind_;
  union {
    std::string_view string_;
    std::int64_t int_;
    double double_;
    bool bool_;
    const Value* value_;
    const Value::List* list_;
    const Value::Map* map_;
    const Failure* failure_;
  };
};

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);
Failure ErrorfArgs(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return FormatArgs(format, list);
}

// A failure whose message is the formatted text; a failure given for %w is
// wrapped, so it stays reachable through `Failure::wrapped`.
template <class... Args>
Failure Errorf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return ErrorfArgs(format, list);
}

// The text rendering of a value, as %v prints it: "<nil>", "true", "1e+06",
// strings without quotes, "[a b]" for lists and "map[k:v]" for maps.
std::string Render(const Value& value);
void AppendRendered(const Value& value, std::string& out);
void AppendRendered(const Value::List& list, std::string& out);
void AppendRendered(const Value::Map& map, std::string& out);

// A double as %v prints it: shortest round-trip digits, exponent notation
// below 1e-4 and from 1e6 on ("1e+06"), "+Inf", "-Inf" and "NaN".
void AppendRenderedDouble(double d, std::string& out);

}  // namespace mcp

#endif  // QUILLMAR_MCP_PROTOCOL_FORMAT_H_
