// The MCP server: a registry of method handlers and of the tools, resources
// and prompts the standard methods advertise, the sessions of its clients,
// and the dispatch of one raw JSON-RPC message to one handler.
//
//   std::unique_ptr<mcp::Server> server = mcp::NewServer({"quillmar-core", "1.0.0"});
//   server->AddTool(tool, [](mcp::Context& ctx, const mcp::Value::Map& arguments) { ... });
//   std::shared_ptr<mcp::Session> session = server->OpenSession(sink, mcp::TransportKind::kStdio);
//   std::optional<mcp::Answered> answered = server->Answer(*session, context, message, later);
#ifndef QUILLMAR_MCP_SERVER_SERVER_H_
#define QUILLMAR_MCP_SERVER_SERVER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "quillmar/mcp/protocol/envelope.h"
#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/records.h"
#include "quillmar/mcp/protocol/value.h"
#include "quillmar/mcp/server/context.h"
#include "quillmar/mcp/server/resource_template.h"
#include "quillmar/mcp/server/server_observer.h"
#include "quillmar/mcp/server/session.h"

namespace mcp {

namespace detail {
class SessionHub;
class BlockingPool;
enum class Catalogue : int;
}  // namespace detail

// Answers one JSON-RPC method. Handlers run concurrently, also with themselves.
// The params are the handler's own: it may take them apart instead of copying
// what it keeps.
using Handler = std::function<Result<Value>(const RequestContext& ctx, Value params)>;
// As Handler, with the whole context of the request.
using ContextHandler = std::function<Result<Value>(Context& ctx, Value params)>;
// A handler that may wait (for the client, say) before it answers; the
// context lives until the task ends.
using TaskHandler = std::function<Task<Result<Value>>(Context& ctx, Value params)>;

// Answers a call of one tool. The arguments are those of the call (an empty
// map when it sent none); a failure is answered as a tool result with
// "isError" in the standard dialect, as an internal error in the core one.
using ToolHandler =
    std::function<Result<CallToolResponse>(Context& ctx, const Value::Map& arguments)>;
// As ToolHandler, for a tool that may wait; the context and the arguments
// live until the task ends.
using ToolTaskHandler =
    std::function<Task<Result<CallToolResponse>>(Context& ctx, const Value::Map& arguments)>;
// Reads one resource.
using ResourceHandler =
    std::function<Result<GetResourceResponse>(Context& ctx, std::string_view uri)>;
// Renders one prompt from the arguments of the request (an empty map when it
// sent none).
using PromptHandler =
    std::function<Result<GetPromptResponse>(Context& ctx, const Value::Map& arguments)>;

// Offers values for one argument of a prompt or one variable of a resource
// template as the user types it: `value` is what is typed so far,
// `arguments` what the other arguments already hold. The server answers
// with the first kMaxCompletionValues of them and says how many there were.
using CompletionHandler = std::function<Result<std::vector<std::string>>(
    Context& ctx, std::string_view value, const Value::Map& arguments)>;

inline constexpr std::size_t kMaxCompletionValues = 100;

// What a completion is for: an argument of a prompt, named by the prompt's
// name, or a variable of a resource template, named by its URI template.
enum class CompletionRef { kPrompt, kResourceTemplate };

// Where a tool handler runs: on the thread that read the call, or, for a
// tool that blocks (on files, on other processes), on the server's small pool
// of threads for such work, whose queue is bounded: a call that finds it full
// is answered with an error at once.
enum class Execution { kInline, kBlocking };

inline constexpr std::size_t kBlockingThreads = 4;
inline constexpr std::size_t kBlockingQueueBound = 256;

// How the server reads, dispatches and answers messages. `kCore` is this
// server's own JSON-RPC (string ids, protocol "0.1.0", one reply to every
// message); `kStandard` is MCP as its published clients speak it
// (revisions in kStandardProtocolVersions): string or integer ids,
// notifications, batches, version negotiation and the standard error codes.
enum class Dialect { kCore, kStandard };

// The MCP revisions the standard dialect speaks, newest first.
inline constexpr std::array<std::string_view, 4> kStandardProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

bool IsSupportedProtocolVersion(std::string_view version);

// What a transport that bounds the memory clients make the process hold
// lends the server for the replies it builds; the transport layer implements
// it with its memory budget.
class ReplyMemory {
 public:
  virtual ~ReplyMemory() = default;
  // Takes `bytes` more, or nothing and false when that would pass the bound.
  virtual bool Take(std::size_t bytes) = 0;
  virtual void Give(std::size_t bytes) = 0;
};

inline constexpr std::size_t kDefaultMaxBatchMessages = 1000;

// The entries of one page of a standard-dialect list ("tools/list" and the
// like): a catalogue this size or smaller is one page.
inline constexpr std::size_t kDefaultPageSize = 100;

// The bounds on one standard-dialect batch: each message in it may make a
// reply, so a batch multiplies what one message costs.
struct BatchLimits {
  std::size_t max_messages = kDefaultMaxBatchMessages;  // 0: no bound
  // What the batch's reply holds as it is built; none: not counted.
  ReplyMemory* memory = nullptr;
};

struct CatalogueSize {
  std::size_t tools = 0;
  std::size_t resources = 0;
  std::size_t prompts = 0;
};

// What carries a server's messages to and from its clients. The transport
// layer implements it; the server forwards `Start`, `Broadcast` and
// `connectionCount` to the one it is given, so that it names no transport.
class Transport {
 public:
  virtual ~Transport() = default;

  // Serves on `addr` ("host:port"; an empty host means every interface).
  // Returns only when the listener fails, with the failure.
  virtual Result<void> Serve(std::string_view addr) = 0;

  // Sends `json` as one text message to every open WebSocket connection.
  virtual void Broadcast(std::string json) = 0;

  // The number of open WebSocket connections.
  virtual std::size_t connectionCount() const = 0;
};

// What the server answered to one message, and what that message was (for
// the access log, which then reads no message twice).
struct Answered {
  std::optional<std::string> reply;  // the bytes to send; none: nothing to send
  std::string method;                // see AnswerInfo
  std::string tool;
  std::string error_type;
  int error_code = 0;
};

// Takes an answer that was not ready when `Server::Answer` returned.
using AnswerLater = std::function<void(Answered)>;

class Server {
 public:
  // Prefer `NewServer`. Installs the seven standard methods (nine in the
  // standard dialect).
  explicit Server(ServerInfo server_info, Dialect server_dialect = Dialect::kCore);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Each registration replaces whatever was registered under the same key.
  // A change of the tools, resources or prompts is announced to every
  // initialized standard-dialect session ("notifications/tools/list_changed"
  // and the like), the changes of a burst in one notification.
  void RegisterHandler(std::string method, Handler handler);
  void RegisterHandler(std::string method, ContextHandler handler);
  void RegisterHandler(std::string method, TaskHandler handler);
  void AddTool(Tool tool, ToolHandler handler, Execution execution = Execution::kInline);
  void AddTool(Tool tool, ToolTaskHandler handler);
  // A call naming `alias` reaches the tool named `name` (whichever is
  // registered under it when the call comes); the alias is never listed.
  void AddToolAlias(std::string alias, std::string name);
  // A resource or prompt registered without a handler is answered with a
  // generic text naming it.
  void RegisterResource(const Resource& resource);
  void AddResource(Resource resource, ResourceHandler handler);
  // Reads every URI the template matches that no resource of its own names.
  void AddResourceTemplate(ResourceTemplate resource_template, ResourceHandler handler);
  void RegisterPrompt(const Prompt& prompt);
  void AddPrompt(Prompt prompt, PromptHandler handler);
  // Answers "completion/complete" for `argument` of the prompt or template
  // `name` (standard dialect); the server then offers "completions".
  void AddCompletion(CompletionRef ref, std::string_view name, std::string_view argument,
                     CompletionHandler handler);
  // False when nothing was registered under the name.
  bool RemoveTool(std::string_view name);
  bool RemoveResource(std::string_view uri);
  bool RemoveResourceTemplate(std::string_view uri_template);
  bool RemovePrompt(std::string_view name);

  // Answers one raw message with the bytes of exactly one reply. Never fails;
  // the reply is empty only when a handler's result cannot be encoded.
  std::string handleMessage(const RequestContext& ctx, std::string_view message);

  // The transport opens one session per connection, stream or request, and
  // closes it (Session::Close) once its client is gone.
  std::shared_ptr<Session> OpenSession(SessionSink& sink, TransportKind kind);

  // Answers one raw message from `session` in the server's dialect. When
  // every handler it reached finished at once (every core-dialect message,
  // and the common case) the answer is returned and `later` is never called;
  // otherwise this returns nothing and calls `later` exactly once, from any
  // thread, with the answer. A reply that is none means the message takes
  // none (in the standard dialect: notifications, a client's responses, and
  // batches made only of these); a client's response completes the request
  // of the server's that it answers.
  std::optional<Answered> Answer(Session& session, const RequestContext& ctx,
                                 std::string_view message, AnswerLater later);

  // As above, for a message that comes outside any session: in the standard
  // dialect it is answered in a session of its own that nothing reaches
  // after the reply. Waits for a handler that does not finish at once.
  std::optional<std::string> Answer(const RequestContext& ctx, std::string_view message);

  // Set before serving starts; it must outlive the server's use of it.
  void Observe(ServerObserver& observer);

  // Set before serving starts.
  void LimitBatches(BatchLimits limits) { batch_limits_ = limits; }

  // The most entries a standard-dialect list answers with at once (at least
  // one); the rest follow the reply's "nextCursor". Set before serving starts.
  void SetPageSize(std::size_t entries) { page_size_ = entries == 0 ? 1 : entries; }

  // The number of registered tools, resources and prompts.
  CatalogueSize catalogueSize() const;

  // The transport that `Start`, `Broadcast` and `connectionCount` go
  // through. Set before `Start`; it must outlive the server's use of it.
  void AttachTransport(Transport& transport);

  // Serves on `addr` through the attached transport. Returns only when the
  // listener fails, with the failure.
  Result<void> Start(std::string_view addr);

  // Sends `message` as one JSON text message, queued behind whatever each
  // client is being sent, so it never splits a reply: in the core dialect to
  // every open WebSocket connection, in the standard dialect to every
  // initialized session. A value that cannot be encoded is sent nowhere.
  void Broadcast(const Value& message);

  // Sends "notifications/resources/updated" for `uri` to every session
  // subscribed to it (standard dialect).
  void NotifyResourceUpdated(std::string_view uri);

  // The number of open WebSocket connections; 0 without a transport.
  std::size_t connectionCount() const;

  // Set at construction and never changed, so read without a lock.
  const ServerInfo info;
  const ServerCapabilities capabilities;
  const Dialect dialect;

 private:
  struct Method;
  struct ToolEntry;
  struct ResourceEntry;
  struct TemplateEntry;
  struct PromptEntry;
  struct CompletionEntry;
  struct Invocation;
  struct Later;
  class Reply;
  struct AsyncCall;

  struct Registries;
  class Pin;

  void addMethod(std::string method, Method entry);
  void addTool(ToolEntry entry);
  // The registries as they are, for this thread to read during the call it
  // serves (see Pin).
  Pin pin() const;

  // Runs a handler: its result now, or the work it hands over for later,
  // which runLater starts; that gives the result now when the work finished
  // at once, or nothing and `done` later.
  Reply invoke(const Method& method, Invocation& call, Value params);
  std::optional<Result<Value>> runLater(Later later, Invocation& call,
                                        std::function<void(Result<Value>)> done);
  Result<Value> invokeAndWait(const Method& method, Invocation& call, Value params);
  std::string answerCore(Session* session, const RequestContext& ctx, std::string_view message,
                         Answered* note);
  // answerCore, noting what the message was and telling the observer.
  Answered answerCoreReported(Session* session, const RequestContext& ctx,
                              std::string_view message);
  void report(const Answered& answered, std::chrono::steady_clock::time_point started) const;

  void registerStandardHandlers();
  Result<Value> handleInitialize(const RequestContext& ctx, const Value& params) const;
  Result<Value> handleListTools(const RequestContext& ctx, const Value& params) const;
  Reply handleCallTool(Context& ctx, Value params) const;
  Reply callTool(Context& ctx, std::string_view name, const Value::Map* arguments,
                 const Value* checked) const;
  static Task<Result<Value>> RunTool(std::shared_ptr<const ToolEntry> tool, Context& ctx,
                                     Value arguments, Dialect dialect);
  static Result<CallToolResponse> CheckStructuredContent(const ToolEntry& tool,
                                                         Result<CallToolResponse> response);
  static Result<Value> ToolOutcome(Context& ctx, Result<CallToolResponse> response,
                                   Dialect dialect);
  Result<Value> handleListResources(const RequestContext& ctx, const Value& params) const;
  Result<Value> handleListResourceTemplates(const RequestContext& ctx, const Value& params) const;
  Result<Value> handleGetResource(Context& ctx, Value params) const;
  Result<Value> handleListPrompts(const RequestContext& ctx, const Value& params) const;
  Result<Value> handleGetPrompt(Context& ctx, Value params) const;
  Result<Value> handleComplete(Context& ctx, Value params) const;

  // The standard dialect (standard_dialect.cc).
  struct DialectMethod;
  static const DialectMethod* FindStandardMethod(std::string_view name);
  using ReplyLater = std::function<void(std::optional<std::string>)>;
  std::optional<Answered> answerStandard(Session& session, const RequestContext& ctx,
                                         std::string_view message, AnswerLater later);
  std::optional<Answered> answerStandardBatch(Session& session, const RequestContext& ctx,
                                              Value::List& batch, AnswerLater later);
  std::optional<std::optional<std::string>> answerStandardOne(Session& session,
                                                              const RequestContext& ctx,
                                                              Value message, Answered& note,
                                                              ReplyLater later);
  std::optional<std::optional<std::string>> callHandler(Session& session, const RequestContext& ctx,
                                                        const Method& handler,
                                                        const std::string& id, Value params,
                                                        Answered& note, ReplyLater later);
  void takeResponse(Session& session, const Value& message, const std::string& id);
  void takeNotification(Session& session, std::string_view method, const Value& params);
  void takeInitialized(Session& session, const Value& params);
  void takeCancelled(Session& session, const Value& params);
  std::variant<Value, Error> standardInitialize(Session& session, const Value& params);
  std::variant<Value, Error> standardPing(Session& session, const Value& params);
  std::variant<Value, Error> standardSetLevel(Session& session, const Value& params);
  std::variant<Value, Error> standardSubscribe(Session& session, const Value& params);
  std::variant<Value, Error> standardUnsubscribe(Session& session, const Value& params);
  std::optional<Error> checkResourceExists(const Value& params) const;
  std::optional<Error> checkToolExists(const Value& params) const;
  std::optional<Error> checkCursor(const Value& params) const;
  std::optional<Error> checkCompletion(const Value& params) const;
  std::optional<Error> checkPromptArguments(const Value& params) const;
  Value standardCapabilities() const;

  // Looked up by string_view, so dispatch copies no name.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>()(name);
    }
  };
  template <class Entry>
  using Registry =
      std::unordered_map<std::string, std::shared_ptr<const Entry>, NameHash, std::equal_to<>>;
  // The handler that reads `uri`: its resource's own, else that of the
  // first template that matches it; null when neither is there.
  // The tool named `name`, or that an alias names; null when neither is there.
  static const std::shared_ptr<const ToolEntry>* FindTool(const Registries& registries,
                                                          std::string_view name);
  static const ResourceHandler* FindResourceReader(const Registries& registries,
                                                   std::string_view uri);
  // The entry under `key`, or null.
  template <class Entry>
  static const std::shared_ptr<const Entry>* Find(const Registry<Entry>& registry,
                                                  std::string_view key);
  // Puts `entry` under `key`, announcing nothing.
  template <class Entry>
  void putEntry(Registry<Entry> Registries::*registry, std::string key, Entry entry);
  template <class Entry>
  void addEntry(Registry<Entry> Registries::*registry, std::string key, Entry entry,
                detail::Catalogue catalogue);
  template <class Entry>
  bool removeEntry(Registry<Entry> Registries::*registry, std::string_view key,
                   detail::Catalogue catalogue);

  // A change copies the registries, changes the copy and puts it in their
  // place, under `mu_`; readers take what is in place (see Pin), so no lock
  // is held while a handler runs and a handler may change them.
  mutable std::mutex mu_;
  std::shared_ptr<const Registries> registries_;
  std::atomic<std::uint64_t> generation_{0};
  // Tells this server's registries apart in the threads' caches from those
  // of any server before or after it.
  const std::uint64_t id_;

  Transport* transport_ = nullptr;
  BatchLimits batch_limits_;
  std::size_t page_size_ = kDefaultPageSize;
  const std::shared_ptr<detail::SessionHub> hub_;
  std::unique_ptr<detail::BlockingPool> blocking_;
};

std::unique_ptr<Server> NewServer(ServerInfo info, Dialect dialect = Dialect::kCore);

}  // namespace mcp

#endif  // QUILLMAR_MCP_SERVER_SERVER_H_
