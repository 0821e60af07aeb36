#include "server/log_queue.h"

#include <utility>

namespace mcp {

LogQueue::LogQueue(Bounds bounds, Sink sink, DropNotice notice)
    : bounds_(bounds),
      sink_(std::move(sink)),
      notice_(std::move(notice)),
      writer_([this] { WriteUntilStopped(); }) {}

LogQueue::~LogQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_ready_.notify_one();
  writer_.join();
}

void LogQueue::Push(std::string line) {
  std::lock_guard lock(mu_);
  if (held_lines_ >= bounds_.lines || line.size() > bounds_.bytes - held_bytes_) {
    ++unreported_drops_;
    ++dropped_;
  } else {
    held_lines_ += 1;
    held_bytes_ += line.size();
    ++pushed_;
    entries_.push_back({std::move(line), std::exchange(unreported_drops_, 0)});
  }
  // A drop with nothing queued wakes the writer too, so that its notice
  // does not wait for the next line.
  if (writer_waiting_) work_ready_.notify_one();
}

bool LogQueue::Flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = pushed_;
  return batch_written_.wait_for(lock, bound, [&] { return written_ >= target; });
}

std::uint64_t LogQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// Takes everything queued at once and writes it without the lock, so that
// the threads that log wait at most for a swap, however slow the sink.
void LogQueue::WriteUntilStopped() {
  std::vector<Entry> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    writer_waiting_ = true;
    work_ready_.wait(lock, [&] { return stopping_ || HasWork(); });
    writer_waiting_ = false;
    if (!HasWork()) return;
    batch.swap(entries_);
    const std::uint64_t dropped_after = std::exchange(unreported_drops_, 0);
    lock.unlock();
    WriteBatch(batch, dropped_after);
    lock.lock();
    held_lines_ -= batch.size();
    for (const Entry& entry : batch) held_bytes_ -= entry.line.size();
    written_ += batch.size();
    batch.clear();
    batch_written_.notify_all();
  }
}

void LogQueue::WriteBatch(const std::vector<Entry>& batch, std::uint64_t dropped_after) {
  for (const Entry& entry : batch) {
    if (entry.dropped_before > 0) sink_(notice_(entry.dropped_before));
    sink_(entry.line);
  }
  if (dropped_after > 0) sink_(notice_(dropped_after));
}

}  // namespace mcp
