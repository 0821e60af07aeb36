// Sixteen bytes of text looked at at once, in a vector of the compiler's:
// GCC and Clang lower it to SSE2 on x86-64 and to NEON on Arm. The JSON
// reader and writer find the bytes that end a plain run of a string with it,
// and WebSocket frames are unmasked with it. Short texts are copied here too.
#ifndef QUILLMAR_MCP_PROTOCOL_DETAIL_BYTE_BLOCK_H_
#define QUILLMAR_MCP_PROTOCOL_DETAIL_BYTE_BLOCK_H_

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

// Copies `n` bytes (fewer than kBytes) in two overlapping fixed-size moves
// rather than a call to memcpy, which costs more than the copy for the few
// bytes of a short string; a known `n` folds it into a store or two.
inline void CopyShort(void* to, const void* from, std::size_t n) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  if (n >= 8) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else if (n > 0) {
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  }
}

// The `n` bytes from `bytes` (fewer than kBytes) in the front of a block whose
// other bytes are zero.
inline Block LoadPartial(const void* bytes, std::size_t n) {
  unsigned char block[kBytes] = {};
  CopyShort(block, bytes, n);
  return Load(block);
}

// The first `n` bytes of `bytes` (at most kBytes - 2, all kBytes of which
// must be readable) moved up by two bytes, behind the two bytes `head`, with
// zeros after them: built in a register and stored whole, so that reading the
// block back as a whole is not held up by a dozen smaller stores.
inline Block BehindTwoBytes(const void* bytes, std::size_t n, std::uint16_t head) {
  using Words = std::uint64_t __attribute__((vector_size(16)));
  constexpr Block kPositions = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const Block moved = __builtin_shufflevector(Load(bytes), Block{}, 16, 16, 0, 1, 2, 3, 4, 5, 6, 7,
                                              8, 9, 10, 11, 12, 13);
  const Block kept = reinterpret_cast<Block>(kPositions < static_cast<unsigned char>(n + 2));
  return (moved & kept) | reinterpret_cast<Block>(Words{head, 0});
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

#endif  // QUILLMAR_MCP_PROTOCOL_DETAIL_BYTE_BLOCK_H_
