// JSON-RPC over a pair of byte streams, standard input and output by
// default: one message per line in, each reply, notification and request
// to the client as one line out. A message never holds a raw line feed,
// since the JSON writer escapes every control character, so a line is always
// a whole message. The stream is one session.
//
//   mcp::transport::StdioTransport stdio(*server, options.max_message_bytes);
//   mcp::Result<void> ended = stdio.Serve();  // until the input ends
//
// Reading blocks the calling thread, which is meant to be one of its own and
// not the event loop's: standard input may be a regular file, which epoll
// cannot watch, or a terminal, so a plain blocking reader is both the
// simplest and the one that works on every kind of input. The event loop
// keeps its threads for the network clients that may be served beside it.
// The reader writes its own replies; what handlers send from other threads
// is written by a thread of its own, so that they never wait for the client
// to read.
#ifndef QUILLMAR_MCP_TRANSPORT_STDIO_TRANSPORT_H_
#define QUILLMAR_MCP_TRANSPORT_STDIO_TRANSPORT_H_

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/server/session.h"

namespace mcp::transport {

class StdioTransport : private SessionSink {
 public:
  // `server` must outlive the transport. A line longer than
  // `max_message_bytes` is dropped unread and answered with an invalid
  // request error in the standard envelope, the dialect this transport
  // serves.
  StdioTransport(Server& server, std::size_t max_message_bytes, int input_fd = STDIN_FILENO,
                 int output_fd = STDOUT_FILENO);

  // Reads and answers messages until the input ends, then waits for the
  // answers still being worked on and for the output to be written; a line
  // that cannot be written, or input that cannot be read, ends it with that
  // failure.
  Result<void> Serve();

 private:
  // Queues one line from any thread; false once writing failed or past the
  // output's bound.
  bool Send(std::string message) override;

  Result<void> ReadLines();
  void AnswerLine(std::string_view line);
  void FinishLate(mcp::Answered late);
  // The error reply to a line longer than the message bound.
  void RefuseOverlongLine();
  // Queues a line of the reading thread, which waits while the output is
  // over its bound; `answered` when it ends a message's answer (empty when
  // the message takes none).
  void QueueLine(std::string_view reply, bool answered);
  void QueueForWriter(std::string_view message);
  // Writes what the reader has queued.
  void Flush();
  void WaitForRoom();
  void WaitForAnswers();
  void WriteQueued(std::unique_lock<std::mutex>& lock);
  void WriteOut();

  Server& server_;
  const std::size_t max_message_bytes_;
  const int input_fd_;
  const int output_fd_;
  std::shared_ptr<Session> session_;

  // Guards everything below. The reader writes the replies to the lines of
  // a chunk together once it has answered them, before its next read may
  // block; what other threads queue is written by the writer's thread, unless
  // a write is under way, which then takes it too.
  std::mutex mu_;
  std::condition_variable ready_;  // for the writer: something queued, or the end
  std::condition_variable room_;   // for the reader: the output or an answer done
  std::string output_;
  std::string writing_buffer_;  // what the one writing now writes
  bool writing_ = false;
  bool wake_writer_ = false;
  bool closing_ = false;
  std::optional<Failure> write_failure_;
  // Answers still being worked on; only the reader adds to it.
  std::size_t in_flight_ = 0;
};

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_STDIO_TRANSPORT_H_
