// Whole log lines on their way from the threads that log to a sink that one
// thread of its own writes, so that a sink slower than the events (a pipe
// nobody reads, a stalled journal) never holds up a thread that serves or
// stops. What waits is bounded in lines and bytes; past the bound a line is
// dropped and counted, and the sink gets one line saying how many were
// dropped, in their place, once it takes lines again.
//
//   LogQueue queue({.lines = 4096, .bytes = 1 << 20}, write_line, dropped_line);
//   queue.Push(line);                          // never waits for the sink
//   queue.Flush(std::chrono::milliseconds(500));  // before the process ends
#ifndef MCP_SERVER_LOG_QUEUE_H_
#define MCP_SERVER_LOG_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mcp {

class LogQueue {
 public:
  // What may wait for the sink at once, lines being written included.
  struct Bounds {
    std::size_t lines = 0;
    std::size_t bytes = 0;
  };
  // Takes one whole line; called on the writer thread only, one line at a
  // time, in the order the lines were pushed.
  using Sink = std::function<void(std::string_view line)>;
  // The line that stands for `dropped` lines the sink did not take in time.
  using DropNotice = std::function<std::string(std::uint64_t dropped)>;

  // Starts the writer thread.
  LogQueue(Bounds bounds, Sink sink, DropNotice notice);
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;
  // Waits until the sink has taken everything queued, then stops the writer.
  ~LogQueue();

  // Queues `line` for the sink, or drops and counts it when the bounds are
  // reached. Waits only for the queue's lock, never for the sink.
  void Push(std::string line);

  // Waits until the sink has taken every line pushed before the call, or
  // `bound` has passed; false in the second case.
  bool Flush(std::chrono::milliseconds bound);

  // Lines dropped since the queue was made.
  std::uint64_t dropped() const;

 private:
  struct Entry {
    std::string line;
    std::uint64_t dropped_before = 0;  // lines dropped between the one before and this one
  };

  bool HasWork() const { return !entries_.empty() || unreported_drops_ > 0; }
  void WriteUntilStopped();
  void WriteBatch(const std::vector<Entry>& batch, std::uint64_t dropped_after);

  const Bounds bounds_;
  const Sink sink_;
  const DropNotice notice_;

  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::condition_variable batch_written_;
  std::vector<Entry> entries_;
  std::size_t held_lines_ = 0;  // queued or being written
  std::size_t held_bytes_ = 0;
  std::uint64_t unreported_drops_ = 0;  // since the last queued line
  std::uint64_t dropped_ = 0;
  std::uint64_t pushed_ = 0;   // lines queued since the start
  std::uint64_t written_ = 0;  // of those, lines the sink has taken
  bool writer_waiting_ = false;
  bool stopping_ = false;
  std::thread writer_;  // last: it starts once everything above is made
};

}  // namespace mcp

#endif  // MCP_SERVER_LOG_QUEUE_H_
