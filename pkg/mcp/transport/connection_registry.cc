/*
 * Keeps track of open connections so that overdue or idle ones can be ended from outside their own
 * task. Each entry publishes through atomics what its connection waits for, since when and until
 * when; the registry walks the entries under its mutex and shuts down the sockets it picks, which
 * ends the pending read or write. Entries join in Enter and leave in their destructor, so the
 * registry must outlive them.
 */
#include "pkg/mcp/transport/connection_registry.h"

#include <sys/socket.h>

#include <limits>

namespace mcp::transport {

ConnectionEntry::~ConnectionEntry() { registry_.Leave(*this); }

void ConnectionEntry::Await(Wait wait, std::chrono::seconds limit) {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  // A zero limit is stored as deadline 0, which Sweep takes as no deadline.
  const Clock::rep deadline =
      limit.count() == 0 ? 0 : now + std::chrono::duration_cast<Clock::duration>(limit).count();
  // Both times go in before wait_, so a Sweep that sees the new wait does not judge it by the
  // previous deadline.
  since_.store(now, std::memory_order_relaxed);
  deadline_.store(deadline, std::memory_order_relaxed);
  // Sequentially consistent, like the stop flag an idle wait checks next.
  wait_.store(wait);
}

void ConnectionEntry::CutOff(bool timed_out) {
  // A reply being written is cut in both directions: the write would not end
  // otherwise. Any other wait is a read, which ends as if the peer had
  // closed, while the connection can still answer.
  const int how = wait_.load(std::memory_order_relaxed) == Wait::kWrite ? SHUT_RDWR : SHUT_RD;
  if (timed_out) timed_out_.store(true, std::memory_order_relaxed);
  // Later sweeps now pass over this entry until its next Await.
  wait_.store(Wait::kNone, std::memory_order_relaxed);
  ::shutdown(fd_, how);
}

std::unique_ptr<ConnectionEntry> ConnectionRegistry::Enter(int fd, std::string address) {
  if (per_address_ == 0) address.clear();
  std::lock_guard lock(mu_);
  if (!address.empty()) {
    // The limit is at least 1 here, so a count just created at 0 is not refused. With a limit of
    // 2, the third connection gets nullptr and the count stays 2.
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
  // Dropping a count at zero keeps the map from growing with every address ever seen.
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
    if (deadline != 0 && deadline <= now) entry->CutOff(/*timed_out=*/true);
  }
}

bool ConnectionRegistry::CloseLongestIdle() {
  std::lock_guard lock(mu_);
  ConnectionEntry* longest = nullptr;
  ConnectionEntry::Clock::rep earliest = std::numeric_limits<ConnectionEntry::Clock::rep>::max();
  for (ConnectionEntry* entry : entries_) {
    const Wait wait = entry->wait_.load(std::memory_order_relaxed);
    // Connections in any other wait, such as reading a body or writing a reply, are spared.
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
  std::lock_guard lock(mu_);
  for (ConnectionEntry* entry : entries_) {
    // With the stop flag set before this call, a connection just turning idle is either seen here
    // or sees the flag itself.
    if (entry->wait_.load() == Wait::kIdle) entry->CutOff(false);
  }
}

}  // namespace mcp::transport
