/*
 * Turns values and printf-like templates into text, appending to a string that the caller owns.
 * `FormatArgs` copies the literal text of a template and hands each verb's argument to
 * `FormatArg::AppendTo`, which picks the rendering by the argument's kind rather than by the verb.
 * Lists, maps and records recurse through the `AppendRendered` overloads, so nested contents land
 * in the same string. `ErrorfArgs` formats in the same way and also keeps the failure behind a
 * `%w` as the cause of the new one.
 */
#include "quillmar/mcp/protocol/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so the buffer cannot
// overflow and `ec` needs no check.
void AppendInt(std::int64_t i, std::string& out) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, i);
  out.append(buffer, end);
}

// Writes `key:value` pairs split by single spaces, in the order of the range; the caller adds the
// brackets. Strings get no quotes or escapes, so the output is for reading and cannot be parsed
// back.
template <class Iterator>
void AppendRenderedMembers(Iterator begin, Iterator end, std::string& out) {
  for (Iterator it = begin; it != end; ++it) {
    if (it != begin) out.push_back(' ');
    out.append(it->key);
    out.push_back(':');
    AppendRendered(it->value, out);
  }
}

}  // namespace

void AppendRenderedDouble(double d, std::string& out) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Negative zero also equals 0, so only its sign bit tells the two apart.
  if (d == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return;
  }
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  // The scientific form ends in e±XX (at least two exponent digits), which is
  // already the rendering for exponents outside [-4, 6).
  const std::string_view scientific(buffer, end - buffer);
  const std::string_view exponent_text = scientific.substr(scientific.find('e') + 1);
  int exponent = 0;
  // `from_chars` rejects a leading plus sign, so it is stepped over; a minus is accepted.
  std::from_chars(exponent_text.data() + (exponent_text[0] == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  // 123456 gives `1.23456e+05`, exponent 5, and goes on to print as `123456`; 1000000 gives
  // `1e+06` and stays so. The fixed form below overwrites the buffer that `scientific` views, so
  // the view must be used up first.
  if (exponent < -4 || exponent >= 6) {
    out.append(scientific);
    return;
  }
  auto [fixed_end, fixed_ec] =
      std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  out.append(buffer, fixed_end);
}

void AppendRendered(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out.append("<nil>");
      return;
    case Value::Kind::kBool:
      out.append(value.as_bool() ? "true" : "false");
      return;
    case Value::Kind::kInt:
      AppendInt(value.as_int(), out);
      return;
    case Value::Kind::kDouble:
      AppendRenderedDouble(value.as_double(), out);
      return;
    case Value::Kind::kString:
      out.append(value.as_string());
      return;
    case Value::Kind::kList:
      AppendRendered(value.as_list(), out);
      return;
    case Value::Kind::kMap:
      AppendRendered(value.as_map(), out);
      return;
    case Value::Kind::kRecord:
      out.push_back('{');
      AppendRenderedMembers(value.as_record().fields.begin(), value.as_record().fields.end(), out);
      out.push_back('}');
      return;
    case Value::Kind::kEncoded:
      // Rendered as the value its text holds.
      if (Result<Value> held = ReadJson(value.as_encoded()); held.ok()) {
        // `ReadJson` yields every number as a double, so the encoded text `12345678` shows as
        // `1.2345678e+07`, while a `kInt` of that value shows all its digits. Text that does not
        // parse is shown raw.
        AppendRendered(*held, out);
      } else {
        out.append(value.as_encoded());
      }
      return;
  }
}

void AppendRendered(const Value::List& list, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendRendered(list[i], out);
  }
  out.push_back(']');
}

void AppendRendered(const Value::Map& map, std::string& out) {
  out.append("map[");
  AppendRenderedMembers(map.begin(), map.end(), out);
  out.push_back(']');
}

std::string Render(const Value& value) {
  std::string out;
  AppendRendered(value, out);
  return out;
}

void FormatArg::AppendTo(char verb, std::string& out) const {
  // `kind_` alone decides which member is read, and the pointers are not checked for null, so it
  // must match the member that was set.
  switch (kind_) {
    case Kind::kString:
      out.append(string_);
      return;
    case Kind::kInt:
      AppendInt(int_, out);
      return;
    case Kind::kDouble:
      AppendRenderedDouble(double_, out);
      return;
    case Kind::kBool:
      out.append(bool_ ? "true" : "false");
      return;
    case Kind::kValue:
      // %s of a string value shows the string; every other case renders.
      if (verb == 's' && value_->is_string()) {
        out.append(value_->as_string());
      } else {
        AppendRendered(*value_, out);
      }
      return;
    case Kind::kList:
      AppendRendered(*list_, out);
      return;
    case Kind::kMap:
      AppendRendered(*map_, out);
      return;
    case Kind::kFailure:
      out.append(failure_->message());
      return;
  }
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // The text up to the next verb goes in as one piece.
    const std::size_t percent = std::min(format.find('%', i), format.size());
    // With no further `%`, `find` returns `npos`, which `min` clamps to the size: this piece is
    // then the whole rest.
    out.append(format.substr(i, percent - i));
    i = percent;
    // A lone `%` at the very end is kept as text, so `100%` comes out unchanged.
    if (i + 1 >= format.size()) {
      if (i < format.size()) out.push_back('%');
      break;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // `%+v` is taken as `%v`; a plus before anything else is itself the verb.
    if (verb == '+' && i + 1 < format.size() && format[i + 1] == 'v') verb = format[++i];
    // `%d %d` with the single argument 5 gives `5 %!d(MISSING)`. Surplus arguments are ignored.
    if (next_arg == args.size()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    args[next_arg++].AppendTo(verb, out);
  }
  return out;
}

Failure ErrorfArgs(std::string_view format, std::span<const FormatArg> args) {
  std::shared_ptr<const Failure> wrapped;
  // Walks the verbs again to pair them with arguments: for `read %s: %w`, `%s` moves `arg` to 1,
  // so `%w` looks at the second argument. Only the first `%w` that meets a failure is wrapped.
  for (std::size_t i = 0, arg = 0; i + 1 < format.size() && arg < args.size(); ++i) {
    if (format[i] != '%') continue;
    const char verb = format[++i];
    if (verb == '%') continue;
    if (verb == 'w' && args[arg].failure() != nullptr) {
      // Copies the failure, so the result does not depend on how long the argument lives.
      wrapped = std::make_shared<const Failure>(*args[arg].failure());
      break;
    }
    if (verb == '+') ++i;
    ++arg;
  }
  return Failure(FormatArgs(format, args), std::move(wrapped));
}

}  // namespace mcp
