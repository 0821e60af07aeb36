// The bytes a WebSocket connection has received but not yet consumed.
#ifndef MCP_TRANSPORT_WEBSOCKET_INBOX_H_
#define MCP_TRANSPORT_WEBSOCKET_INBOX_H_

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace mcp::websocket {

// Storage is taken only while a message is in flight: an idle connection
// holds none. What a drained inbox gives back is kept for the next inbox on
// the same thread, so a busy connection does not allocate a buffer per
// message. The wait for the next message reads into a small area of the
// inbox's own instead, which holds most requests whole.
//
// Frame headers are read through the inbox and large payloads straight into
// their destination, so what it holds never exceeds one read of `kReadSize`
// plus an incomplete frame header: its size is fixed.
class Inbox {
 public:
  static constexpr std::size_t kReadSize = 4096;
  static constexpr std::size_t kCapacity = kReadSize + 16;
  static constexpr std::size_t kWaitingReadSize = 256;

  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox() { Release(); }

  std::size_t size() const { return end_ - begin_; }
  char* data() { return base() + begin_; }
  void Consume(std::size_t count) { begin_ += count; }

  // Room for one read behind the unconsumed bytes, which are moved to the
  // front first. Fewer than 16 bytes may be unconsumed.
  std::span<char> PrepareRead();
  void CommitRead(std::size_t count) { end_ += count; }

  // Room for the read that waits for the next message. The inbox must be
  // empty and released.
  std::span<char> PrepareWaitingRead() { return waiting_; }

  // Gives the storage back; what was not consumed is dropped.
  void Release();

 private:
  char* base() { return storage_ != nullptr ? storage_.get() : waiting_.data(); }

  std::unique_ptr<char[]> storage_;
  // Left uninitialised on purpose, as the storage is.
  std::array<char, kWaitingReadSize> waiting_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mcp::websocket

#endif  // MCP_TRANSPORT_WEBSOCKET_INBOX_H_
