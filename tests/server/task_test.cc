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

TEST(TaskTest, RunsOnlyWhenStartedAndHandsItsValueOn) {
  bool ran = false;
  Task<Result<int>> task = Sum(10000, ran);
  EXPECT_FALSE(ran);
  std::optional<Result<int>> got;
  std::move(task).Start([&](Result<int> value) { got.emplace(std::move(value)); });
  EXPECT_TRUE(ran);
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(**got, 10001);  // deep nesting resumes without growing the stack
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
