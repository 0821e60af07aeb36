// The log's queue: what a sink slower than the events costs (dropped lines,
// counted and reported in their place), the order lines keep, and the flush
// that bounds how long the end of a process waits for the sink.
#include "server/log_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mcp {
namespace {

using namespace std::chrono_literals;

std::string Notice(std::uint64_t dropped) { return "dropped " + std::to_string(dropped); }

// A sink that holds up the writer on its first line until opened, as a full
// pipe does, and keeps what it was given.
class GatedSink {
 public:
  void Take(std::string_view line) {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    lines_.emplace_back(line);
  }

  void WaitUntilEntered() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_; });
  }

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  std::vector<std::string> lines_;
};

struct DropCase {
  const char* name;
  LogQueue::Bounds bounds;
  // The first is held in the stuck sink; the others wait or are dropped.
  std::vector<std::string> while_stuck;
  std::vector<std::string> after;  // pushed once the sink has caught up
  std::vector<std::string> written;
  std::uint64_t dropped;
};

TEST(LogQueueTest, AStuckSinkCostsDroppedLinesReportedInTheirPlace) {
  const std::vector<DropCase> cases = {
      {"BoundInLines",
       {.lines = 3, .bytes = 1000},
       {"first", "a", "b", "c", "d"},
       {"e"},
       {"first", "a", "b", "dropped 2", "e"},
       2},
      {"BoundInBytes",
       {.lines = 100, .bytes = 10},
       {"12345", "abcd", "xyz", "z"},
       {"after"},
       {"12345", "abcd", "dropped 1", "z", "after"},
       1},
      {"NothingDropped",
       {.lines = 100, .bytes = 1000},
       {"first", "a", "b"},
       {"c"},
       {"first", "a", "b", "c"},
       0},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    GatedSink sink;
    LogQueue queue(
        c.bounds, [&](std::string_view line) { sink.Take(line); }, &Notice);
    queue.Push(c.while_stuck.front());
    sink.WaitUntilEntered();
    for (std::size_t i = 1; i < c.while_stuck.size(); ++i) queue.Push(c.while_stuck[i]);
    EXPECT_EQ(queue.dropped(), c.dropped);

    sink.Open();
    ASSERT_TRUE(queue.Flush(5s));
    for (const std::string& line : c.after) queue.Push(line);
    ASSERT_TRUE(queue.Flush(5s));
    EXPECT_EQ(sink.lines(), c.written);
    EXPECT_EQ(queue.dropped(), c.dropped);
  }
}

TEST(LogQueueTest, FlushGivesUpOnAStuckSinkAtItsBound) {
  GatedSink sink;
  LogQueue queue(
      {.lines = 10, .bytes = 1000}, [&](std::string_view line) { sink.Take(line); }, &Notice);
  queue.Push("held");
  sink.WaitUntilEntered();
  queue.Push("waiting");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.Flush(50ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 2s);

  sink.Open();
  EXPECT_TRUE(queue.Flush(5s));
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"held", "waiting"}));
}

// Many threads against a small queue: every line comes out whole and in its
// thread's order, and the notices account for every line that did not.
TEST(LogQueueTest, LinesOfManyThreadsKeepTheirOrderAndEveryLossIsCounted) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 2000;
  std::vector<std::string> written;  // touched by the writer thread alone
  std::uint64_t dropped = 0;
  {
    LogQueue queue(
        {.lines = 16, .bytes = 1 << 20}, [&](std::string_view line) { written.emplace_back(line); },
        &Notice);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&queue, t] {
        for (int i = 0; i < kLinesEach; ++i) {
          queue.Push(std::to_string(t) + " " + std::to_string(i));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    dropped = queue.dropped();
  }

  std::vector<int> last(kThreads, -1);
  std::uint64_t whole = 0;
  std::uint64_t reported = 0;
  for (const std::string& line : written) {
    if (line.starts_with("dropped ")) {
      reported += std::stoull(line.substr(8));
      continue;
    }
    const int thread = std::stoi(line.substr(0, line.find(' ')));
    const int index = std::stoi(line.substr(line.find(' ') + 1));
    EXPECT_GT(index, last[thread]) << line;
    last[thread] = index;
    ++whole;
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(whole + reported, std::uint64_t{kThreads * kLinesEach});
}

}  // namespace
}  // namespace mcp
