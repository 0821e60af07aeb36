/*
 * Answers protocol messages by looking their method up in a set of registries and running its
 * handler, at once or as work that finishes later. The set is not changed in place: putEntry and
 * removeEntry copy it under mu_, change the copy, swap it in and raise generation_, while readers
 * go through pin(), which keeps a copy per thread until the generation moves. A core message is
 * answered while the calling thread waits; a standard one goes to answerStandard with a callback.
 * Changes to tools, resources and prompts also reach the session hub, which notifies clients.
 */
#include "quillmar/mcp/server/server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"
#include "server/blocking_pool.h"
#include "server/server_parts.h"
#include "server/session_hub.h"

namespace mcp {
namespace {

ServerCapabilities DefaultCapabilities() {
  ServerCapabilities capabilities;
  capabilities.Tools = Value::Map{{"listChanged", true}};
  capabilities.Resources = Value::Map{{"listChanged", true}};
  capabilities.Prompts = Value::Map{{"listChanged", true}};
  return capabilities;
}

std::string Encode(const Response& response) {
  Result<std::string> bytes = MarshalResponse(response);
  return bytes.ok() ? std::move(bytes).value() : std::string();
}

// The registries a thread read last, kept for its next call (Server::Pin):
// a copy of its own, whose tables this thread allocated, so that the lines
// every call reads share no cache line with what another thread writes.
struct RegistriesCache {
  std::uint64_t server = 0;
  std::uint64_t generation = 0;
  // Must not be replaced while depth is above 0, because outer Pins hold plain pointers into it.
  std::shared_ptr<const void> registries;
  int depth = 0;  // calls on this thread reading `registries` now
};

// Out of line, as every thread_local (see CONTRIBUTING: coroutines).
[[gnu::noinline]] RegistriesCache& ThreadRegistries() {
  thread_local RegistriesCache cache;
  return cache;
}

// Ids tell servers apart in the thread caches, where an address would not do: a new server can be
// allocated where a destroyed one was. They start at 1, so the 0 of an unused cache matches none.
std::atomic<std::uint64_t> next_server_id{1};

void NoteError(Answered* note, std::int64_t code) {
  if (note == nullptr) return;
  note->error_code = static_cast<int>(code);
  note->error_type = std::to_string(code);
}

// Where a handler that finishes later meets the caller that started it: the
// one that comes second hands the result on, so that a handler that in fact
// finished at once is answered on the caller's stack.
struct Meeting {
  // Each side exchanges its own mark into state: the one that gets kRunning back came first and
  // leaves the rest to the other.
  enum : int { kRunning, kFinished, kLeft };
  std::atomic<int> state{kRunning};
  std::optional<Result<Value>> result;
  std::function<void(Result<Value>)> done;
};

constexpr std::string_view kHandlerFailed = "internal error: the handler failed unexpectedly";

// Turns an escaped exception into an ordinary failure so that one broken
// handler cannot take the server down.
template <class Call>
auto CallContained(Call&& call) -> decltype(call()) {
  using Made = decltype(call());
  try {
    return call();
  } catch (...) {
    if constexpr (std::is_constructible_v<Made, Failure>) {
      return Failure(std::string(kHandlerFailed));
    } else {
      return Ready(Result<Value>(Failure(std::string(kHandlerFailed))));
    }
  }
}

// Starts work with `start`, which gives the value at once or, leaving that
// empty, hands it later to the callback it is given, from any thread; this
// thread waits for it then.
template <class T, class Start>
T ValueNowOrAwaited(Start start) {
  // The callback writes into this stack frame, so start must call it once at most, and not at all
  // when it returned a value; runLater keeps to that.
  std::mutex mu;
  std::condition_variable finished;
  std::optional<T> late;
  std::optional<T> now = start([&](T value) {
    std::lock_guard lock(mu);
    late.emplace(std::move(value));
    // Notified with mu held: otherwise the waiter could see the value, return and destroy finished
    // while this thread is still using it.
    finished.notify_one();
  });
  if (now) return std::move(*now);
  std::unique_lock lock(mu);
  finished.wait(lock, [&] { return late.has_value(); });
  return std::move(*late);
}

}  // namespace

// registries_ starts as an empty set and not as null, because putEntry and removeEntry copy what
// it points to, and pin() dereferences it.
Server::Server(ServerInfo server_info, Dialect server_dialect)
    : info(std::move(server_info)),
      capabilities(DefaultCapabilities()),
      dialect(server_dialect),
      registries_(std::make_shared<const Registries>()),
      id_(next_server_id.fetch_add(1, std::memory_order_relaxed)),
      hub_(std::make_shared<detail::SessionHub>()),
      blocking_(std::make_unique<detail::BlockingPool>(kBlockingThreads, kBlockingQueueBound)) {
  registerStandardHandlers();
}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(ServerInfo info, Dialect dialect) {
  return std::make_unique<Server>(std::move(info), dialect);
}

// Tries three ways in turn: the thread's cached copy, a shared hold on the current set when an
// outer call is reading the cache, else a new copy for the cache. With server 3 at generation 7
// cached, a call at 7 takes no lock; one registration makes it 8, and the next call goes on to the
// lock.
Server::Pin Server::pin() const {
  RegistriesCache& cache = ThreadRegistries();
  if (cache.server == id_ && cache.generation == generation_.load(std::memory_order_acquire)) {
    ++cache.depth;
    return Pin(static_cast<const Registries*>(cache.registries.get()), nullptr, &cache.depth);
  }
  std::shared_ptr<const Registries> current;
  std::uint64_t generation = 0;
  {
    // Writers change the set and its number under this lock, so the two read here belong together;
    // a newer number kept with an older set would hide a registration from this thread.
    std::lock_guard lock(mu_);
    current = registries_;
    generation = generation_.load(std::memory_order_relaxed);
  }
  if (cache.depth != 0) {
    // Read before the return statement, since function arguments are evaluated in no fixed order
    // and the move could empty current first.
    const Registries* registries = current.get();
    return Pin(registries, std::move(current), nullptr);
  }
  cache.server = id_;
  cache.generation = generation;
  cache.registries = std::make_shared<const Registries>(*current);
  cache.depth = 1;
  return Pin(static_cast<const Registries*>(cache.registries.get()), nullptr, &cache.depth);
}

// Calls that pinned the old set go on reading it, and a later pin() finds a higher generation. An
// entry already under the key is replaced.
template <class Entry>
void Server::putEntry(Registry<Entry> Registries::*registry, std::string key, Entry entry) {
  auto shared = std::make_shared<const Entry>(std::move(entry));
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Registries>(*registries_);
  ((*next).*registry).insert_or_assign(std::move(key), std::move(shared));
  registries_ = std::move(next);
  generation_.fetch_add(1, std::memory_order_release);
}

void Server::addMethod(std::string method, Method entry) {
  putEntry(&Registries::methods, std::move(method), std::move(entry));
}

void Server::RegisterHandler(std::string method, Handler handler) {
  addMethod(std::move(method), {[handler = std::move(handler)](Context& ctx, Value params) {
              return Reply(handler(ctx.request(), std::move(params)));
            }});
}

void Server::RegisterHandler(std::string method, ContextHandler handler) {
  addMethod(std::move(method), {[handler = std::move(handler)](Context& ctx, Value params) {
              return Reply(handler(ctx, std::move(params)));
            }});
}

void Server::RegisterHandler(std::string method, TaskHandler handler) {
  // Nothing of the handler runs yet. It and its params are captured by value because start runs
  // after this lambda has returned, and moving params out makes start good for one call. With
  // blocking left false, runLater starts it on the calling thread.
  addMethod(std::move(method), {[handler](Context&, Value params) {
              return Reply(Later{[handler, params = std::move(params)](Context& ctx) mutable {
                return handler(ctx, std::move(params));
              }});
            }});
}

template <class Entry>
void Server::addEntry(Registry<Entry> Registries::*registry, std::string key, Entry entry,
                      detail::Catalogue catalogue) {
  // Stored before it is announced, so that a client that lists again on the notice finds the
  // entry.
  putEntry(registry, std::move(key), std::move(entry));
  hub_->ListChanged(catalogue);
}

// Returns false and announces nothing when the key is absent. Lookup and swap share one lock, so
// no other writer can come between them.
template <class Entry>
bool Server::removeEntry(Registry<Entry> Registries::*registry, std::string_view key,
                         detail::Catalogue catalogue) {
  {
    std::lock_guard lock(mu_);
    if (Find((*registries_).*registry, key) == nullptr) return false;
    auto next = std::make_shared<Registries>(*registries_);
    Registry<Entry>& changed = (*next).*registry;
    changed.erase(changed.find(key));
    registries_ = std::move(next);
    generation_.fetch_add(1, std::memory_order_release);
  }
  hub_->ListChanged(catalogue);
  return true;
}

// The schemas are compiled here so that calls need not do it; a compile failure is not reported,
// and the tool is still added.
void Server::addTool(ToolEntry entry) {
  if (dialect == Dialect::kStandard) {
    Result<JsonSchema> schema = JsonSchema::Compile(entry.tool.InputSchema);
    if (schema.ok()) entry.schema = std::move(schema).value();
    if (entry.tool.OutputSchema.is_map()) {
      Result<JsonSchema> output = JsonSchema::Compile(entry.tool.OutputSchema);
      if (output.ok()) entry.output_schema = std::move(output).value();
    }
  }
  std::string name = entry.tool.Name;
  addEntry(&Registries::tools, std::move(name), std::move(entry), detail::Catalogue::kTools);
}

void Server::AddTool(Tool tool, ToolHandler handler, Execution execution) {
  addTool(ToolEntry{std::move(tool), std::move(handler), nullptr, execution, std::nullopt});
}

void Server::AddTool(Tool tool, ToolTaskHandler handler) {
  addTool(
      ToolEntry{std::move(tool), nullptr, std::move(handler), Execution::kInline, std::nullopt});
}

// Goes through putEntry, so no list change is announced, and nothing checks that name is
// registered.
void Server::AddToolAlias(std::string alias, std::string name) {
  putEntry(&Registries::tool_aliases, std::move(alias), std::move(name));
}

void Server::RegisterResource(const Resource& resource) { AddResource(resource, nullptr); }

void Server::AddResource(Resource resource, ResourceHandler handler) {
  std::string uri = resource.URI;
  addEntry(&Registries::resources, std::move(uri),
           ResourceEntry{std::move(resource), std::move(handler)}, detail::Catalogue::kResources);
}

void Server::RegisterPrompt(const Prompt& prompt) { AddPrompt(prompt, nullptr); }

void Server::AddPrompt(Prompt prompt, PromptHandler handler) {
  std::string name = prompt.Name;
  addEntry(&Registries::prompts, std::move(name),
           PromptEntry{std::move(prompt), std::move(handler)}, detail::Catalogue::kPrompts);
}

// For the prompt "greet" and the argument "lang" the key is "prompt", NUL, "greet", NUL, "lang".
// Without the separators, "ab" with "c" and "a" with "bc" would share a key.
std::string CompletionKey(CompletionRef ref, std::string_view name, std::string_view argument) {
  std::string key(ref == CompletionRef::kPrompt ? "prompt" : "resource");
  key.append(1, '\0').append(name).append(1, '\0').append(argument);
  return key;
}

void Server::AddCompletion(CompletionRef ref, std::string_view name, std::string_view argument,
                           CompletionHandler handler) {
  putEntry(&Registries::completions, CompletionKey(ref, name, argument),
           CompletionEntry{std::move(handler)});
}

bool Server::RemoveTool(std::string_view name) {
  return removeEntry(&Registries::tools, name, detail::Catalogue::kTools);
}

bool Server::RemoveResource(std::string_view uri) {
  return removeEntry(&Registries::resources, uri, detail::Catalogue::kResources);
}

void Server::AddResourceTemplate(ResourceTemplate resource_template, ResourceHandler handler) {
  std::string key = resource_template.URITemplate;
  addEntry(&Registries::templates, std::move(key),
           TemplateEntry{std::move(resource_template), std::move(handler)},
           detail::Catalogue::kResources);
}

bool Server::RemoveResourceTemplate(std::string_view uri_template) {
  return removeEntry(&Registries::templates, uri_template, detail::Catalogue::kResources);
}

bool Server::RemovePrompt(std::string_view name) {
  return removeEntry(&Registries::prompts, name, detail::Catalogue::kPrompts);
}

// One pin serves the three counts, so that they describe the same set even while another thread
// registers. Templates are not counted.
CatalogueSize Server::catalogueSize() const {
  const Pin registries = pin();
  return {registries->tools.size(), registries->resources.size(), registries->prompts.size()};
}

Server::Reply Server::invoke(const Method& method, Invocation& call, Value params) {
  Context context(call.request, call.session, &call.progress_token, call.cancel.get());
  context.note_ = call.note;
  return CallContained([&] { return method.call(context, std::move(params)); });
}

// Returns the result if the work has finished by the time this thread is done starting it;
// otherwise returns nothing, and done is called once, on the thread that finishes.
std::optional<Result<Value>> Server::runLater(Later later, Invocation& call,
                                              std::function<void(Result<Value>)> done) {
  // Copies the request and shares the session and cancel signal, so the caller's Invocation may
  // end first; start and finish both hold it, which keeps the context alive for the task.
  auto async = std::make_shared<AsyncCall>(call, std::move(later));
  auto meeting = std::make_shared<Meeting>();
  meeting->done = std::move(done);
  auto finish = [async, meeting](Result<Value> result) {
    meeting->result.emplace(std::move(result));
    // The result is stored before this exchange, which makes it visible to the caller. If the work
    // finishes first, this gets kRunning and the caller later gets kFinished and returns the
    // result; if the caller left first, this gets kLeft and calls done.
    if (meeting->state.exchange(Meeting::kFinished, std::memory_order_acq_rel) == Meeting::kLeft) {
      meeting->done(std::move(*meeting->result));
    }
  };
  auto start = [async, finish] {
    CallContained([&] { return async->later.start(async->context); }).Start(finish);
  };
  if (async->later.blocking) {
    // On refusal start does not run, so done stays uncalled and the returned failure is the one
    // answer.
    if (!blocking_->Submit(start)) {
      return Failure("the server is busy with blocking work; try again later");
    }
  } else {
    start();
  }
  // An inline task that did not suspend has set kFinished by now, so its result goes back without
  // done being called.
  if (meeting->state.exchange(Meeting::kLeft, std::memory_order_acq_rel) == Meeting::kFinished) {
    return std::move(*meeting->result);
  }
  return std::nullopt;
}

// The core dialect answers every message before it reads the next, so a
// handler that finishes later is waited for here; its own waits on the
// client carry deadlines.
Result<Value> Server::invokeAndWait(const Method& method, Invocation& call, Value params) {
  Reply reply = invoke(method, call, std::move(params));
  if (Result<Value>* now = reply.now()) return std::move(*now);
  return ValueNowOrAwaited<Result<Value>>(
      [&](auto done) { return runLater(std::move(reply.later()), call, std::move(done)); });
}

std::string Server::answerCore(Session* session, const RequestContext& ctx,
                               std::string_view message, Answered* note) {
  Result<Request> request = ParseRequest(message);
  if (!request.ok()) {
    NoteError(note, ErrorCodeParseError);
    return Encode(
        NewErrorResponse("", NewError(ErrorCodeParseError, request.failure().message(), nullptr)));
  }
  if (note != nullptr) note->method = request->Method;
  // Held until the reply is encoded: method points into the pinned set, and a registration
  // meanwhile swaps in another set without freeing this one.
  const Pin registries = pin();
  const std::shared_ptr<const Method>* method = Find(registries->methods, request->Method);
  if (method == nullptr) {
    NoteError(note, ErrorCodeMethodNotFound);
    return Encode(NewErrorResponse(
        std::move(request->ID), NewError(ErrorCodeMethodNotFound,
                                         Format("Method %s not found", request->Method), nullptr)));
  }
  Invocation call{.request = ctx,
                  .session = session,
                  .progress_token = Value(),
                  .cancel = nullptr,
                  .note = note};
  Result<Value> result = invokeAndWait(**method, call, std::move(request->Params));
  if (!result.ok()) {
    NoteError(note, ErrorCodeInternalError);
    return Encode(
        NewErrorResponse(std::move(request->ID),
                         NewError(ErrorCodeInternalError, result.failure().message(), nullptr)));
  }
  return Encode(NewResponse(std::move(request->ID), std::move(result).value()));
}

std::string Server::handleMessage(const RequestContext& ctx, std::string_view message) {
  return answerCore(nullptr, ctx, message, nullptr);
}

// The session keeps the sink's address until Close clears it, so the sink must live that long.
std::shared_ptr<Session> Server::OpenSession(SessionSink& sink, TransportKind kind) {
  auto session = std::make_shared<Session>(&sink, kind, dialect == Dialect::kStandard, hub_);
  hub_->Opened(*session);
  return session;
}

void Server::report(const Answered& answered, std::chrono::steady_clock::time_point started) const {
  ServerObserver* observer = hub_->observer();
  if (observer == nullptr) return;
  const AnswerInfo info{answered.method, answered.tool, answered.error_type, answered.error_code};
  observer->Answered(info, AnswerClockNow() - started);
}

std::optional<Answered> Server::Answer(Session& session, const RequestContext& ctx,
                                       std::string_view message, AnswerLater later) {
  if (dialect == Dialect::kStandard) return answerStandard(session, ctx, message, std::move(later));
  return answerCoreReported(&session, ctx, message);
}

Answered Server::answerCoreReported(Session* session, const RequestContext& ctx,
                                    std::string_view message) {
  // Without an observer the clock is not read: the note is still made, for
  // the transport's access log.
  const bool observed = hub_->observer() != nullptr;
  const auto started = observed ? AnswerClockNow() : std::chrono::steady_clock::time_point();
  Answered answered;
  answered.reply = answerCore(session, ctx, message, &answered);
  // The flag was taken once, before the call: an observer attached meanwhile must not be given a
  // duration counted from the zero time point.
  if (observed) report(answered, started);
  return answered;
}

// A session of its own that no transport reaches: notifications and requests
// to the client find no channel. The core dialect never speaks to its
// client, so it needs none.
std::optional<std::string> Server::Answer(const RequestContext& ctx, std::string_view message) {
  if (dialect == Dialect::kCore) {
    if (hub_->observer() == nullptr) return answerCore(nullptr, ctx, message, nullptr);
    return answerCoreReported(nullptr, ctx, message).reply;
  }
  class NoChannel : public SessionSink {
    // False makes ReplyAwaiter fail a request to the client at once instead of leaving it to wait
    // for its deadline.
    bool Send(std::string) override { return false; }
  };
  NoChannel sink;
  // Made without OpenSession, so the hub does not list it: the observer is not told of it, and no
  // broadcast or list notice goes to it.
  auto session =
      std::make_shared<Session>(&sink, TransportKind::kHttp, dialect == Dialect::kStandard, hub_);
  Answered answered = ValueNowOrAwaited<Answered>(
      [&](auto done) { return Answer(*session, ctx, message, std::move(done)); });
  // Work still going on may hold the session; closing it here drops its pointer to sink, a local
  // about to end, and cancels its running requests.
  session->Close();
  return std::move(answered.reply);
}

void Server::Observe(ServerObserver& observer) { hub_->Observe(&observer); }

// Keeps the address alone: attached must outlive the calls of Start, Broadcast and
// connectionCount.
void Server::AttachTransport(Transport& attached) { transport_ = &attached; }

Result<void> Server::Start(std::string_view addr) {
  if (transport_ == nullptr) return Failure("no transport to serve with");
  return transport_->Serve(addr);
}

void Server::Broadcast(const Value& message) {
  Result<std::string> json = Marshal(message);
  if (!json.ok()) return;
  if (dialect == Dialect::kStandard) {
    for (const std::shared_ptr<Session>& session : hub_->InitializedSessions()) {
      session->Send(*json);
    }
    return;
  }
  if (transport_ != nullptr) transport_->Broadcast(std::move(json).value());
}

std::size_t Server::connectionCount() const {
  return transport_ == nullptr ? 0 : transport_->connectionCount();
}

}  // namespace mcp
