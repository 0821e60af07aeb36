// What a handler gets beside its params: who asked, the session it asked in,
// and the ways back to that client while the request runs.
//
//   mcp::Result<mcp::CallToolResponse> Count(mcp::Context& ctx, const mcp::Value::Map&) {
//     for (int step = 1; step <= 3 && !ctx.cancelled(); ++step) {
//       ctx.Progress(step, 3, "counting");
//     }
//     ctx.Log(mcp::LoggingLevel::kInfo, "count", "done");
//     return mcp::CallToolResponse{mcp::MakeList(mcp::TextContent("3")), false};
//   }
#ifndef QUILLMAR_MCP_SERVER_CONTEXT_H_
#define QUILLMAR_MCP_SERVER_CONTEXT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/value.h"
#include "quillmar/mcp/server/session.h"
#include "quillmar/mcp/server/task.h"

namespace mcp {

class Server;
struct Answered;

// What a transport knows about the request a message came with.
struct RequestContext {
  std::string remote_address;  // "127.0.0.1:54321", "[::1]:54321"; empty when unknown
};

class Context {
 public:
  // All of these outlive the context. `session` may be null (a message
  // answered outside any session), and so may `cancel` (a request nobody can
  // cancel) and `progress_token` (the request's "_meta.progressToken", when
  // it carried one).
  Context(const RequestContext& request, Session* session, const Value* progress_token,
          const CancelSignal* cancel)
      : request_(request), session_(session), progress_token_(progress_token), cancel_(cancel) {}

  const RequestContext& request() const { return request_; }
  Session* session() const { return session_; }
  bool cancelled() const { return cancel_ != nullptr && cancel_->cancelled(); }

  // A notification to this request's client only; nothing without a session
  // or in the core dialect.
  void Notify(std::string_view method, Value params) const;

  // "notifications/message", sent only when the client has asked for logs at
  // `level` or below with "logging/setLevel".
  void Log(LoggingLevel level, std::string_view logger, Value data) const;

  // "notifications/progress" with the request's progress token; nothing when
  // the request carried none. `total` and `message` are left out when empty.
  void Progress(double progress, std::optional<double> total = std::nullopt,
                std::string_view message = {}) const;

  // A request to this request's client (see Session::Request).
  Task<Result<Value>> Request(std::string method, Value params,
                              std::chrono::milliseconds timeout) const;

 private:
  friend class Server;

  const RequestContext& request_;
  Session* const session_;
  const Value* const progress_token_;
  const CancelSignal* const cancel_;
  // Where the server notes what the request was (the tool it called, whether
  // that failed); null when nobody asks.
  Answered* note_ = nullptr;
};

}  // namespace mcp

#endif  // QUILLMAR_MCP_SERVER_CONTEXT_H_
