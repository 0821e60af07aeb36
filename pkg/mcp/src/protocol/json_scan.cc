/*
 * Counts how many leading bytes of a range belong to a run of plain string text, whitespace or
 * ASCII, returning the distance to the first byte that does not, or the whole length. The block
 * scanners take only full blocks, mark the run-ending bytes in each, and hand what is left to a
 * narrower scanner or a bytewise loop, so nothing at or past `end` is read. The table `active`
 * holds one scanner of each kind; it starts with the sixteen-byte set and is overwritten with the
 * widest supported one during static initialization.
 */
#include "protocol/json_scan.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "quillmar/mcp/protocol/detail/byte_block.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mcp::json_scan {
namespace {

// Entries not set here stay false: control bytes and everything from 0x80 up. 0x7F counts as
// plain, as it does in the word scanner, so a run ends at the same byte whichever of the two
// reaches it.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  table['"'] = table['\\'] = false;
  return table;
}();

bool IsWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The cast to unsigned char keeps the table index within 0 to 255; where char is signed, byte 0xC3
// would otherwise index at -61.
std::size_t PlainStringTail(const char* p, const char* end) {
  const char* q = p;
  while (q != end && kPlainStringByte[static_cast<unsigned char>(*q)]) ++q;
  return static_cast<std::size_t>(q - p);
}

std::size_t WhitespaceTail(const char* p, const char* end) {
  const char* q = p;
  while (q != end && IsWhitespace(*q)) ++q;
  return static_cast<std::size_t>(q - p);
}

// Eight bytes in a word. Subtracting a byte from each lane borrows out of the
// lanes below it, and only those, so the lowest marked lane is always right;
// lanes above it may be marked wrongly, which the first-lane search ignores.
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// Marks a lane by its top bit, for `n` up to 0x80. With n = 0x20, a lane of 0x1F becomes 0xFF and
// is marked, while 0x20 becomes 0 and is not. If 0x20 sits just above that 0x1F, the borrow turns
// it into 0xFF too, which is the wrong mark that the lowest-lane search passes over. Lanes from
// 0x80 up are dropped by `~word`, so a caller that wants them must add `word & kHighs`.
std::uint64_t LanesBelow(std::uint64_t word, unsigned char n) {
  return (word - kOnes * n) & ~word & kHighs;
}

// The XOR turns a lane equal to `c` into zero, the one value below 1.
std::uint64_t LanesEqual(std::uint64_t word, unsigned char c) {
  return LanesBelow(word ^ (kOnes * c), 1);
}

// With a little-endian load the lowest lane is the first byte in memory, so the lowest set bit
// divided by eight is that byte's offset: a mark in lane 3 is bit 31, and 31 / 8 = 3. Combining
// the marks with OR keeps this right, since the lowest mark of each part is right.
std::size_t PlainStringRunWord8(const char* p, const char* end) {
  const char* q = p;
  for (; end - q >= 8; q += 8) {
    std::uint64_t word;
    // `q` may have any alignment, so the word is copied rather than read through a cast pointer.
    std::memcpy(&word, q, sizeof word);
    const std::uint64_t marks =
        (word & kHighs) | LanesBelow(word, 0x20) | LanesEqual(word, '"') | LanesEqual(word, '\\');
    if (marks != 0) return static_cast<std::size_t>(q - p) + std::countr_zero(marks) / 8;
  }
  return static_cast<std::size_t>(q - p) + PlainStringTail(q, end);
}

// Whitespace has no word version; this entry only completes the eight-byte set with the bytewise
// loop.
std::size_t WhitespaceRunWord8(const char* p, const char* end) { return WhitespaceTail(p, end); }

// Testing the top bits needs no subtraction, so no borrow arises and every marked lane is exact.
std::size_t AsciiRunWord8(const char* p, const char* end) {
  const char* q = p;
  for (; end - q >= 8; q += 8) {
    std::uint64_t word;
    std::memcpy(&word, q, sizeof word);
    if (const std::uint64_t high = word & kHighs; high != 0) {
      return static_cast<std::size_t>(q - p) + std::countr_zero(high) / 8;
    }
  }
  while (q != end && static_cast<unsigned char>(*q) < 0x80) ++q;
  return static_cast<std::size_t>(q - p);
}

#if defined(__x86_64__)

// The bytes of `block` that end a plain string run, one bit each.
unsigned PlainStringEnds16(__m128i block) {
  // As signed bytes, control bytes and those from 0x80 on are below 0x20.
  const __m128i special = _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                                       _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
  // Bit i of the mask stands for byte i of the block, so the callers' countr_zero gives the offset
  // directly, with no division.
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

unsigned WhitespaceBytes16(__m128i block) {
  const __m128i space = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8(' ')),
                                     _mm_cmpeq_epi8(block, _mm_set1_epi8('\n')));
  const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r')),
                                     _mm_cmpeq_epi8(block, _mm_set1_epi8('\t')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(space, other)));
}

std::size_t PlainStringRunBlock16(const char* p, const char* end) {
  const char* q = p;
  for (; end - q >= 16; q += 16) {
    const unsigned ends = PlainStringEnds16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    if (ends != 0) return static_cast<std::size_t>(q - p) + std::countr_zero(ends);
  }
  return static_cast<std::size_t>(q - p) + PlainStringRunWord8(q, end);
}

std::size_t WhitespaceRunBlock16(const char* p, const char* end) {
  const char* q = p;
  for (; end - q >= 16; q += 16) {
    // The complement also sets the upper sixteen bits, which stand for no byte. Without `& 0xFFFF`
    // a block of sixteen spaces would give 0xFFFF0000 and end the run at offset 16 instead of
    // going on.
    const unsigned others =
        ~WhitespaceBytes16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))) & 0xFFFF;
    if (others != 0) return static_cast<std::size_t>(q - p) + std::countr_zero(others);
  }
  return static_cast<std::size_t>(q - p) + WhitespaceTail(q, end);
}

std::size_t AsciiRunBlock16(const char* p, const char* end) {
  const char* q = p;
  for (; end - q >= 16; q += 16) {
    // movemask gathers the top bit of each byte, which is set exactly for non-ASCII bytes, so no
    // comparison is needed.
    const auto high = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
    if (high != 0) return static_cast<std::size_t>(q - p) + std::countr_zero(high);
  }
  return static_cast<std::size_t>(q - p) + AsciiRunWord8(q, end);
}

// The attribute lets the compiler use AVX2 in this function alone, so it may be called only on a
// CPU that has it; SupportedWidths lists kBlock32 only then.
[[gnu::target("avx2")]] std::size_t PlainStringRunBlock32(const char* p, const char* end) {
  const char* q = p;
  for (; end - q >= 32; q += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    // The signed comparison is written as 0x20 greater than the byte, so bytes from 0x80 up,
    // negative here, are caught along with control bytes.
    const __m256i special =
        _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), block),
                        _mm256_or_si256(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('"')),
                                        _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\\'))));
    const auto ends = static_cast<std::uint32_t>(_mm256_movemask_epi8(special));
    if (ends != 0) return static_cast<std::size_t>(q - p) + std::countr_zero(ends);
  }
  // At most 31 bytes are left, and each narrower scanner takes its share: a plain run of 61 bytes
  // is counted as 32 + 16 + 8 + 5.
  return static_cast<std::size_t>(q - p) + PlainStringRunBlock16(q, end);
}

[[gnu::target("avx2")]] std::size_t WhitespaceRunBlock32(const char* p, const char* end) {
  const char* q = p;
  for (; end - q >= 32; q += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i space = _mm256_or_si256(_mm256_cmpeq_epi8(block, _mm256_set1_epi8(' ')),
                                          _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\n')));
    const __m256i other = _mm256_or_si256(_mm256_cmpeq_epi8(block, _mm256_set1_epi8('\r')),
                                          _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\t')));
    // All 32 bits stand for bytes here, so the complement needs no mask as it does for sixteen.
    const auto others =
        ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(space, other)));
    if (others != 0) return static_cast<std::size_t>(q - p) + std::countr_zero(others);
  }
  return static_cast<std::size_t>(q - p) + WhitespaceRunBlock16(q, end);
}

[[gnu::target("avx2")]] std::size_t AsciiRunBlock32(const char* p, const char* end) {
  const char* q = p;
  for (; end - q >= 32; q += 32) {
    const auto high = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q))));
    if (high != 0) return static_cast<std::size_t>(q - p) + std::countr_zero(high);
  }
  return static_cast<std::size_t>(q - p) + AsciiRunBlock16(q, end);
}

// SupportedWidths returns a prefix of this array and its last element is taken as the widest, so
// the order must stay narrowest first.
constexpr Width kAllWidths[] = {Width::kWord8, Width::kBlock16, Width::kBlock32};

bool CpuHasAvx2() {
  // Fills in the CPU data that __builtin_cpu_supports reads, so the question can be asked during
  // static initialization.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

#else

// The compiler's sixteen-byte vectors: NEON on Arm, words elsewhere.
std::size_t PlainStringRunBlock16(const char* p, const char* end) {
  const char* q = p;
  for (; end - q >= static_cast<std::ptrdiff_t>(byte_block::kBytes); q += byte_block::kBytes) {
    const byte_block::Block block = byte_block::Load(q);
    // A result below kBytes is the offset of the first byte that ends the run; otherwise the whole
    // block is plain and the loop goes on.
    const std::size_t plain =
        byte_block::FirstMarked(byte_block::ControlOrNonAscii(block) |
                                byte_block::Equal(block, '"') | byte_block::Equal(block, '\\'));
    if (plain < byte_block::kBytes) return static_cast<std::size_t>(q - p) + plain;
  }
  return static_cast<std::size_t>(q - p) + PlainStringRunWord8(q, end);
}

std::size_t WhitespaceRunBlock16(const char* p, const char* end) { return WhitespaceTail(p, end); }

std::size_t AsciiRunBlock16(const char* p, const char* end) {
  const char* q = p;
  for (; end - q >= static_cast<std::ptrdiff_t>(byte_block::kBytes); q += byte_block::kBytes) {
    const std::size_t ascii = byte_block::FirstMarked(byte_block::NonAscii(byte_block::Load(q)));
    if (ascii < byte_block::kBytes) return static_cast<std::size_t>(q - p) + ascii;
  }
  return static_cast<std::size_t>(q - p) + AsciiRunWord8(q, end);
}

constexpr Width kAllWidths[] = {Width::kWord8, Width::kBlock16};

#endif

// A width this build has no scanners for gets the sixteen-byte set, as kBlock32 does away from
// x86-64.
Scanners ScannersOf(Width width) {
  switch (width) {
    case Width::kWord8:
      return {&PlainStringRunWord8, &WhitespaceRunWord8, &AsciiRunWord8};
    case Width::kBlock16:
      return {&PlainStringRunBlock16, &WhitespaceRunBlock16, &AsciiRunBlock16};
    case Width::kBlock32:
#if defined(__x86_64__)
      return {&PlainStringRunBlock32, &WhitespaceRunBlock32, &AsciiRunBlock32};
#else
      break;
#endif
  }
  return {&PlainStringRunBlock16, &WhitespaceRunBlock16, &AsciiRunBlock16};
}

}  // namespace

std::span<const Width> SupportedWidths() {
#if defined(__x86_64__)
  // The CPU is asked once, on the first call; without AVX2 the count of 2 cuts kBlock32 off the
  // end.
  static const std::size_t count = CpuHasAvx2() ? 3 : 2;
  return std::span<const Width>(kAllWidths, count);
#else
  return kAllWidths;
#endif
}

// Replaces all three pointers together, so the scanners in use belong to one width.
void UseWidth(Width width) { active = ScannersOf(width); }

// Sixteen bytes at a time, which every CPU the program runs on has, until the
// CPU's widest is chosen: a value read while other statics start is scanned
// correctly too.
constinit Scanners active = {&PlainStringRunBlock16, &WhitespaceRunBlock16, &AsciiRunBlock16};

namespace {
// The variable exists only for its initializer, which runs UseWidth during start-up; the comma
// operator gives it a value to hold.
const bool kWidestChosen = (UseWidth(SupportedWidths().back()), true);
}  // namespace

}  // namespace mcp::json_scan
