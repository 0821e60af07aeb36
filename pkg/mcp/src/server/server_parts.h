// The parts of a server that its sources share: what each registry holds,
// and the state of a request on its way through a handler.
#ifndef MCP_SERVER_SERVER_PARTS_H_
#define MCP_SERVER_SERVER_PARTS_H_

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "quillmar/mcp/protocol/json_schema.h"
#include "quillmar/mcp/server/server.h"

namespace mcp {

// Work a handler hands over to finish later: a task started with a context
// that lives until it ends, on the pool of blocking work when `blocking`.
struct Server::Later {
  std::function<Task<Result<Value>>(Context&)> start;
  bool blocking = false;
};

// What a handler gives back: its result, or work that finishes later.
class Server::Reply {
 public:
  Reply(Result<Value> now) : outcome_(std::move(now)) {}                   // NOLINT: implicit
  Reply(Value now) : outcome_(Result<Value>(std::move(now))) {}            // NOLINT: implicit
  Reply(Failure failure) : outcome_(Result<Value>(std::move(failure))) {}  // NOLINT: implicit
  Reply(Later later) : outcome_(std::move(later)) {}                       // NOLINT: implicit

  Result<Value>* now() { return std::get_if<Result<Value>>(&outcome_); }
  Later& later() { return std::get<Later>(outcome_); }

 private:
  std::variant<Result<Value>, Later> outcome_;
};

struct Server::Method {
  std::function<Reply(Context&, Value)> call;
};

struct Server::ToolEntry {
  Tool tool;
  ToolHandler now;
  ToolTaskHandler later;
  Execution execution = Execution::kInline;
  // What the standard dialect checks the arguments against; none in the
  // core dialect, or for an input schema that cannot be compiled.
  std::optional<JsonSchema> schema;
};

struct Server::ResourceEntry {
  Resource resource;
  ResourceHandler read;  // none: the generic text
};

struct Server::PromptEntry {
  Prompt prompt;
  PromptHandler render;  // none: the generic text
};

// A request as it reaches a handler. Everything it points to outlives the
// call; what must outlive a handler that finishes later is copied.
struct Server::Invocation {
  const RequestContext& request;
  Session* session = nullptr;
  Value progress_token;
  std::shared_ptr<CancelSignal> cancel;
  Answered* note = nullptr;  // lives until the call ends, however it ends
};

// A request whose handler finishes later: what its context refers to, kept
// until the handler's task ends.
struct Server::AsyncCall {
  AsyncCall(const Invocation& call, Later work)
      : request(call.request),
        session(call.session != nullptr ? call.session->shared_from_this() : nullptr),
        cancel(call.cancel),
        later(std::move(work)),
        context(request, session.get(), call.progress_token, cancel.get()) {
    context.note_ = call.note;
  }

  const RequestContext request;
  const std::shared_ptr<Session> session;
  const std::shared_ptr<CancelSignal> cancel;
  Later later;
  Context context;
};

}  // namespace mcp

#endif  // MCP_SERVER_SERVER_PARTS_H_
