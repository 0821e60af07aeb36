#include "pkg/mcp/protocol/block_arena.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace mcp::value_internal {
namespace {

// The front of every chunk. While the arena allocates from the chunk, the
// count is kOpen less the blocks released, so it cannot reach zero; leaving
// the chunk, the arena takes off kOpen less the blocks it handed out, which
// leaves the count of blocks alive.
struct ChunkHeader {
  std::atomic<std::uint64_t> count;
};

constexpr std::uint64_t kOpen = std::uint64_t{1} << 40;
constexpr std::size_t kHeaderBytes = 16;
static_assert(sizeof(ChunkHeader) <= kHeaderBytes);

ChunkHeader* HeaderOf(void* chunk) { return static_cast<ChunkHeader*>(chunk); }

// Takes `count` off the chunk's count and frees the chunk if that was all.
void Drop(char* chunk, std::uint64_t count) noexcept {
  if (HeaderOf(chunk)->count.fetch_sub(count, std::memory_order_acq_rel) == count) {
    HeaderOf(chunk)->~ChunkHeader();
    std::free(chunk);
  }
}

}  // namespace

void BlockArena::Recycle() noexcept {
  if (chunk_ == nullptr || handed_out_ == 0) return;
  // Acquire: whatever other threads did with the released blocks is done
  // before their memory is handed out again.
  const std::uint64_t released = kOpen - HeaderOf(chunk_)->count.load(std::memory_order_acquire);
  if (released != handed_out_) return;
  HeaderOf(chunk_)->count.store(kOpen, std::memory_order_relaxed);
  next_ = chunk_ + kHeaderBytes;
  handed_out_ = 0;
}

void BlockArena::NextChunk() {
  Recycle();
  if (chunk_ != nullptr && next_ == chunk_ + kHeaderBytes) return;
  void* chunk = std::aligned_alloc(kChunkBytes, kChunkBytes);
  if (chunk == nullptr) throw std::bad_alloc();
  new (chunk) ChunkHeader{kOpen};
  LeaveChunk();
  chunk_ = static_cast<char*>(chunk);
  next_ = chunk_ + kHeaderBytes;
  end_ = chunk_ + kChunkBytes;
  handed_out_ = 0;
}

void BlockArena::LeaveChunk() noexcept {
  if (chunk_ != nullptr) Drop(chunk_, kOpen - handed_out_);
  chunk_ = next_ = end_ = nullptr;
}

void ReleaseArenaBlock(void* block) noexcept {
  if (block == nullptr) return;
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  Drop(reinterpret_cast<char*>(address & ~std::uintptr_t{BlockArena::kChunkBytes - 1}), 1);
}

}  // namespace mcp::value_internal
