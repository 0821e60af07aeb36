// What the server reports about the messages it answers and the sessions it
// serves, for whoever wants to watch them (the metrics do).
//
//   class Counting : public mcp::ServerObserver {
//     void Answered(const mcp::AnswerInfo& info, std::chrono::nanoseconds) override {
//       if (info.error_type.empty()) ++succeeded;
//     }
//     std::atomic<long> succeeded{0};
//   };
//   server->Observe(counting);  // before serving
#ifndef QUILLMAR_MCP_SERVER_SERVER_OBSERVER_H_
#define QUILLMAR_MCP_SERVER_SERVER_OBSERVER_H_

#include <chrono>
#include <string_view>

namespace mcp {

// How a session reaches its client.
enum class TransportKind { kWebSocket, kStdio, kHttp };

// "websocket", "stdio", "http": the names metrics and logs use.
constexpr std::string_view TransportName(TransportKind kind) {
  switch (kind) {
    case TransportKind::kWebSocket:
      return "websocket";
    case TransportKind::kStdio:
      return "stdio";
    case TransportKind::kHttp:
      return "http";
  }
  return "";
}

// What one answered message was. The views stay valid only during the call
// that hands them over.
struct AnswerInfo {
  // The method the message named; empty when none could be read.
  std::string_view method = {};
  // The tool a "tools/call" named; empty for every other method.
  std::string_view tool = {};
  // Empty when the message was answered with a result (a tool's result with
  // "isError" counts as "tool_error"); otherwise what went wrong: the JSON-RPC
  // error code as text ("-32601"), "tool_error" or "cancelled".
  std::string_view error_type = {};
  // The JSON-RPC error code of an error reply; 0 otherwise.
  int error_code = 0;
};

// Called from every thread that answers messages, so an implementation must
// be safe for concurrent calls and quick: the calls sit on the request path.
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;

  // One request or notification was handled, in `took` from the moment it
  // was read, to the tick of a coarse clock (a few milliseconds). Every
  // message of a batch is reported on its own.
  virtual void Answered(const AnswerInfo& /*info*/, std::chrono::nanoseconds /*took*/) {}

  virtual void SessionOpened(TransportKind) {}
  virtual void SessionClosed(TransportKind) {}
};

}  // namespace mcp

#endif  // QUILLMAR_MCP_SERVER_SERVER_OBSERVER_H_
