#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "protocol/json_scan.h"
#include "protocol/utf8.h"
#include "quillmar/mcp/protocol/detail/byte_block.h"
#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Exact powers of ten up to the largest one a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// The largest integer below which every integer is an exact double: 2^53.
constexpr std::uint64_t kLargestExactMantissa = std::uint64_t{1} << 53;
// Exponents are gathered up to about this size; larger ones take the general
// conversion, which reads them whole.
constexpr int kExponentCap = 100000;

// Marks with 0xFF each byte that ends a plain run inside a string: a quote,
// a backslash, a control byte or a non-ASCII byte.
byte_block::Block SpecialBytes(byte_block::Block block) {
  return byte_block::ControlOrNonAscii(block) | byte_block::Equal(block, '"') |
         byte_block::Equal(block, '\\');
}

// The kind of the JSON value `json` holds, told by its first byte.
std::string_view EncodedKindName(std::string_view json) {
  switch (json.empty() ? '\0' : json.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

std::string_view KindName(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kDouble:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kList:
      return "array";
    case Value::Kind::kMap:
    case Value::Kind::kRecord:
      return "object";
    case Value::Kind::kEncoded:
      return EncodedKindName(value.as_encoded());
  }
  return "value";
}

// Whether two texts are equal. Field names are a few bytes long, shorter than
// the setup of a call to memcmp: up to sixteen bytes are compared in two
// overlapping words (or halves, or bytes) of each, within the texts.
bool SameShortText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto same = [&]<class Word>(Word) {
    Word a_front, b_front, a_back, b_back;
    std::memcpy(&a_front, a.data(), sizeof(Word));
    std::memcpy(&b_front, b.data(), sizeof(Word));
    std::memcpy(&a_back, a.data() + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b_back, b.data() + n - sizeof(Word), sizeof(Word));
    return ((a_front ^ b_front) | (a_back ^ b_back)) == 0;
  };
  if (n > 16) return a == b;
  if (n >= 8) return same(std::uint64_t{});
  if (n >= 4) return same(std::uint32_t{});
  if (n == 0) return true;
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

[[gnu::noinline]] const JsonField* MatchFieldIgnoringCase(std::string_view key,
                                                          std::span<const JsonField> fields) {
  for (const JsonField& field : fields) {
    if (EqualFoldUtf8(field.key, key)) return &field;
  }
  return nullptr;
}

// The field a member's key reaches: the one named exactly so, or else the
// first whose name matches ignoring case. Keys are nearly always exact, and
// that search is kept small enough to be inlined where members are read.
[[gnu::always_inline]] inline const JsonField* MatchField(std::string_view key,
                                                          std::span<const JsonField> fields) {
  for (const JsonField& field : fields) {
    if (SameShortText(field.key, key)) return &field;
  }
  return MatchFieldIgnoringCase(key, fields);
}

// Stores a member's value in its field. A value of the wrong kind leaves the
// field alone; the first such mismatch is kept to fail the whole read.
void FillField(const JsonField& field, Value value, std::optional<Failure>& mismatch) {
  switch (field.kind) {
    case JsonField::Kind::kString:
      if (value.is_string()) {
        *static_cast<std::string*>(field.target) = value.as_string();
        return;
      }
      if (value.is_null()) return;
      break;
    case JsonField::Kind::kValue:
      *static_cast<Value*>(field.target) = std::move(value);
      return;
    case JsonField::Kind::kMap:
      if (value.is_map() || value.is_null()) {
        *static_cast<Value*>(field.target) = std::move(value);
        return;
      }
      break;
  }
  if (!mismatch) {
    mismatch =
        Failure(Format("json: cannot unmarshal %s into field %s of type %s", KindName(value),
                       field.key, field.kind == JsonField::Kind::kString ? "string" : "object"));
  }
}

// A text kept in place is ASCII when no byte of its object is non-ASCII: the
// bytes in front of it hold its kind and size, and those after it are zero.
// Only other texts are decoded.
bool IsValidUtf8Text(const CompactString& text) {
  static_assert(sizeof(CompactString) == byte_block::kBytes);
  if (text.is_inline() && !byte_block::AnyMarked(byte_block::NonAscii(byte_block::Load(&text)))) {
    return true;
  }
  return IsValidUtf8(text.view());
}

// Plain values are checked recursively, so only this deep; deeper ones take
// the way through their text.
constexpr int kPlainJsonDepth = 64;

bool IsPlainJsonWithin(const Value& value, int levels) {
  switch (value.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kBool:
      return true;
    case Value::Kind::kDouble:
      return std::isfinite(value.as_double());
    case Value::Kind::kString:
      return IsValidUtf8Text(value.as_compact_string());
    case Value::Kind::kList:
      return levels > 0 && std::ranges::all_of(value.as_list(), [&](const Value& element) {
               return IsPlainJsonWithin(element, levels - 1);
             });
    case Value::Kind::kMap:
      return levels > 0 && std::ranges::all_of(value.as_map(), [&](const Member& member) {
               return IsValidUtf8Text(member.key) && IsPlainJsonWithin(member.value, levels - 1);
             });
    case Value::Kind::kInt:
    case Value::Kind::kRecord:
    case Value::Kind::kEncoded:
      return false;
  }
  return false;
}

// A container under construction while the reader descends. Its finished
// elements or members wait on the reader's shared scratch stacks from `start`
// on, so no container grows a vector of its own while it is being read. The
// member an object is reading waits there too, once its key is read, its
// value still to come: the last member on the stack while its value is read.
struct Frame {
  bool is_object;
  std::size_t start;
};

// The members of the objects being read. It grows as a list does, in place or
// by remapping a large block, so a large object's members are not held twice
// while the stack grows, as a vector's would be.
class MemberStack : public detail::ElementBlock<Member, detail::Kind::kMap> {
 public:
  Member& back() { return data_[size_ - 1]; }
  void emplace_back(CompactString key) {
    if (size_ == capacity()) GrowFor(std::size_t{size_} + 1);
    new (data_ + size_) Member{std::move(key), Value()};
    ++size_;
  }
  // Drops the members from `first` on.
  void Truncate(std::size_t first) {
    for (Member* member = data_ + first; member != end(); ++member) member->~Member();
    size_ = static_cast<std::uint32_t>(first);
  }
};

// The reader's stacks of open containers and of their finished contents, and
// the arena the blocks of finished containers and long strings come from.
// Each thread keeps one set and reuses its capacity from read to read, which
// spares the allocator a burst of growing and freeing on every message.
struct Scratch {
  // Past this many pending entries a stack gives its memory back after a read,
  // so one huge message does not pin memory for the life of the thread.
  static constexpr std::size_t kRetainedEntries = 4096;

  std::vector<Frame> frames;
  Value::List elements;
  MemberStack members;
  // The string or key being read, before it is stored in its value.
  std::string text;
  detail::BlockArena arena;

  void Release() {
    frames.clear();
    // Only a failed read leaves contents behind.
    if (!elements.empty()) static_cast<void>(elements.SplitOff(0));
    if (members.size() != 0) members.Truncate(0);
    if (frames.capacity() > kRetainedEntries) frames.shrink_to_fit();
    if (elements.capacity() > kRetainedEntries) elements.shrink_to_fit();
    if (members.capacity() > kRetainedEntries) members.shrink_to_fit();
    if (text.capacity() > kRetainedEntries) text.shrink_to_fit();
  }
};

// Inputs from this size on build their trees in the thread's arena.
constexpr std::size_t kArenaInputBytes = 64 * 1024;

// Reads JSON text front to back without recursion: open arrays and objects
// live on an explicit stack, so the nesting limit, not the thread's stack,
// bounds the depth.
class Reader {
 public:
  explicit Reader(std::string_view input, bool keep_id_text = false)
      : keep_id_text_(keep_id_text),
        begin_(input.data()),
        p_(input.data()),
        end_(input.data() + input.size()),
        arena_(input.size() >= kArenaInputBytes ? &scratch_.arena : nullptr) {
    if (arena_ != nullptr) arena_->Recycle();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { scratch_.Release(); }

  // Reads one value; `depth` is the number of containers already open around it.
  Result<void> ReadValue(Value& out, std::size_t depth) {
    const std::size_t base = frames_.size();
    Value current;
    for (;;) {
      SkipWhitespace();
      if (AtEnd()) return UnexpectedEnd();
      const char c = *p_;
      if (c == '[' || c == '{') {
        if (depth + frames_.size() - base >= kMaxJsonDepth) {
          return Failure(Format("json: exceeded max depth of %d", kMaxJsonDepth));
        }
        ++p_;
        const bool is_object = c == '{';
        frames_.push_back(Frame{is_object, is_object ? members_.size() : elements_.size()});
        SkipWhitespace();
        if (!AtEnd() && *p_ == (is_object ? '}' : ']')) {
          ++p_;
          current = CloseFrame();
        } else {
          if (is_object) {
            Result<void> key = StartMember();
            if (!key.ok()) return key;
          }
          continue;
        }
      } else {
        Result<void> scalar = ReadScalar(current);
        if (!scalar.ok()) return scalar;
      }
      // Hand the finished value to its container; close containers that end.
      for (;;) {
        if (frames_.size() == base) {
          out = std::move(current);
          return {};
        }
        const bool in_object = frames_.back().is_object;
        if (in_object) {
          members_.back().value = std::move(current);
        } else {
          elements_.push_back(std::move(current));
        }
        SkipWhitespace();
        if (AtEnd()) return UnexpectedEnd();
        if (*p_ == ',') {
          ++p_;
          if (in_object) {
            Result<void> key = StartMember();
            if (!key.ok()) return key;
          }
          break;
        }
        if (*p_ != (in_object ? '}' : ']')) {
          return Unexpected(in_object ? "after object key:value pair" : "after array element");
        }
        ++p_;
        current = CloseFrame();
      }
    }
  }

  // Reads the members of the top-level object into `fields`.
  Result<void> ReadRecord(std::span<const JsonField> fields) {
    SkipWhitespace();
    if (AtEnd()) return UnexpectedEnd();
    if (*p_ == 'n') {
      Result<void> null = ReadLiteral("null");
      if (!null.ok()) return null;
      return ExpectEnd();
    }
    if (*p_ != '{') {
      Value other;
      Result<void> read = ReadValue(other, 0);
      if (!read.ok()) return read;
      Result<void> end = ExpectEnd();
      if (!end.ok()) return end;
      return Failure(Format("json: cannot unmarshal %s into a record", KindName(other)));
    }
    ++p_;
    std::optional<Failure> mismatch;
    SkipWhitespace();
    if (!AtEnd() && *p_ == '}') {
      ++p_;
      return ExpectEnd();
    }
    for (;;) {
      // The key's text, if it had to be decoded, must outlive the member's
      // value, which may decode into the shared scratch text.
      std::string decoded_key;
      std::string_view key;
      Result<void> read_key = ReadKey(decoded_key, key);
      if (!read_key.ok()) return read_key;
      Result<void> member = ReadMember(key, fields, mismatch);
      if (!member.ok()) return member;
      SkipWhitespace();
      if (AtEnd()) return UnexpectedEnd();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return Unexpected("after object key:value pair");
      ++p_;
      break;
    }
    Result<void> end = ExpectEnd();
    if (!end.ok()) return end;
    if (mismatch) return *mismatch;
    return {};
  }

  Result<void> ExpectEnd() {
    SkipWhitespace();
    if (!AtEnd()) return Unexpected("after top-level value");
    return {};
  }

 private:
  bool AtEnd() const { return p_ == end_; }

  void SkipWhitespace() {
    // Compact JSON has none: one comparison tells for most bytes. A single
    // space or line end is common too; longer runs are scanned in blocks,
    // out of line.
    if (!AtWhitespace()) return;
    ++p_;
    if (AtWhitespace()) SkipWhitespaceRun();
  }

  [[gnu::noinline]] void SkipWhitespaceRun() { p_ += json_scan::WhitespaceRun(p_, end_); }

  bool AtWhitespace() const {
    return p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t');
  }

  Failure UnexpectedEnd() const { return Failure("unexpected end of JSON input"); }

  Failure Unexpected(std::string_view context) const {
    if (AtEnd()) return UnexpectedEnd();
    const auto c = static_cast<unsigned char>(*p_);
    std::string shown(1, static_cast<char>(c));
    if (c < 0x20 || c >= 0x7F) shown = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    return Failure(Format("invalid character '%s' %s at offset %d", shown, context,
                          static_cast<std::int64_t>(p_ - begin_)));
  }

  // Moves the innermost container's pending contents into its value.
  Value CloseFrame() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (!frame.is_object) return elements_.SplitOff(frame.start, arena_);
    Value map = Value::Map::FromUnsorted(
        std::span<Member>(members_.begin() + frame.start, members_.end()), arena_);
    members_.Truncate(frame.start);
    return map;
  }

  // Puts the next member of the innermost object on the stack with its key.
  Result<void> StartMember() {
    std::string_view key;
    Result<void> read = ReadKey(text_, key);
    if (read.ok()) members_.emplace_back(CompactString::InBuffer(key, end_, arena_));
    return read;
  }

  // Reads `"key"` and the colon after it, with the whitespace around them.
  Result<void> ReadKey(std::string& scratch, std::string_view& key) {
    // Compact JSON: a plain key, its colon right after it.
    if (p_ != end_ && *p_ == '"') {
      const char* start = p_++;
      SkipPlainStringBytes();
      if (end_ - p_ >= 2 && p_[0] == '"' && p_[1] == ':') {
        key = std::string_view(start + 1, p_);
        p_ += 2;
        return {};
      }
      p_ = start;
    }
    return ReadKeyWithWhitespaceOrEscapes(scratch, key);
  }

  [[gnu::noinline]] Result<void> ReadKeyWithWhitespaceOrEscapes(std::string& scratch,
                                                                std::string_view& key) {
    SkipWhitespace();
    if (AtEnd()) return UnexpectedEnd();
    if (*p_ != '"') return Unexpected("looking for beginning of object key string");
    Result<void> read = ReadString(scratch, key);
    if (!read.ok()) return read;
    SkipWhitespace();
    if (AtEnd()) return UnexpectedEnd();
    if (*p_ != ':') return Unexpected("after object key");
    ++p_;
    return {};
  }

  Result<void> ReadScalar(Value& out) {
    switch (*p_) {
      case '"': {
        std::string_view text;
        Result<void> read = ReadString(text_, text);
        if (!read.ok()) return read;
        out = Value(CompactString::InBuffer(text, end_, arena_));
        return {};
      }
      case 't':
        out = true;
        return ReadLiteral("true");
      case 'f':
        out = false;
        return ReadLiteral("false");
      case 'n':
        out = nullptr;
        return ReadLiteral("null");
      default: {
        const char* start = p_;
        Result<void> read = ReadNumber(out);
        if (keep_id_text_ && read.ok()) [[unlikely]] {
          if (AtMessageId()) out = Value::Encoded(std::string_view(start, p_ - start));
        }
        return read;
      }
    }
  }

  // Whether the value being read is the "id" of a message: a member of the
  // top-level object, or of an object in the top-level array.
  bool AtMessageId() const {
    const bool message = frames_.size() == 1 || (frames_.size() == 2 && !frames_[0].is_object);
    return message && frames_.back().is_object && members_.back().key == "id";
  }

  Result<void> ReadLiteral(std::string_view literal) {
    for (char expected : literal) {
      if (AtEnd()) return UnexpectedEnd();
      if (*p_ != expected) return Unexpected("in literal");
      ++p_;
    }
    return {};
  }

  // Validates a number and converts it. Digits are gathered during the
  // validation so that the common short numbers skip the general conversion.
  Result<void> ReadNumber(Value& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (!Digit()) return Unexpected("looking for beginning of value");
    std::uint64_t mantissa = 0;
    int significant_digits = 0;
    int exponent = 0;
    auto gather = [&] {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p_++ - '0');
      if (mantissa != 0) ++significant_digits;
    };
    if (*p_ == '0') {
      ++p_;
    } else {
      while (Digit() && significant_digits < 19) gather();
      while (Digit()) ++p_, ++significant_digits;
    }
    if (!AtEnd() && *p_ == '.') {
      ++p_;
      if (!Digit()) return Unexpected("after decimal point in numeric literal");
      while (Digit() && significant_digits < 19) gather(), --exponent;
      while (Digit()) ++p_, ++significant_digits;
    }
    if (!AtEnd() && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      const bool negative_exponent = !AtEnd() && *p_ == '-';
      if (!AtEnd() && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digit()) return Unexpected("in exponent of numeric literal");
      int written = 0;
      while (Digit()) {
        // Past this an exponent is far out of every fast path's reach.
        if (written < kExponentCap) written = written * 10 + (*p_ - '0');
        ++p_;
      }
      exponent += negative_exponent ? -written : written;
    }
    if (significant_digits <= 19) {
      // Clinger's fast path: a mantissa and a power of ten that are both exact
      // doubles make one multiplication or division round correctly, exactly
      // as the general conversion does. An integer alone is rounded once by
      // its conversion.
      const bool exact_mantissa = mantissa <= kLargestExactMantissa;
      if (exponent == 0 || (exact_mantissa && exponent >= -22 && exponent <= 22)) {
        double value = static_cast<double>(mantissa);
        if (exponent < 0) value /= kExactPowersOfTen[-exponent];
        if (exponent > 0) value *= kExactPowersOfTen[exponent];
        out = negative ? -value : value;
        return {};
      }
    }
    return ConvertNumber(start, out);
  }

  // The general conversion of the validated number text from `start` to `p_`.
  Result<void> ConvertNumber(const char* start, Value& out) {
    double number = 0;
    auto [end, ec] = std::from_chars(start, p_, number);
    if (ec == std::errc::result_out_of_range) {
      // Tiny magnitudes round to zero or a subnormal; huge ones are refused.
      std::string text(start, p_);
      number = std::strtod(text.c_str(), nullptr);
      if (std::isinf(number)) {
        return Failure(Format("json: cannot unmarshal number %s: value out of range", text));
      }
    }
    out = number;
    return {};
  }

  bool Digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }

  void SkipPlainStringBytes() {
    // Most strings end within their first block, which is looked at here;
    // longer runs go on many bytes at a time.
    if (end_ - p_ >= static_cast<std::ptrdiff_t>(byte_block::kBytes)) {
      const std::size_t plain = byte_block::FirstMarked(SpecialBytes(byte_block::Load(p_)));
      p_ += plain;
      if (plain < byte_block::kBytes) return;
    }
    p_ += json_scan::PlainStringRun(p_, end_);
  }

  // Reads a string literal at `p_` (on its opening quote). `text` views its
  // text: in the input when the literal is plain ASCII with no escape, as
  // most are, else in `scratch`, where it was decoded.
  Result<void> ReadString(std::string& scratch, std::string_view& text) {
    ++p_;
    const char* run = p_;
    SkipPlainStringBytes();
    if (p_ != end_ && *p_ == '"') {
      text = std::string_view(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      return {};
    }
    scratch.assign(run, p_);
    Result<void> read = DecodeRestOfString(scratch);
    text = scratch;
    return read;
  }

  // Reads a string literal at `p_` (on its opening quote) into `out`.
  Result<void> ReadString(std::string& out) {
    std::string_view text;
    Result<void> read = ReadString(out, text);
    if (read.ok() && text.data() != out.data()) out.assign(text);
    return read;
  }

  // Goes on with a string literal from `p_`, appending its text to `out`.
  // Kept out of line: most strings need no decoding, and their reading stays
  // small enough to be inlined where it is called.
  [[gnu::noinline]] Result<void> DecodeRestOfString(std::string& out) {
    for (;;) {
      if (AtEnd()) return UnexpectedEnd();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c == '\\') {
        Result<void> escape = ReadEscape(out);
        if (!escape.ok()) return escape;
      } else if (c < 0x20) {
        return Unexpected("in string literal");
      } else {
        const std::size_t length = ValidUtf8SequenceLength(std::string_view(p_, end_ - p_));
        if (length == 0) {
          AppendUtf8(kReplacementCharacter, out);
          ++p_;
        } else {
          out.append(p_, length);
          p_ += length;
        }
      }
      const char* run = p_;
      SkipPlainStringBytes();
      out.append(run, p_);
    }
  }

  Result<void> ReadEscape(std::string& out) {
    ++p_;
    if (AtEnd()) return UnexpectedEnd();
    const char c = *p_++;
    switch (c) {
      case '"':
        out.push_back('"');
        return {};
      case '\\':
        out.push_back('\\');
        return {};
      case '/':
        out.push_back('/');
        return {};
      case 'b':
        out.push_back('\b');
        return {};
      case 'f':
        out.push_back('\f');
        return {};
      case 'n':
        out.push_back('\n');
        return {};
      case 'r':
        out.push_back('\r');
        return {};
      case 't':
        out.push_back('\t');
        return {};
      case 'u':
        break;
      default:
        --p_;
        return Unexpected("in string escape code");
    }
    char32_t code = 0;
    Result<void> hex = ReadHex4(code);
    if (!hex.ok()) return hex;
    if (code >= 0xD800 && code < 0xDC00) {
      // A high surrogate counts only when a low surrogate escape follows.
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* save = p_;
        p_ += 2;
        char32_t low = 0;
        if (ReadHex4(low).ok() && low >= 0xDC00 && low < 0xE000) {
          AppendUtf8(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00), out);
          return {};
        }
        p_ = save;
      }
      code = kReplacementCharacter;
    } else if (code >= 0xDC00 && code < 0xE000) {
      code = kReplacementCharacter;
    }
    AppendUtf8(code, out);
    return {};
  }

  Result<void> ReadHex4(char32_t& code) {
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return UnexpectedEnd();
      const char c = *p_;
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return Unexpected("in \\u hexadecimal character escape");
      }
      code = code * 16 + digit;
      ++p_;
    }
    return {};
  }

  // Reads the value of one member into its field, if any field takes it.
  Result<void> ReadMember(std::string_view key, std::span<const JsonField> fields,
                          std::optional<Failure>& mismatch) {
    SkipWhitespace();
    if (AtEnd()) return UnexpectedEnd();
    const JsonField* field = MatchField(key, fields);
    // A string for a string field goes straight to its place.
    if (field != nullptr && field->kind == JsonField::Kind::kString && *p_ == '"') {
      return ReadString(*static_cast<std::string*>(field->target));
    }
    Value value;
    Result<void> read = ReadValue(value, 1);
    if (read.ok() && field != nullptr) FillField(*field, std::move(value), mismatch);
    return read;
  }

  const bool keep_id_text_;
  const char* begin_;
  const char* p_;
  const char* end_;
  Scratch& scratch_ = ThreadScratch();
  std::vector<Frame>& frames_ = scratch_.frames;
  Value::List& elements_ = scratch_.elements;
  MemberStack& members_ = scratch_.members;
  std::string& text_ = scratch_.text;
  // Where the tree's small blocks come from: the thread's arena for a large
  // input, where they save the most memory, and the allocator for the small
  // messages of the request path, where its per-thread cache is quicker.
  detail::BlockArena* arena_;

  static Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
  }
};

Result<Value> ReadWhole(std::string_view json, bool keep_id_text) {
  Reader reader(json, keep_id_text);
  Value value;
  Result<void> read = reader.ReadValue(value, 0);
  if (!read.ok()) return read.failure();
  Result<void> end = reader.ExpectEnd();
  if (!end.ok()) return end.failure();
  return value;
}

}  // namespace

Result<Value> ReadJson(std::string_view json) { return ReadWhole(json, false); }

Result<Value> ReadJsonMessage(std::string_view json) { return ReadWhole(json, true); }

Result<void> ReadJsonRecord(std::string_view json, std::span<const JsonField> fields) {
  return Reader(json).ReadRecord(fields);
}

bool IsPlainJson(const Value& value) { return IsPlainJsonWithin(value, kPlainJsonDepth); }

// Mirrors Reader::ReadRecord: a map's members come in the order its text
// would list them, which is the map's own order.
Result<void> ReadValueRecord(Value value, std::span<const JsonField> fields) {
  if (value.is_null()) return {};
  if (!value.is_map()) {
    return Failure(Format("json: cannot unmarshal %s into a record", KindName(value)));
  }
  std::optional<Failure> mismatch;
  for (Member& member : value.as_map()) {
    if (const JsonField* field = MatchField(member.key, fields)) {
      FillField(*field, std::move(member.value), mismatch);
    }
  }
  if (mismatch) return *mismatch;
  return {};
}

bool EqualFoldUtf8(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    char32_t ca = 0;
    char32_t cb = 0;
    a.remove_prefix(DecodeUtf8(a, ca));
    b.remove_prefix(DecodeUtf8(b, cb));
    if (ca != cb && SimpleFold(ca) != SimpleFold(cb)) return false;
  }
  return a.empty() && b.empty();
}

}  // namespace mcp
