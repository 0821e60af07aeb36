#include <algorithm>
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

constexpr char kHexDigits[] = "0123456789abcdef";

// The text being written, with room made ahead of it: a piece first asks for
// the most bytes it can take, then stores them through a pointer. Appending
// to the string byte by byte would check its capacity and rewrite its
// terminator on every byte. Bytes past `size_` are scratch until the output
// is finished.
class Output {
 public:
  explicit Output(std::string& out) : out_(out), size_(out.size()) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { out_.resize(size_); }

  // Where the next `n` bytes go; there is room for them.
  char* Room(std::size_t n) {
    if (out_.size() - size_ < n) out_.resize(std::max(size_ + n, out_.capacity()));
    return out_.data() + size_;
  }
  // Takes the bytes stored from Room() up to `end`.
  void Commit(char* end) { size_ = static_cast<std::size_t>(end - out_.data()); }

  void Put(char c) { *Room(1) = c, ++size_; }
  void Put(std::string_view text) {
    std::memcpy(Room(text.size()), text.data(), text.size());
    size_ += text.size();
  }

  std::size_t size() const { return size_; }
  void Truncate(std::size_t size) { size_ = size; }

 private:
  std::string& out_;
  std::size_t size_;
};

char* PutUnicodeEscape(char32_t code, char* out) {
  const char escape[6] = {'\\',
                          'u',
                          kHexDigits[(code >> 12) & 0xF],
                          kHexDigits[(code >> 8) & 0xF],
                          kHexDigits[(code >> 4) & 0xF],
                          kHexDigits[code & 0xF]};
  std::memcpy(out, escape, sizeof escape);
  return out + sizeof escape;
}

char* PutTwo(char a, char b, char* out) {
  out[0] = a;
  out[1] = b;
  return out + 2;
}

char* PutAsciiEscape(unsigned char c, char* out) {
  switch (c) {
    case '"':
      return PutTwo('\\', '"', out);
    case '\\':
      return PutTwo('\\', '\\', out);
    case '\b':
      return PutTwo('\\', 'b', out);
    case '\t':
      return PutTwo('\\', 't', out);
    case '\n':
      return PutTwo('\\', 'n', out);
    case '\f':
      return PutTwo('\\', 'f', out);
    case '\r':
      return PutTwo('\\', 'r', out);
    default:
      return PutUnicodeEscape(c, out);
  }
}

// Writes the byte at `text[i]`, one that needs care, with the rest of its
// UTF-8 sequence; returns where the next byte goes and moves `i` past it.
char* PutCareful(std::string_view text, std::size_t& i, char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char c = bytes[i];
  if (c < 0x80) {
    ++i;
    return PutAsciiEscape(c, out);
  }
  const std::size_t length = ValidUtf8SequenceLength(text.substr(i));
  if (length == 0) {
    ++i;
    return PutUnicodeEscape(kReplacementCharacter, out);
  }
  // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript: escape them.
  if (length == 3 && c == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] & 0xFE) == 0xA8) {
    out = PutUnicodeEscape(bytes[i + 2] == 0xA8 ? 0x2028 : 0x2029, out);
  } else {
    std::memcpy(out, bytes + i, length);
    out += length;
  }
  i += length;
  return out;
}

// A string is quoted in slices of this many input bytes, so that the room
// asked for stays small however long the string is.
constexpr std::size_t kSliceBytes = 4096;
// Every input byte becomes at most six output bytes (a \u escape); a slice
// may end inside a UTF-8 sequence and finish it (three bytes more), and the
// word loop stores eight bytes where it may keep fewer.
constexpr std::size_t kMaxBytesPerInputByte = 6;
constexpr std::size_t kSliceSlack = 3 * kMaxBytesPerInputByte + 8 + 2;

void PutString(std::string_view text, Output& output) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  char* out = output.Room(kMaxBytesPerInputByte * std::min(size, kSliceBytes) + kSliceSlack);
  *out++ = '"';
  for (;;) {
    const std::size_t slice_end = std::min(size, i + kSliceBytes);
    while (i + 8 <= slice_end) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, sizeof word);
      std::memcpy(out, &word, sizeof word);
      const std::uint64_t mask = CareByteMask(word);
      if (mask == 0) {
        i += 8;
        out += 8;
        continue;
      }
      const std::size_t plain = static_cast<std::size_t>(std::countr_zero(mask)) / 8;
      i += plain;
      out = PutCareful(text, i, out + plain);
    }
    while (i < slice_end) {
      if (kNeedsCare[bytes[i]]) {
        out = PutCareful(text, i, out);
      } else {
        *out++ = static_cast<char>(bytes[i++]);
      }
    }
    if (i >= size) break;
    output.Commit(out);
    out = output.Room(kMaxBytesPerInputByte * std::min(size - i, kSliceBytes) + kSliceSlack);
  }
  *out++ = '"';
  output.Commit(out);
}

// Doubles as JSON numbers: plain decimals for magnitudes in [1e-6, 1e21) and
// zero, exponent notation otherwise, always with the shortest digits that read
// back as the same double.
void PutDouble(double d, Output& output) {
  constexpr std::size_t kMaxDoubleBytes = 32;
  char* out = output.Room(kMaxDoubleBytes);
  const double magnitude = std::fabs(d);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto [end, ec] = std::to_chars(out, out + kMaxDoubleBytes, d,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  // A negative one-digit exponent loses its leading zero: 1e-07 becomes 1e-7.
  if (!plain && end - out >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    --end;
  }
  output.Commit(end);
}

void PutInt(std::int64_t i, Output& output) {
  constexpr std::size_t kMaxIntBytes = 24;
  char* out = output.Room(kMaxIntBytes);
  output.Commit(std::to_chars(out, out + kMaxIntBytes, i).ptr);
}

class Writer {
 public:
  explicit Writer(Output& out) : out_(out) {}

  // False when the value holds a double that is not finite.
  bool Write(const Value& value) {
    switch (value.kind()) {
      case Value::Kind::kNull:
        out_.Put("null");
        return true;
      case Value::Kind::kBool:
        out_.Put(value.as_bool() ? "true" : "false");
        return true;
      case Value::Kind::kInt:
        PutInt(value.as_int(), out_);
        return true;
      case Value::Kind::kDouble:
        if (!std::isfinite(value.as_double())) return false;
        PutDouble(value.as_double(), out_);
        return true;
      case Value::Kind::kString:
        PutString(value.as_string(), out_);
        return true;
      case Value::Kind::kList:
        return WriteList(value.as_list());
      case Value::Kind::kMap:
        return WriteMembers(value.as_map().begin(), value.as_map().end());
      case Value::Kind::kRecord:
        return WriteMembers(value.as_record().fields.begin(), value.as_record().fields.end());
    }
    return false;
  }

 private:
  bool WriteList(const Value::List& list) {
    out_.Put('[');
    bool first = true;
    for (const Value& element : list) {
      if (!first) out_.Put(',');
      first = false;
      if (!Write(element)) return false;
    }
    out_.Put(']');
    return true;
  }

  template <class Iterator>
  bool WriteMembers(Iterator begin, Iterator end) {
    out_.Put('{');
    for (Iterator it = begin; it != end; ++it) {
      if (it != begin) out_.Put(',');
      PutString(it->key, out_);
      out_.Put(':');
      if (!Write(it->value)) return false;
    }
    out_.Put('}');
    return true;
  }

  Output& out_;
};

}  // namespace

void AppendJsonString(std::string_view text, std::string& out) {
  Output output(out);
  PutString(text, output);
}

Result<void> AppendJson(const Value& value, std::string& out) {
  Output output(out);
  const std::size_t original_size = output.size();
  if (!Writer(output).Write(value)) {
    output.Truncate(original_size);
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
