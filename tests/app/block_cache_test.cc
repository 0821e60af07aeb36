// The process's operator new and delete keep freed small blocks per thread;
// these tests drive them directly with every size around the cached classes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Block {
  unsigned char* bytes;
  std::size_t size;
  unsigned char fill;
};

Block NewBlock(std::size_t size, unsigned char fill) {
  auto* bytes = static_cast<unsigned char*>(::operator new(size));
  std::memset(bytes, fill, size);
  return {bytes, size, fill};
}

bool Intact(const Block& block) {
  for (std::size_t i = 0; i < block.size; ++i) {
    if (block.bytes[i] != block.fill) return false;
  }
  return true;
}

// Blocks given back and handed out again, for sizes that differ within a
// class, must each hold every byte asked for without touching another.
TEST(BlockCacheTest, ReusedBlocksHoldTheirWholeSize) {
  constexpr std::size_t kLargest = 700;
  std::vector<Block> kept;
  for (int round = 0; round < 3; ++round) {
    std::vector<Block> passing;
    for (std::size_t size = 1; size <= kLargest; ++size) {
      kept.push_back(NewBlock(size, static_cast<unsigned char>(size)));
      passing.push_back(NewBlock(kLargest + 1 - size, 0xEE));
    }
    for (const Block& block : passing) ::operator delete(block.bytes, block.size);
  }
  for (const Block& block : kept) {
    EXPECT_TRUE(Intact(block)) << block.size;
    ::operator delete(block.bytes, block.size);
  }
}

// A block may be freed on another thread than the one that made it, with or
// without its size, and a thread's cached blocks are released when it ends.
TEST(BlockCacheTest, BlocksCrossThreads) {
  std::vector<Block> made;
  for (std::size_t size = 1; size <= 300; ++size) made.push_back(NewBlock(size, 0x5A));
  std::thread([&made] {
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (i % 2 == 0) {
        ::operator delete(made[i].bytes, made[i].size);
      } else {
        ::operator delete(made[i].bytes);
      }
    }
    std::vector<Block> again;
    for (std::size_t size = 1; size <= 300; ++size) again.push_back(NewBlock(size, 0xA5));
    for (const Block& block : again) {
      EXPECT_TRUE(Intact(block)) << block.size;
      ::operator delete(block.bytes, block.size);
    }
  }).join();
}

TEST(BlockCacheTest, ArraysAndNoThrowFormsPairWithTheirDeletes) {
  auto* array = new std::string[5]{"a", "b", std::string(100, 'c'), "d", "e"};
  EXPECT_EQ(array[2].size(), 100u);
  delete[] array;
  void* nothrow_block = ::operator new(40, std::nothrow);
  ASSERT_NE(nothrow_block, nullptr);
  ::operator delete(nothrow_block, std::nothrow);
  void* zero = ::operator new(0);
  EXPECT_NE(zero, nullptr);
  const std::size_t no_bytes = 0;
  ::operator delete(zero, no_bytes);
}

}  // namespace
