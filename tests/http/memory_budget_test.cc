// The memory budget on its own: buffers held before they grow, and the
// moments it hands freed memory back.
#include "quillmar/mcp/transport/memory_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace mcp::transport {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(GrowHeldTest, GrowsWithWhatArrivesWithinTheClaimAndTheBudget) {
  MemoryBudget budget(64 << 10);
  BudgetHold hold(&budget);
  std::string text;
  // A claim of 16 MiB with 4 KiB on its way takes room for the 4 KiB.
  ASSERT_TRUE(GrowHeld(hold, text, 4096, 16 * kMiB));
  EXPECT_GE(text.capacity(), 4096u);
  EXPECT_LT(text.capacity(), 8192u);
  EXPECT_EQ(budget.held(), text.capacity());
  text.append(4096, 'a');
  // Then twice as much, but never past what is claimed.
  ASSERT_TRUE(GrowHeld(hold, text, 1, 6000));
  EXPECT_EQ(text.capacity(), 6000u);
  EXPECT_EQ(budget.held(), 6000u);
  text.append(1904, 'b');
  // Past the budget: refused, the text and the hold as they were.
  EXPECT_FALSE(GrowHeld(hold, text, 100 << 10, 16 * kMiB));
  EXPECT_EQ(text, std::string(4096, 'a') + std::string(1904, 'b'));
  EXPECT_EQ(budget.held(), 6000u);
}

TEST(BudgetHoldTest, OnlyWhatPassesTheAllowanceIsTakenFromTheBudget) {
  MemoryBudget budget(1000);
  BudgetHold hold(&budget, 4096);
  EXPECT_TRUE(hold.Resize(4096));
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(hold.Resize(5000));
  EXPECT_EQ(budget.held(), 904u);
  EXPECT_FALSE(hold.Resize(5097));
  EXPECT_EQ(hold.held(), 5000u);
  EXPECT_TRUE(hold.Resize(100));
  EXPECT_EQ(budget.held(), 0u);
}

TEST(BudgetTrimTest, HandsMemoryBackAfterABurstWhenEmptyOrFarBelowItsPeak) {
  MemoryBudget budget(0);
  int handed_back = 0;
  budget.OnDrainedAfterBurst([&] { ++handed_back; });
  ASSERT_TRUE(budget.Take(MemoryBudget::kBurstBytes - 1));
  budget.Give(MemoryBudget::kBurstBytes - 1);
  EXPECT_EQ(handed_back, 0) << "no burst, nothing to hand back";

  ASSERT_TRUE(budget.Take(40 * kMiB));
  budget.Give(20 * kMiB);
  EXPECT_EQ(handed_back, 0) << "half the peak is still held";
  budget.Give(11 * kMiB);
  EXPECT_EQ(handed_back, 1) << "below a quarter of the peak";
  budget.Give(1 * kMiB);
  EXPECT_EQ(handed_back, 1) << "at most once per interval";
  budget.Give(8 * kMiB);
  EXPECT_EQ(handed_back, 2) << "empty again";
  ASSERT_TRUE(budget.Take(1));
  budget.Give(1);
  EXPECT_EQ(handed_back, 2) << "no burst since";
}

}  // namespace
}  // namespace mcp::transport
