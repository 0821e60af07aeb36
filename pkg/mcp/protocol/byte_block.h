// Sixteen bytes of text looked at at once, in a vector of the compiler's:
// GCC and Clang lower it to SSE2 on x86-64 and to NEON on Arm. The JSON
// reader and writer find the bytes that end a plain run of a string with it,
// and WebSocket frames are unmasked with it.
#ifndef MCP_PROTOCOL_BYTE_BLOCK_H_
#define MCP_PROTOCOL_BYTE_BLOCK_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mcp::byte_block {

using Block = unsigned char __attribute__((vector_size(16)));
using SignedBlock = signed char __attribute__((vector_size(16)));
inline constexpr std::size_t kBytes = sizeof(Block);
static_assert(std::endian::native == std::endian::little, "FirstMarked counts from the low end");

// The sixteen bytes from `bytes`, which must all be readable.
inline Block Load(const void* bytes) {
  Block block;
  std::memcpy(&block, bytes, sizeof block);
  return block;
}

// The `n` bytes from `bytes` (fewer than kBytes) in the front of a block whose
// other bytes are left unspecified: two overlapping fixed-size moves rather
// than a call to memcpy for a string's last few bytes.
inline Block LoadPartial(const void* bytes, std::size_t n) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  unsigned char to[kBytes] = {};
  if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
  return Load(to);
}

// Marks with 0xFF the control bytes (below 0x20) and every byte from 0x80 on:
// as signed bytes, they are below 0x20 together.
inline Block ControlOrNonAscii(Block block) {
  return reinterpret_cast<Block>(reinterpret_cast<SignedBlock>(block) < 0x20);
}

// Marks with 0xFF every byte from 0x80 on.
inline Block NonAscii(Block block) {
  return reinterpret_cast<Block>(reinterpret_cast<SignedBlock>(block) < 0);
}

// Marks with 0xFF the bytes equal to `c`.
inline Block Equal(Block block, unsigned char c) { return reinterpret_cast<Block>(block == c); }

// Whether any byte is marked.
inline bool AnyMarked(Block marks) {
  std::uint64_t halves[2];
  std::memcpy(halves, &marks, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The position of the first marked byte, or kBytes when there is none.
inline std::size_t FirstMarked(Block marks) {
  std::uint64_t halves[2];
  std::memcpy(halves, &marks, sizeof halves);
  if (halves[0] != 0) return static_cast<std::size_t>(std::countr_zero(halves[0])) / 8;
  if (halves[1] != 0) return 8 + static_cast<std::size_t>(std::countr_zero(halves[1])) / 8;
  return kBytes;
}

}  // namespace mcp::byte_block

#endif  // MCP_PROTOCOL_BYTE_BLOCK_H_
