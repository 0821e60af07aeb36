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
#include <vector>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/records.h"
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

  // The requests a server makes of its client, each failing at once when
  // the client's "initialize" did not offer what it needs.

  // "sampling/createMessage": the client's model answers the conversation.
  Task<Result<CreateMessageResult>> CreateMessage(CreateMessageRequest request,
                                                  std::chrono::milliseconds timeout) const;
  // "elicitation/create" in form mode: the user fills in a flat object
  // schema of strings, numbers, booleans and enums.
  Task<Result<ElicitResult>> Elicit(std::string message, Value requested_schema,
                                    std::chrono::milliseconds timeout) const;
  // "elicitation/create" in URL mode: the user is sent to `url` (to sign in,
  // say), outside the client; `elicitation_id` names the interaction.
  Task<Result<ElicitResult>> ElicitUrl(std::string message, std::string url,
                                       std::string elicitation_id,
                                       std::chrono::milliseconds timeout) const;
  // "roots/list": the folders the client lets the server work in.
  Task<Result<std::vector<Root>>> ListRoots(std::chrono::milliseconds timeout) const;
  // "ping": whether the client answers within `timeout`.
  Task<Result<void>> Ping(std::chrono::milliseconds timeout) const;

 private:
  friend class Server;

  // A failure when the client said in "initialize" that it does not offer
  // `capability` (and, when given, its `mode`); none before "initialize".
  std::optional<Failure> Unoffered(std::string_view capability, std::string_view mode = {}) const;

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
