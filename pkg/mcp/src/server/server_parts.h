// The parts of a server that its sources share: what each registry holds,
// and the state of a request on its way through a handler.
#ifndef MCP_SERVER_SERVER_PARTS_H_
#define MCP_SERVER_SERVER_PARTS_H_

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "quillmar/mcp/protocol/json_schema.h"
#include "quillmar/mcp/server/server.h"

namespace mcp {

// The time a message's answer started or ended, for the observer. The coarse
// monotonic clock is read from memory the kernel keeps, at a seventh of the
// cost of the precise one, which would be a tenth of the cheapest answer; its
// ticks (a few milliseconds) are finer than the observer's coarsest need,
// histogram buckets that start at 10 ms. Same epoch as steady_clock.
inline std::chrono::steady_clock::time_point AnswerClockNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                               std::chrono::nanoseconds(now.tv_nsec));
}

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
  // What its structured content is checked against, likewise; none when
  // the tool has no output schema.
  std::optional<JsonSchema> output_schema{};
};

struct Server::ResourceEntry {
  Resource resource;
  ResourceHandler read;  // none: the generic text
};

struct Server::TemplateEntry {
  ResourceTemplate resource_template;
  ResourceHandler read;
};

struct Server::PromptEntry {
  Prompt prompt;
  PromptHandler render;  // none: the generic text
};

struct Server::CompletionEntry {
  CompletionHandler complete;
};

// The key of a completion: what it is for, the prompt's name or the
// template's URI, and the argument, apart by bytes no name holds.
std::string CompletionKey(CompletionRef ref, std::string_view name, std::string_view argument);

struct Server::Registries {
  Registry<Method> methods;
  Registry<ToolEntry> tools;
  Registry<std::string> tool_aliases;  // the alias, and the name it stands for
  Registry<ResourceEntry> resources;
  Registry<TemplateEntry> templates;
  Registry<PromptEntry> prompts;
  Registry<CompletionEntry> completions;
};

// The registries one call reads, alive until it ends. A thread keeps the
// last registries it read and takes them again, without a lock or a count,
// until the server's registries change; a call made inside another one on
// the same thread (a handler that answers a message itself) never replaces
// what the outer call reads, and takes its own when they changed meanwhile.
class Server::Pin {
 public:
  Pin(const Registries* registries, std::shared_ptr<const Registries> held, int* depth)
      : registries_(registries), held_(std::move(held)), depth_(depth) {}
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  ~Pin() {
    if (depth_ != nullptr) --*depth_;
  }

  const Registries* operator->() const { return registries_; }
  const Registries& operator*() const { return *registries_; }

 private:
  const Registries* const registries_;
  const std::shared_ptr<const Registries> held_;
  int* const depth_;
};

template <class Entry>
const std::shared_ptr<const Entry>* Server::Find(const Registry<Entry>& registry,
                                                 std::string_view key) {
  auto it = registry.find(key);
  return it == registry.end() ? nullptr : &it->second;
}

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
        progress_token(call.progress_token),
        later(std::move(work)),
        context(request, session.get(), &progress_token, cancel.get()) {
    context.note_ = call.note;
  }

  const RequestContext request;
  const std::shared_ptr<Session> session;
  const std::shared_ptr<CancelSignal> cancel;
  const Value progress_token;
  Later later;
  Context context;
};

}  // namespace mcp

#endif  // MCP_SERVER_SERVER_PARTS_H_
