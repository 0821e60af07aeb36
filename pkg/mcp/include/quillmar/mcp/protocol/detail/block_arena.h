// Where the JSON reader puts the blocks of the trees it builds.
//
// A parsed tree is mostly small blocks cut to size: the elements of short
// lists and maps, and strings. Each from malloc would cost a chunk header and
// a rounding to 16 bytes, up to twice the block itself, and a call per block.
// The reader instead carves them one after the other out of chunks aligned to
// their own size, so that masking a block's address finds its chunk. A chunk
// counts the blocks still alive in it and is freed (kept for the next large
// message, up to a bound, or given back to the system) when the
// last of them is released and the reader has left it. Blocks may be released
// on any thread and in any order; the reader's own thread, which releases
// most of them, counts them without an atomic operation.
#ifndef QUILLMAR_MCP_PROTOCOL_DETAIL_BLOCK_ARENA_H_
#define QUILLMAR_MCP_PROTOCOL_DETAIL_BLOCK_ARENA_H_

#include <cstddef>
#include <cstdint>

namespace mcp::detail {

class BlockArena;
void ReleaseArenaBlock(void* block) noexcept;

// An arena allocates on one thread only: the reader keeps one per thread.
class BlockArena {
 public:
  // Larger blocks are not worth the room they would leave unused at the end
  // of a chunk; they come from the general allocator.
  static constexpr std::size_t kLargestBlock = 1024;
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  BlockArena() noexcept = default;
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  ~BlockArena() { LeaveChunk(); }

  // A block of 1 to kLargestBlock bytes, aligned to 8.
  void* Allocate(std::size_t bytes) {
    const std::size_t rounded = (bytes + kAlignment - 1) & ~(kAlignment - 1);
    if (static_cast<std::size_t>(end_ - next_) < rounded) NextChunk();
    void* block = next_;
    next_ += rounded;
    ++handed_out_;
    return block;
  }
  // Starts over at the front of the current chunk when none of its blocks is
  // alive any more, so that a thread reading small messages keeps reusing
  // the same memory.
  void Recycle() noexcept;

 private:
  static constexpr std::size_t kAlignment = 8;

  void NextChunk();
  void LeaveChunk() noexcept;

  char* chunk_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  // Blocks handed out from the current chunk and released on this arena's
  // thread, counted here rather than in the chunk so that neither needs an
  // atomic operation.
  std::uint64_t handed_out_ = 0;
  std::uint64_t released_here_ = 0;

  // Gives back a block that a BlockArena handed out, from any thread.
  friend void ReleaseArenaBlock(void* block) noexcept;
};

}  // namespace mcp::detail

#endif  // QUILLMAR_MCP_PROTOCOL_DETAIL_BLOCK_ARENA_H_
