/*
 * Checks, decodes and encodes UTF-8 one code point at a time, and folds the case of single code
 * points. ValidUtf8SequenceLength alone judges what is valid; IsValidUtf8 and DecodeUtf8 both go
 * through it, so they accept the same bytes. Encoding and folding take a code point as given and
 * do not check it.
 */
#include "protocol/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "protocol/json_scan.h"

namespace mcp {
namespace {

struct FoldPair {
  char32_t from;
  char32_t to;
};

// Must be in ascending order of `from`, because SimpleFold searches it by halves.
constexpr FoldPair kFoldTable[] = {
#include "protocol/case_folding_table.inc"
};

}  // namespace

std::size_t ValidUtf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c = b[0];
  if (c < 0x80) return 1;
  auto continuation = [&](std::size_t i) { return i < n && (b[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms: C1 BF would decode to
  // 0x7F, which is one byte.
  if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return 0;
    // Reject overlong forms (E0 80..9F) and surrogates (ED A0..BF).
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;
    if (b[1] < low || b[1] > high) return 0;
    return continuation(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return 0;
    // Reject overlong forms (F0 80..8F) and code points above U+10FFFF.
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    if (b[1] < low || b[1] > high) return 0;
    return continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

bool IsValidUtf8(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    // Runs of ASCII, the common case, many bytes at a time.
    p += json_scan::AsciiRun(p, end);
    // Has to come before the length check, which gives 0 for empty text and would make a valid end
    // look like an error.
    if (p == end) return true;
    const std::size_t length = ValidUtf8SequenceLength(std::string_view(p, end - p));
    if (length == 0) return false;
    p += length;
  }
}

std::size_t DecodeUtf8(std::string_view text, char32_t& code) {
  const std::size_t length = ValidUtf8SequenceLength(text);
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  switch (length) {
    case 1:
      code = b[0];
      return 1;
    case 2:
      code = ((b[0] & 0x1F) << 6) | (b[1] & 0x3F);
      return 2;
    case 3:
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
      code = ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F);
      return 3;
    case 4:
      code = ((b[0] & 0x07) << 18) | ((b[1] & 0x3F) << 12) | ((b[2] & 0x3F) << 6) | (b[3] & 0x3F);
      return 4;
    default:
      // One byte is used up even here, so a loop over broken text still moves on. Empty text also
      // gives 1, so the caller must test for the end first.
      code = kReplacementCharacter;
      return 1;
  }
}

// `code` must be a Unicode scalar value: a surrogate would come out as three bytes that
// ValidUtf8SequenceLength rejects. U+00E9 becomes C3 A9.
void AppendUtf8(char32_t code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

char32_t SimpleFold(char32_t code) {
  if (code < 0x80) return (code >= 'A' && code <= 'Z') ? code + ('a' - 'A') : code;
  const auto* it = std::lower_bound(std::begin(kFoldTable), std::end(kFoldTable), code,
                                    [](const FoldPair& pair, char32_t c) { return pair.from < c; });
  return it != std::end(kFoldTable) && it->from == code ? it->to : code;
}

}  // namespace mcp
