// The threads that run the handlers of blocking tools, off the threads that
// read and write the clients' messages, behind a bounded queue.
#ifndef MCP_SERVER_BLOCKING_POOL_H_
#define MCP_SERVER_BLOCKING_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mcp::detail {

class BlockingPool {
 public:
  BlockingPool(std::size_t threads, std::size_t queue_bound)
      : thread_count_(threads), queue_bound_(queue_bound) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs what is queued, then joins the threads.
  ~BlockingPool();

  // Queues `work`; false, and `work` dropped, when the queue is full. The
  // threads start with the first work.
  bool Submit(std::function<void()> work);

 private:
  void Run();

  const std::size_t thread_count_;
  const std::size_t queue_bound_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace mcp::detail

#endif  // MCP_SERVER_BLOCKING_POOL_H_
