// The process's `operator new` and `operator delete`: small blocks are kept in
// a cache of each thread and handed out again without going through malloc.
//
// Every message builds and drops a few dozen small nodes (value-tree vectors,
// strings, reply buffers). glibc spends 150-200 instructions on one malloc and
// free pair, several times what answering a small message otherwise costs per
// node; a per-thread stack of freed blocks of each size class does the same
// work in a dozen. Preloading jemalloc, tcmalloc or mimalloc instead cost
// throughput or raised the idle footprint past what the server needs.
//
// Blocks still come from malloc, rounded up to their class, so any block can
// be given back to `free` at any time: when a cache is full, when a thread
// ends, and when a block is deleted without its size. A cache holds at most
// kMaxBlocksPerClass blocks of each class, about 140 KiB per thread.
//
// Sanitizer builds keep the standard operators so that the sanitizers still
// see every allocation.
#ifndef QUILLMAR_SANITIZED

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 32;
constexpr std::size_t kLargestCachedBlock = kGranule * kClasses;
constexpr std::uint16_t kMaxBlocksPerClass = 32;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially constructed and destroyed, so it can be used at any point of a
// thread's life, even while other thread-local objects are being destroyed.
struct BlockCache {
  FreeBlock* heads[kClasses];
  std::uint16_t counts[kClasses];
  // Zero, as every thread starts, until the first block is cached.
  enum class Phase : std::uint8_t { kUnused, kCaching, kClosed } phase;
};

thread_local BlockCache cache;

void DrainCache() {
  for (std::size_t index = 0; index < kClasses; ++index) {
    while (FreeBlock* block = cache.heads[index]) {
      cache.heads[index] = block->next;
      std::free(block);
    }
    cache.counts[index] = 0;
  }
}

// Gives the cached blocks back when the thread ends.
struct CacheDrain {
  ~CacheDrain() {
    cache.phase = BlockCache::Phase::kClosed;
    DrainCache();
  }
};

void RegisterDrain() {
  thread_local CacheDrain drain;
  static_cast<void>(&drain);
  cache.phase = BlockCache::Phase::kCaching;
}

// The class of a block of `size` bytes; classes of kLargestCachedBlock and
// above, and of zero bytes, are not cached.
constexpr std::size_t ClassOf(std::size_t size) { return (size - 1) / kGranule; }
constexpr bool IsCached(std::size_t size) { return size - 1 < kLargestCachedBlock; }

[[gnu::noinline]] void* AllocateOrThrow(std::size_t size) {
  for (;;) {
    if (void* block = std::malloc(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// The paths that reach malloc and free are kept out of line, so that the
// cached ones save no registers and stay a few instructions long.
void* Allocate(std::size_t size) {
  if (IsCached(size)) {
    const std::size_t index = ClassOf(size);
    if (FreeBlock* block = cache.heads[index]) {
      cache.heads[index] = block->next;
      --cache.counts[index];
      return block;
    }
    size = (index + 1) * kGranule;
  }
  return AllocateOrThrow(size);
}

void Push(FreeBlock* block, std::size_t index) {
  block->next = cache.heads[index];
  cache.heads[index] = block;
  ++cache.counts[index];
}

// A thread's first cached block registers the cache's drain; once the thread
// is ending, blocks go straight back to free.
[[gnu::noinline]] void ReleaseOutsideCaching(FreeBlock* block, std::size_t index) {
  if (cache.phase == BlockCache::Phase::kClosed) {
    std::free(block);
    return;
  }
  RegisterDrain();
  Push(block, index);
}

void Release(void* pointer, std::size_t size) {
  if (pointer == nullptr) return;
  const std::size_t index = ClassOf(size);
  if (!IsCached(size) || cache.counts[index] == kMaxBlocksPerClass) {
    std::free(pointer);
    return;
  }
  auto* block = static_cast<FreeBlock*>(pointer);
  if (cache.phase != BlockCache::Phase::kCaching) {
    ReleaseOutsideCaching(block, index);
    return;
  }
  Push(block, index);
}

void* AllocateNoThrow(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}

void operator delete(void* pointer, std::size_t size) noexcept { Release(pointer, size); }
void operator delete[](void* pointer, std::size_t size) noexcept { Release(pointer, size); }
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }

#endif
