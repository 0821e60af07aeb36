#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "protocol/utf8.h"
#include "quillmar/mcp/protocol/detail/byte_block.h"
#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

using byte_block::Block;
using byte_block::FirstMarked;

// Marks with 0xFF each byte that cannot be copied straight into a JSON
// string: control bytes, the quote, the backslash, the HTML-sensitive <, >
// and &, and every non-ASCII byte (checked as UTF-8 before it is copied).
Block CareBytes(Block block) {
  using byte_block::Equal;
  return byte_block::ControlOrNonAscii(block) | Equal(block, '"') | Equal(block, '\\') |
         Equal(block, '<') | Equal(block, '>') | Equal(block, '&');
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The text being written, with room made ahead of it: a piece first asks for
// the most bytes it can take, then stores them through a pointer. Appending
// to the string byte by byte would check its capacity and rewrite its
// terminator on every byte. Bytes past `size_` are scratch until the output
// is finished.
class Output {
 public:
  explicit Output(std::string& out)
      : out_(out), data_(out.data()), size_(out.size()), limit_(out.size()) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { out_.resize(size_); }

  // Where the next `n` bytes go; there is room for them.
  char* Room(std::size_t n) {
    if (limit_ - size_ < n) [[unlikely]]
      Grow(n);
    return data_ + size_;
  }
  // Takes the bytes stored from Room() up to `end`.
  void Commit(char* end) { size_ = static_cast<std::size_t>(end - data_); }

  void Put(char c) { *Room(1) = c, ++size_; }
  void Put(std::string_view text) {
    std::memcpy(Room(text.size()), text.data(), text.size());
    size_ += text.size();
  }

  std::size_t size() const { return size_; }
  void Truncate(std::size_t size) { size_ = size; }

 private:
  // Out of line, so that the many small pieces that only ask for room stay
  // small themselves.
  [[gnu::noinline]] void Grow(std::size_t n) {
    out_.resize(std::max(size_ + n, out_.capacity()));
    data_ = out_.data();
    limit_ = out_.size();
  }

  std::string& out_;
  char* data_;
  std::size_t size_;
  std::size_t limit_;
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
// may end inside a UTF-8 sequence and finish it (three bytes more), and a
// whole block is stored where fewer of its bytes may be kept.
constexpr std::size_t kMaxBytesPerInputByte = 6;
constexpr std::size_t kSliceSlack = 3 * kMaxBytesPerInputByte + byte_block::kBytes + 2;

[[gnu::noinline]] void PutString(std::string_view text, Output& output) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  char* out = output.Room(kMaxBytesPerInputByte * std::min(size, kSliceBytes) + kSliceSlack);
  *out++ = '"';
  for (;;) {
    const std::size_t slice_end = std::min(size, i + kSliceBytes);
    while (i < slice_end) {
      const std::size_t left = slice_end - i;
      const Block block = left >= byte_block::kBytes ? byte_block::Load(bytes + i)
                                                     : byte_block::LoadPartial(bytes + i, left);
      std::memcpy(out, &block, sizeof block);
      const std::size_t plain = std::min(FirstMarked(CareBytes(block)), left);
      i += plain;
      out += plain;
      if (plain < byte_block::kBytes && i < slice_end) out = PutCareful(text, i, out);
    }
    if (i >= size) break;
    output.Commit(out);
    out = output.Room(kMaxBytesPerInputByte * std::min(size - i, kSliceBytes) + kSliceSlack);
  }
  *out++ = '"';
  output.Commit(out);
}

// For each size of a text kept in place, 0xFF at the bytes of the object
// that hold it.
struct InlineTextBytes {
  alignas(byte_block::kBytes) unsigned char masks[CompactString::kInlineCapacity + 1]
                                                 [byte_block::kBytes]{};
};
constexpr InlineTextBytes kInlineTextBytes = [] {
  InlineTextBytes table;
  for (std::size_t size = 0; size <= CompactString::kInlineCapacity; ++size) {
    for (std::size_t i = 0; i < size; ++i) table.masks[size][CompactString::kInlineAt + i] = 0xFF;
  }
  return table;
}();

// A short string kept inside its CompactString is looked at in one block
// loaded from the object itself, which is always whole and initialised. Most
// keys and many values are such strings, so this is inlined where they are
// written, and the general path above is kept out of line.
[[gnu::always_inline]] inline void PutString(const CompactString& text, Output& output) {
  if (!text.is_inline()) return PutString(text.view(), output);
  static_assert(sizeof(CompactString) == byte_block::kBytes);
  const std::size_t size = text.size();
  const Block text_bytes = byte_block::Load(kInlineTextBytes.masks[size]);
  if (byte_block::AnyMarked(CareBytes(byte_block::Load(&text)) & text_bytes)) {
    return PutString(text.view(), output);
  }
  char* out = output.Room(byte_block::kBytes + 2);
  out[0] = '"';
  std::memcpy(out + 1, text.data(), CompactString::kInlineCapacity);
  out[1 + size] = '"';
  output.Commit(out + size + 2);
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
        PutString(value.as_compact_string(), out_);
        return true;
      case Value::Kind::kList:
        return WriteList(value.as_list());
      case Value::Kind::kMap:
        return WriteMembers(value.as_map().begin(), value.as_map().end());
      case Value::Kind::kRecord:
        return WriteMembers(value.as_record().fields.begin(), value.as_record().fields.end());
      case Value::Kind::kEncoded:
        out_.Put(value.as_encoded());
        return true;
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

  // Most member values are strings: they are written here, without another
  // turn through Write.
  bool WriteMemberValue(const Value& value) {
    if (!value.is_string()) return Write(value);
    PutString(value.as_compact_string(), out_);
    return true;
  }

  template <class Iterator>
  bool WriteMembers(Iterator begin, Iterator end) {
    out_.Put('{');
    for (Iterator it = begin; it != end; ++it) {
      if (it != begin) out_.Put(',');
      PutString(it->key, out_);
      out_.Put(':');
      if (!WriteMemberValue(it->value)) return false;
    }
    out_.Put('}');
    return true;
  }

  Output& out_;
};

// Whether a byte can be copied straight into a JSON string: the bytes
// CareBytes leaves unmarked.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  table['"'] = table['\\'] = table['<'] = table['>'] = table['&'] = false;
  return table;
}();

// Strings up to this long are checked byte by byte on their own, which costs
// less than the block scan's setup for a request id or a version.
constexpr std::size_t kShortString = 32;

}  // namespace

void AppendJsonString(std::string_view text, std::string& out) {
  if (text.size() <= kShortString &&
      std::ranges::all_of(text, [](char c) { return kPlainByte[static_cast<unsigned char>(c)]; })) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  AppendJsonPieces({JsonPiece::String(text)}, out);
}

void AppendJsonPieces(std::initializer_list<JsonPiece> pieces, std::string& out) {
  Output output(out);
  for (const JsonPiece& piece : pieces) {
    if (piece.is_string) {
      PutString(piece.text, output);
    } else {
      output.Put(piece.text);
    }
  }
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

bool SameJson(const Value& a, const Value& b) {
  Result<std::string> a_text = WriteJson(a);
  Result<std::string> b_text = WriteJson(b);
  return a_text.ok() && b_text.ok() && *a_text == *b_text;
}

}  // namespace mcp
