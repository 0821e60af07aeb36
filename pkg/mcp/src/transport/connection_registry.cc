#include "quillmar/mcp/transport/detail/connection_registry.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <limits>

#include "quillmar/mcp/transport/connection_limits.h"

namespace mcp::transport {

ConnectionEntry::~ConnectionEntry() { registry_.Leave(*this); }

void ConnectionEntry::Await(Wait wait, std::chrono::seconds limit) {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep deadline =
      limit.count() == 0 ? 0 : now + std::chrono::duration_cast<Clock::duration>(limit).count();
  since_.store(now, std::memory_order_relaxed);
  deadline_.store(deadline, std::memory_order_relaxed);
  // Sequentially consistent, like the exchange by which an orderly stop
  // takes an idle connection (CloseIfQuiet).
  wait_.store(wait);
}

bool ConnectionEntry::EndIdle() {
  Wait expected = Wait::kIdle;
  return wait_.compare_exchange_strong(expected, Wait::kNone) || expected != Wait::kClosing;
}

void ConnectionEntry::CutOff(bool timed_out) {
  // A reply being written is cut in both directions: the write would not end
  // otherwise. Any other wait is a read, which ends as if the peer had
  // closed, while the connection can still answer.
  const int how = wait_.load(std::memory_order_relaxed) == Wait::kWrite ? SHUT_RDWR : SHUT_RD;
  if (timed_out) timed_out_.store(true, std::memory_order_relaxed);
  wait_.store(Wait::kNone, std::memory_order_relaxed);
  ::shutdown(fd_, how);
}

namespace {

bool HasUnreadInput(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

std::chrono::steady_clock::rep Ticks(std::chrono::seconds duration) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration).count();
}

}  // namespace

void ConnectionEntry::CloseIfQuiet(Clock::rep now) {
  if (wait_.load(std::memory_order_acquire) != Wait::kIdle) return;
  if (since_.load(std::memory_order_relaxed) + Ticks(kQuietBeforeStopClose) > now) return;
  if (HasUnreadInput(fd_)) return;
  Wait expected = Wait::kIdle;
  // Taken from the connection's own task only while it still waits: once
  // the task has seen its next request, that request is answered instead.
  // Taken, it is marked as closing, so that its task does not read a request
  // that arrives now and that it could no longer answer.
  if (!wait_.compare_exchange_strong(expected, Wait::kClosing)) return;
  deadline_.store(0, std::memory_order_relaxed);
  ::shutdown(fd_, SHUT_RDWR);
}

std::unique_ptr<ConnectionEntry> ConnectionRegistry::Enter(int fd, std::string address) {
  if (per_address_ == 0) address.clear();
  std::lock_guard lock(mu_);
  if (!address.empty()) {
    std::size_t& count = per_address_count_[address];
    if (count >= per_address_) return nullptr;
    ++count;
  }
  std::unique_ptr<ConnectionEntry> entry(new ConnectionEntry(*this, fd, std::move(address)));
  entry->position_ = entries_.insert(entries_.end(), entry.get());
  return entry;
}

void ConnectionRegistry::Leave(ConnectionEntry& entry) {
  std::lock_guard lock(mu_);
  entries_.erase(entry.position_);
  if (entry.address_.empty()) return;
  const auto count = per_address_count_.find(entry.address_);
  if (--count->second == 0) per_address_count_.erase(count);
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ConnectionRegistry::Sweep() {
  const ConnectionEntry::Clock::rep now = ConnectionEntry::Clock::now().time_since_epoch().count();
  std::lock_guard lock(mu_);
  for (ConnectionEntry* entry : entries_) {
    if (entry->wait_.load(std::memory_order_acquire) == Wait::kNone) continue;
    const ConnectionEntry::Clock::rep deadline = entry->deadline_.load(std::memory_order_relaxed);
    if (deadline != 0 && deadline <= now) {
      entry->CutOff(/*timed_out=*/true);
    } else if (closing_idle_) {
      entry->CloseIfQuiet(now);
    }
  }
}

bool ConnectionRegistry::CloseLongestIdle() {
  std::lock_guard lock(mu_);
  ConnectionEntry* longest = nullptr;
  ConnectionEntry::Clock::rep earliest = std::numeric_limits<ConnectionEntry::Clock::rep>::max();
  for (ConnectionEntry* entry : entries_) {
    const Wait wait = entry->wait_.load(std::memory_order_relaxed);
    if (wait != Wait::kIdle && wait != Wait::kMessage) continue;
    const ConnectionEntry::Clock::rep since = entry->since_.load(std::memory_order_relaxed);
    if (since < earliest) {
      earliest = since;
      longest = entry;
    }
  }
  if (longest == nullptr) return false;
  longest->CutOff(/*timed_out=*/false);
  return true;
}

void ConnectionRegistry::CloseIdle() {
  const ConnectionEntry::Clock::rep now = ConnectionEntry::Clock::now().time_since_epoch().count();
  std::lock_guard lock(mu_);
  closing_idle_ = true;
  for (ConnectionEntry* entry : entries_) entry->CloseIfQuiet(now);
}

}  // namespace mcp::transport
