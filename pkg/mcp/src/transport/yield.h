// The turn a connection gives the others between two requests.
//
//   co_await mcp::transport::YieldTo(executor);
#ifndef MCP_TRANSPORT_YIELD_H_
#define MCP_TRANSPORT_YIELD_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "transport/boost_names.h"

namespace mcp::transport {

// Lets the other work queued on the loop run before the awaiting coroutine
// goes on. Where one thread runs the loop, a connection's executor is the
// io_context's own, and the coroutine is resumed straight from the loop's
// queue: posting its handler as it is would wrap it for the type-erased
// executor and dispatch it through that executor a second time, which costs
// about a tenth of what answering a small request does. Awaited at once,
// while `executor` lives.
inline auto YieldTo(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::deferred_t&, void()>(
      [&executor](auto resume) {
        if (const auto* loop = executor.target<asio::io_context::executor_type>()) {
          asio::post(*loop, [resume = std::move(resume)]() mutable { std::move(resume)(); });
        } else {
          asio::post(executor, std::move(resume));
        }
      },
      asio::deferred);
}

// Which of a connection's yields are timed for the scheduling delay: one in
// kEvery, its first among them. A sample keeps the delays' distribution, and
// every message of a busy connection would otherwise pay two precise clock
// reads for it.
class YieldTiming {
 public:
  using Clock = std::chrono::steady_clock;

  // The moment a timed yield starts; none for a yield that is not timed.
  std::optional<Clock::time_point> Start() {
    if (untimed_ != 0) {
      --untimed_;
      return std::nullopt;
    }
    untimed_ = kEvery - 1;
    return Clock::now();
  }

 private:
  static constexpr std::uint8_t kEvery = 8;
  std::uint8_t untimed_ = 0;  // yields before the next one that is timed
};

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_YIELD_H_
