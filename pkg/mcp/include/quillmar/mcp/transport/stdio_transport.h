// JSON-RPC over a pair of byte streams, standard input and output by
// default: one message per line in, each reply as one line out. A message
// never holds a raw line feed, since the JSON writer escapes every control
// character, so a line is always a whole message.
//
//   mcp::transport::StdioTransport stdio(*server, options.max_message_bytes);
//   mcp::Result<void> ended = stdio.Serve();  // until the input ends
//
// Reading blocks the calling thread, which is meant to be one of its own and
// not the event loop's: standard input may be a regular file, which epoll
// cannot watch, or a terminal, and the messages of one stream are answered
// in order anyway, so a plain blocking reader is both the simplest and the
// one that works on every kind of input. The event loop keeps its threads
// for the network clients that may be served beside it.
#ifndef QUILLMAR_MCP_TRANSPORT_STDIO_TRANSPORT_H_
#define QUILLMAR_MCP_TRANSPORT_STDIO_TRANSPORT_H_

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/server/server.h"

namespace mcp::transport {

class StdioTransport {
 public:
  // `server` must outlive the transport. A line longer than
  // `max_message_bytes` is dropped unread and answered with an invalid
  // request error in the standard envelope, the dialect this transport
  // serves.
  StdioTransport(Server& server, std::size_t max_message_bytes, int input_fd = STDIN_FILENO,
                 int output_fd = STDOUT_FILENO);

  // Reads and answers messages until the input ends; a reply that cannot be
  // written, or input that cannot be read, ends it with that failure.
  Result<void> Serve();

 private:
  Result<void> AnswerLine(std::string_view line);
  // The error reply to a line longer than the message bound.
  Result<void> RefuseOverlongLine();
  Result<void> QueueLine(std::string_view reply);
  Result<void> Flush();

  Server& server_;
  const std::size_t max_message_bytes_;
  const int input_fd_;
  const int output_fd_;
  // Replies to the lines of the chunk being read, written together before
  // the next read may block, or sooner once they pass a bound.
  std::string output_;
};

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_STDIO_TRANSPORT_H_
