// The open connections of one listener, with what each is waiting for and
// until when. A sweep once a second cuts off every connection whose wait has
// run past its deadline; the listener closes the longest idle one to make
// room when it is full. With a per-address limit, it also counts the open
// connections of each peer address.
//
// A connection is cut off by shutting its socket down from outside, which is
// safe from any thread: the wait it is in ends as if the peer had closed, and
// the connection's own task goes on from there (answering 408 where it had
// read part of a request) and ends. Nothing else of the connection is touched
// from outside, so its task needs no strand, and the sweep and the listener,
// on the first event loop, reach the connections of every loop without
// posting to them. The registry's lock is taken once per connection (entry,
// leave) and by the sweep, never per request.
#ifndef QUILLMAR_MCP_TRANSPORT_DETAIL_CONNECTION_REGISTRY_H_
#define QUILLMAR_MCP_TRANSPORT_DETAIL_CONNECTION_REGISTRY_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace mcp::transport {

class ConnectionRegistry;

// What one connection is doing, as far as its deadline goes.
enum class Wait {
  kNone,  // working, or served elsewhere (an upgraded connection): never cut
  kIdle,  // for the first byte of its next request
  // A WebSocket waiting for its next message: idle when room is to be made,
  // but no deadline of the sweep (its pings are its own), and left to its
  // own close handshake by an orderly stop.
  kMessage,
  kHead,     // for the rest of a request head
  kBody,     // for the rest of a request body
  kWrite,    // for the peer to take the rest of the reply
  kDrain,    // reading what a closing peer still sends
  kClosing,  // was idle, and is being closed for an orderly stop: never cut
};

// A connection's entry in its registry, held by whoever owns the socket for
// as long as the socket is open. Must be released (destroyed) before the
// socket is closed, so that a cut-off never reaches a reused descriptor.
// Its connection writes it at every request; entries are made one after the
// other on the accepting loop for connections served on different loops, so
// each takes cache lines of its own.
class alignas(64) ConnectionEntry {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionEntry(const ConnectionEntry&) = delete;
  ConnectionEntry& operator=(const ConnectionEntry&) = delete;
  ~ConnectionEntry();

  // Starts a wait that must end within `limit` (no deadline when zero).
  void Await(Wait wait, std::chrono::seconds limit);
  // The wait is over before its deadline.
  void Done() { wait_.store(Wait::kNone, std::memory_order_relaxed); }
  // Ends a wait for the next request; false when an orderly stop has taken
  // the connection meanwhile (see ConnectionRegistry::CloseIdle), which then
  // has only to close.
  bool EndIdle();

  // Whether a deadline cut the connection off; read after the wait ended.
  bool timed_out() const { return timed_out_.load(std::memory_order_relaxed); }

  // Whether the connection was let in past the cap, into the reserve kept
  // for the health check. Marked before the connection's task starts.
  bool reserve() const { return reserve_; }
  void MarkReserve() { reserve_ = true; }

 private:
  friend class ConnectionRegistry;

  ConnectionEntry(ConnectionRegistry& registry, int fd, std::string address)
      : registry_(registry), fd_(fd), address_(std::move(address)) {}

  // Shuts the socket down, marking it timed out when a deadline did it.
  // Called with the registry's lock held, which keeps the entry, and with it
  // the socket, open meanwhile.
  void CutOff(bool timed_out);
  // See ConnectionRegistry::CloseIdle.
  void CloseIfQuiet(Clock::rep now);

  ConnectionRegistry& registry_;
  const int fd_;
  const std::string address_;  // counted per address when not empty
  bool reserve_ = false;
  std::atomic<Wait> wait_{Wait::kNone};
  std::atomic<Clock::rep> deadline_{0};  // Clock ticks; 0: none
  std::atomic<Clock::rep> since_{0};     // when the wait began
  std::atomic<bool> timed_out_{false};
  std::list<ConnectionEntry*>::iterator position_;
};

class ConnectionRegistry {
 public:
  // At most `per_address` open connections from one peer address; 0: no limit.
  explicit ConnectionRegistry(std::size_t per_address = 0) : per_address_(per_address) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Whether connections are counted per address (and `Enter` needs it).
  bool limits_addresses() const { return per_address_ != 0; }

  // Enters the connection on the socket `fd` from the peer `address`; it
  // leaves with the entry. Null when `address` already has as many open
  // connections as the limit allows.
  std::unique_ptr<ConnectionEntry> Enter(int fd, std::string address = {});

  std::size_t size() const;

  // Cuts off every connection whose wait has passed its deadline.
  void Sweep();

  // Closes the connection, of any kind, that has waited longest for its next
  // request or message; false when no connection is idle.
  bool CloseLongestIdle();

  // For an orderly stop: closes connections idle between HTTP requests, now
  // and at every sweep from now on, without losing a request that a client
  // wrote before it could see the close. A connection is closed once it has
  // waited for its next request for kQuietBeforeStopClose with nothing
  // unread; until then a request that arrives is answered (and the
  // connection closed after the reply, as every connection is during a stop).
  void CloseIdle();

 private:
  friend class ConnectionEntry;

  void Leave(ConnectionEntry& entry);

  const std::size_t per_address_;
  mutable std::mutex mu_;
  bool closing_idle_ = false;  // guarded by mu_
  std::list<ConnectionEntry*> entries_;
  std::unordered_map<std::string, std::size_t> per_address_count_;
};

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_DETAIL_CONNECTION_REGISTRY_H_
