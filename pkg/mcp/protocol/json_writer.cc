#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "pkg/mcp/protocol/json.h"
#include "pkg/mcp/protocol/utf8.h"

namespace mcp {
namespace {

// Bytes that cannot be copied straight into a JSON string: control bytes, the
// quote, the backslash, the HTML-sensitive <, > and &, and every non-ASCII
// byte (checked as UTF-8 before it is copied).
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  table['"'] = table['\\'] = table['<'] = table['>'] = table['&'] = true;
  return table;
}();

// The same set eight bytes at a time: a mask whose lowest set bit marks the
// first byte that needs care, or 0 when all eight can be copied. Bytes are
// taken in little-endian order; bits above the lowest may be spurious.
std::uint64_t CareByteMask(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto bytes_equal_to = [word](unsigned char c) {
    const std::uint64_t x = word ^ (kOnes * c);
    return (x - kOnes) & ~x & kHighs;
  };
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
  return control | bytes_equal_to('"') | bytes_equal_to('\\') | bytes_equal_to('<') |
         bytes_equal_to('>') | bytes_equal_to('&') | (word & kHighs);
}

// The position of the first byte from `i` on that needs care, or `size`.
std::size_t SkipPlainBytes(const unsigned char* bytes, std::size_t i, std::size_t size) {
  for (; size - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if (const std::uint64_t mask = CareByteMask(word)) return i + std::countr_zero(mask) / 8;
  }
  while (i < size && !kNeedsCare[bytes[i]]) ++i;
  return i;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendUnicodeEscape(char32_t code, std::string& out) {
  char escape[6] = {'\\', 'u', kHexDigits[(code >> 12) & 0xF], kHexDigits[(code >> 8) & 0xF],
                    kHexDigits[(code >> 4) & 0xF], kHexDigits[code & 0xF]};
  out.append(escape, sizeof escape);
}

void AppendAsciiEscape(unsigned char c, std::string& out) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: AppendUnicodeEscape(c, out); return;
  }
}

// Doubles as JSON numbers: plain decimals for magnitudes in [1e-6, 1e21) and
// zero, exponent notation otherwise, always with the shortest digits that read
// back as the same double.
void AppendDouble(double d, std::string& out) {
  char buffer[32];
  const double magnitude = std::fabs(d);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::size_t length = end - buffer;
  // A negative one-digit exponent loses its leading zero: 1e-07 becomes 1e-7.
  if (!plain && length >= 4 && buffer[length - 4] == 'e' && buffer[length - 3] == '-' &&
      buffer[length - 2] == '0') {
    buffer[length - 2] = buffer[length - 1];
    --length;
  }
  out.append(buffer, length);
}

void AppendInt(std::int64_t i, std::string& out) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, i);
  out.append(buffer, end);
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // False when the value holds a double that is not finite.
  bool Write(const Value& value) {
    switch (value.kind()) {
      case Value::Kind::kNull: out_.append("null"); return true;
      case Value::Kind::kBool: out_.append(value.as_bool() ? "true" : "false"); return true;
      case Value::Kind::kInt: AppendInt(value.as_int(), out_); return true;
      case Value::Kind::kDouble:
        if (!std::isfinite(value.as_double())) return false;
        AppendDouble(value.as_double(), out_);
        return true;
      case Value::Kind::kString: AppendJsonString(value.as_string(), out_); return true;
      case Value::Kind::kList: return WriteList(value.as_list());
      case Value::Kind::kMap: return WriteMembers(value.as_map().begin(), value.as_map().end());
      case Value::Kind::kRecord:
        return WriteMembers(value.as_record().fields.begin(), value.as_record().fields.end());
    }
    return false;
  }

 private:
  bool WriteList(const Value::List& list) {
    out_.push_back('[');
    bool first = true;
    for (const Value& element : list) {
      if (!first) out_.push_back(',');
      first = false;
      if (!Write(element)) return false;
    }
    out_.push_back(']');
    return true;
  }

  template <class Iterator>
  bool WriteMembers(Iterator begin, Iterator end) {
    out_.push_back('{');
    for (Iterator it = begin; it != end; ++it) {
      if (it != begin) out_.push_back(',');
      AppendJsonString(it->key, out_);
      out_.push_back(':');
      if (!Write(it->value)) return false;
    }
    out_.push_back('}');
    return true;
  }

  std::string& out_;
};

}  // namespace

void AppendJsonString(std::string_view text, std::string& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = SkipPlainBytes(bytes, 0, size);
  // Keys and most short values need no escape: quoted in place, they take a
  // single append.
  constexpr std::size_t kShortString = 64;
  if (i == size && size <= kShortString) {
    char quoted[kShortString + 2];
    quoted[0] = '"';
    std::memcpy(quoted + 1, text.data(), size);
    quoted[size + 1] = '"';
    out.append(quoted, size + 2);
    return;
  }
  out.push_back('"');
  std::size_t run_start = 0;
  for (; i < size; i = SkipPlainBytes(bytes, i, size)) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      const std::size_t length = ValidUtf8SequenceLength(text.substr(i));
      if (length > 0) {
        // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript: escape them.
        if (length == 3 && c == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] & 0xFE) == 0xA8) {
          out.append(text.data() + run_start, i - run_start);
          AppendUnicodeEscape(bytes[i + 2] == 0xA8 ? 0x2028 : 0x2029, out);
          i += 3;
          run_start = i;
        } else {
          i += length;
        }
        continue;
      }
      out.append(text.data() + run_start, i - run_start);
      out.append("\\ufffd");
    } else {
      out.append(text.data() + run_start, i - run_start);
      AppendAsciiEscape(c, out);
    }
    ++i;
    run_start = i;
  }
  out.append(text.data() + run_start, size - run_start);
  out.push_back('"');
}

Result<void> AppendJson(const Value& value, std::string& out) {
  const std::size_t original_size = out.size();
  if (!Writer(out).Write(value)) {
    out.resize(original_size);
    return Failure("json: unsupported value: a number that is not finite (NaN or infinity)");
  }
  return {};
}

Result<std::string> WriteJson(const Value& value) {
  // Most messages fit: growing from empty would reallocate several times.
  constexpr std::size_t kTypicalMessageBytes = 256;
  std::string out;
  out.reserve(kTypicalMessageBytes);
  Result<void> written = AppendJson(value, out);
  if (!written.ok()) return written.failure();
  return out;
}

Result<void> WriteJsonLine(const Value& value, std::ostream& out) {
  Result<std::string> text = WriteJson(value);
  if (!text.ok()) return text.failure();
  text->push_back('\n');
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  return {};
}

}  // namespace mcp
