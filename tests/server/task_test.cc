// The server layer's coroutine: lazy, awaitable inside another task,
// started with a completion callback, and an escaping exception becomes its
// failure.
#include "quillmar/mcp/server/task.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace mcp {
namespace {

Task<Result<int>> Number(int n, bool& ran) {
  ran = true;
  co_return n;
}

Task<Result<int>> Sum(int depth, bool& ran) {
  if (depth == 0) co_return co_await Number(1, ran);
  Result<int> rest = co_await Sum(depth - 1, ran);
  co_return *rest + 1;
}

Task<Result<int>> Throws() {
  throw std::runtime_error("no");
  co_return 0;
}

// Resuming a nested task is a tail call in an optimized build, so nesting
// does not grow the stack; the sanitizers' instrumentation keeps g++ from
// making it one, so there the nesting stays within what a stack holds.
#ifdef QUILLMAR_SANITIZED
constexpr int kDepth = 500;
#else
constexpr int kDepth = 10000;
#endif

TEST(TaskTest, RunsOnlyWhenStartedAndHandsItsValueOn) {
  bool ran = false;
  Task<Result<int>> task = Sum(kDepth, ran);
  EXPECT_FALSE(ran);
  std::optional<Result<int>> got;
  std::move(task).Start([&](Result<int> value) { got.emplace(std::move(value)); });
  EXPECT_TRUE(ran);
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(**got, kDepth + 1);
}

TEST(TaskTest, AnEscapingExceptionBecomesTheFailure) {
  std::optional<Result<int>> got;
  Throws().Start([&](Result<int> value) { got.emplace(std::move(value)); });
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->failure().message(), "internal error: the handler failed unexpectedly");
}

}  // namespace
}  // namespace mcp
