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

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_YIELD_H_
