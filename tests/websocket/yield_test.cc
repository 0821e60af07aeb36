#include "transport/yield.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <string>
#include <vector>

namespace mcp::transport {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> StepAroundYield(asio::io_context& io, const asio::any_io_executor& executor,
                                      std::vector<std::string>& steps) {
  steps.push_back("before");
  asio::post(io, [&steps] { steps.push_back("queued meanwhile"); });
  co_await YieldTo(executor);
  steps.push_back("after");
}

// Work queued before a connection yields runs before the connection goes on,
// whether the connection runs on the io_context's own executor (one thread)
// or on a strand of its own (several threads).
TEST(YieldToTest, WorkQueuedBeforeTheYieldRunsFirst) {
  for (const bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "strand" : "io_context");
    asio::io_context io;
    const asio::any_io_executor executor =
        on_strand ? asio::any_io_executor(asio::make_strand(io)) : io.get_executor();
    std::vector<std::string> steps;
    asio::co_spawn(executor, StepAroundYield(io, executor, steps), asio::detached);
    io.run();
    EXPECT_EQ(steps, (std::vector<std::string>{"before", "queued meanwhile", "after"}));
  }
}

}  // namespace
}  // namespace mcp::transport
