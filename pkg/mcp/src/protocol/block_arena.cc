#include "quillmar/mcp/protocol/detail/block_arena.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace mcp::detail {
namespace {

// The front of every chunk. While the arena allocates from the chunk, the
// count is kOpen less the blocks released on other threads, so it cannot
// reach zero; leaving the chunk, the arena takes off kOpen less the blocks it
// handed out and plus those released on its own thread, which leaves the
// count of blocks alive.
struct ChunkHeader {
  std::atomic<std::uint64_t> count;
  // The arena allocating from the chunk, while it does, or null.
  std::atomic<BlockArena*> owner;
};

constexpr std::uint64_t kOpen = std::uint64_t{1} << 40;
constexpr std::size_t kHeaderBytes = 16;
static_assert(sizeof(ChunkHeader) <= kHeaderBytes);

ChunkHeader* HeaderOf(void* chunk) { return static_cast<ChunkHeader*>(chunk); }

// The arena that last took a chunk on this thread.
thread_local BlockArena* this_thread_arena = nullptr;

// Chunks are mapped from the system rather than taken from malloc: an aligned
// malloc block has its header on the page before it, which would add a page
// in use to every chunk.
char* MapChunk() {
  constexpr std::size_t kSpan = 2 * BlockArena::kChunkBytes;
  void* mapped = mmap(nullptr, kSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  // Keeps the aligned chunk within the span and unmaps what is around it.
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t chunk =
      (start + BlockArena::kChunkBytes - 1) & ~(BlockArena::kChunkBytes - 1);
  const std::uintptr_t chunk_end = chunk + BlockArena::kChunkBytes;
  if (chunk != start) munmap(mapped, chunk - start);
  if (chunk_end != start + kSpan)
    munmap(reinterpret_cast<void*>(chunk_end), start + kSpan - chunk_end);
  return reinterpret_cast<char*>(chunk);
}

// Freed chunks kept for the next large message, shared by all threads. A
// fresh mapping costs a page fault and the zeroing of each of its pages and
// an unmapping costs a flush of the TLB: for a tree of a megabyte, more than
// reading its JSON. Past kKeptChunks a freed chunk goes back to the system at
// once, so the memory kept stays bounded. A chunk is taken or kept once per
// 64 KiB of tree, so a lock costs nothing worth counting.
class KeptChunks {
 public:
  static constexpr std::size_t kKeptChunks = 64;

  char* Take() {
    std::lock_guard lock(mutex_);
    return count_ == 0 ? nullptr : chunks_[--count_];
  }
  bool Keep(char* chunk) {
    std::lock_guard lock(mutex_);
    if (count_ == kKeptChunks) return false;
    chunks_[count_++] = chunk;
    return true;
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
  char* chunks_[kKeptChunks] = {};
};

// Never destroyed: arenas of threads still running at exit give chunks back.
KeptChunks& Kept() {
  static KeptChunks* const kept = new KeptChunks;
  return *kept;
}

char* TakeChunk() {
  if (char* chunk = Kept().Take()) return chunk;
  return MapChunk();
}

void FreeChunk(char* chunk) noexcept {
  if (!Kept().Keep(chunk)) munmap(chunk, BlockArena::kChunkBytes);
}

// Takes `count` off the chunk's count and frees the chunk if that was all.
void Drop(char* chunk, std::uint64_t count) noexcept {
  if (HeaderOf(chunk)->count.fetch_sub(count, std::memory_order_acq_rel) == count) {
    HeaderOf(chunk)->~ChunkHeader();
    FreeChunk(chunk);
  }
}

}  // namespace

void BlockArena::Recycle() noexcept {
  if (chunk_ == nullptr || handed_out_ == 0) return;
  // Acquire: whatever other threads did with the released blocks is done
  // before their memory is handed out again.
  const std::uint64_t released_elsewhere =
      kOpen - HeaderOf(chunk_)->count.load(std::memory_order_acquire);
  if (released_here_ + released_elsewhere != handed_out_) return;
  HeaderOf(chunk_)->count.store(kOpen, std::memory_order_relaxed);
  next_ = chunk_ + kHeaderBytes;
  handed_out_ = released_here_ = 0;
}

void BlockArena::NextChunk() {
  Recycle();
  if (chunk_ != nullptr && next_ == chunk_ + kHeaderBytes) return;
  char* chunk = TakeChunk();
  new (chunk) ChunkHeader{kOpen, this};
  LeaveChunk();
  this_thread_arena = this;
  chunk_ = chunk;
  next_ = chunk_ + kHeaderBytes;
  end_ = chunk_ + kChunkBytes;
}

void BlockArena::LeaveChunk() noexcept {
  if (chunk_ != nullptr) {
    HeaderOf(chunk_)->owner.store(nullptr, std::memory_order_relaxed);
    Drop(chunk_, kOpen - handed_out_ + released_here_);
  }
  chunk_ = next_ = end_ = nullptr;
  handed_out_ = released_here_ = 0;
}

void ReleaseArenaBlock(void* block) noexcept {
  if (block == nullptr) return;
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  char* chunk = reinterpret_cast<char*>(address & ~std::uintptr_t{BlockArena::kChunkBytes - 1});
  // Only the owner's thread sets the owner to its own arena, so a match here
  // is this thread's current chunk.
  BlockArena* owner = HeaderOf(chunk)->owner.load(std::memory_order_relaxed);
  if (owner != nullptr && owner == this_thread_arena) {
    ++owner->released_here_;
    return;
  }
  Drop(chunk, 1);
}

}  // namespace mcp::detail
