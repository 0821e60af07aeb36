#include "transport/websocket_inbox.h"

#include <cstring>
#include <utility>

namespace mcp::websocket {
namespace {

// One buffer per thread waits for the next inbox that needs one.
thread_local std::unique_ptr<char[]> spare;

}  // namespace

std::span<char> Inbox::PrepareRead() {
  if (storage_ == nullptr) {
    // Left uninitialised on purpose: every byte is written by a read before
    // it is looked at.
    storage_ =
        spare != nullptr ? std::move(spare) : std::make_unique_for_overwrite<char[]>(kCapacity);
    std::memcpy(storage_.get(), waiting_.data() + begin_, size());
  } else {
    std::memmove(storage_.get(), storage_.get() + begin_, size());
  }
  end_ = size();
  begin_ = 0;
  return {storage_.get() + end_, kReadSize};
}

void Inbox::Release() {
  if (storage_ != nullptr && spare == nullptr) spare = std::move(storage_);
  storage_.reset();
  begin_ = 0;
  end_ = 0;
}

}  // namespace mcp::websocket
