// The event loops of a process: one io_context per usable core, each run by
// a thread of its own. A connection is served on the loop it was handed to
// for its whole life, so its steps never run at once and need no strand;
// work for it from elsewhere (a broadcast, an orderly stop) is posted to
// that loop.
//
//   mcp::transport::EventLoop loop;  // one loop per usable core
//   ... listeners started on loop.context(), connections on loop.loop(i) ...
//   loop.Run();  // until loop.Stop()
#ifndef QUILLMAR_MCP_TRANSPORT_EVENT_LOOP_H_
#define QUILLMAR_MCP_TRANSPORT_EVENT_LOOP_H_

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace mcp::transport {

// The cores this process may keep busy: those of its affinity mask (taskset,
// a container's CPU set), and no more than its control group's CPU quota
// allows (cgroup v2 cpu.max, v1 cpu.cfs_quota_us), rounded up. `root` is
// where /proc and /sys are found.
int UsableCores(const std::string& root = "/");

// The index of the loop whose thread calls this; 0 on a thread that runs
// none. For figures kept per loop.
std::size_t CurrentLoop();

class EventLoop {
 public:
  explicit EventLoop(int loops = UsableCores());
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The first loop, which also runs the process's own work: accepting, the
  // deadline sweep, signals, the orderly stop.
  boost::asio::io_context& context() { return *loops_.front(); }
  boost::asio::io_context& loop(std::size_t index) { return *loops_[index]; }
  std::size_t size() const { return loops_.size(); }

  // Runs every loop on a thread of its own, the first on the calling one,
  // until `Stop`. Safe to stop from any thread.
  void Run();
  void Stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
};

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_EVENT_LOOP_H_
