// The one event loop of a process: an io_context and the threads that run
// it. Every listener and connection of the process is served on it.
//
//   mcp::transport::EventLoop loop;  // as many threads as usable cores
//   ... listeners started on loop.context() ...
//   loop.Run();  // until loop.Stop()
#ifndef QUILLMAR_MCP_TRANSPORT_EVENT_LOOP_H_
#define QUILLMAR_MCP_TRANSPORT_EVENT_LOOP_H_

#include <boost/asio/io_context.hpp>

namespace mcp::transport {

// The cores this process may run on, which under an affinity mask (taskset,
// a container's CPU set) can be fewer than the machine has.
int UsableCores();

class EventLoop {
 public:
  explicit EventLoop(int threads = UsableCores());
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return io_; }

  // Whether more than one thread runs the loop, so that work which must run
  // one step at a time needs a strand of its own.
  bool sharedByThreads() const { return threads_ > 1; }

  // Runs the loop on its threads, the calling one among them, until `Stop`.
  void Run();
  void Stop() { io_.stop(); }

 private:
  const int threads_;
  boost::asio::io_context io_;
};

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_EVENT_LOOP_H_
