// The MCP server: a registry of method handlers and of the tools, resources
// and prompts the standard methods advertise, and the dispatch of one raw
// JSON-RPC message to one handler.
//
//   std::unique_ptr<mcp::Server> server = mcp::NewServer({"quillmar-core", "1.0.0"});
//   server->RegisterTool(tool);
//   std::string reply = server->handleMessage(context, R"({"jsonrpc":"2.0","id":"1",...})");
#ifndef QUILLMAR_MCP_SERVER_SERVER_H_
#define QUILLMAR_MCP_SERVER_SERVER_H_

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "quillmar/mcp/protocol/envelope.h"
#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/records.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp {

// What a transport knows about the request a message came with. Handlers get
// it with every call.
struct RequestContext {
  std::string remote_address;  // "127.0.0.1:54321", "[::1]:54321"; empty when unknown
};

// Answers one JSON-RPC method. Handlers run concurrently, also with themselves.
// The params are the handler's own: it may take them apart instead of copying
// what it keeps.
using Handler = std::function<Result<Value>(const RequestContext& ctx, Value params)>;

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

class Server {
 public:
  // Prefer `NewServer`. Installs the seven standard methods.
  explicit Server(ServerInfo server_info, Dialect server_dialect = Dialect::kCore);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Each registration replaces whatever was registered under the same key.
  void RegisterHandler(std::string method, Handler handler);
  void RegisterTool(const Tool& tool);
  void RegisterResource(const Resource& resource);
  void RegisterPrompt(const Prompt& prompt);

  // Answers one raw message with the bytes of exactly one reply. Never fails;
  // the reply is empty only when a handler's result cannot be encoded.
  std::string handleMessage(const RequestContext& ctx, std::string_view message);

  // Answers one raw message in the server's dialect; every transport sends
  // what this returns. Nothing means the message takes no reply (in the
  // standard dialect: notifications, a client's responses, and batches made
  // only of these). In the core dialect it is `handleMessage`.
  std::optional<std::string> Answer(const RequestContext& ctx, std::string_view message);

  // Set before serving starts.
  void LimitBatches(BatchLimits limits) { batch_limits = limits; }

  // The number of registered tools, resources and prompts.
  CatalogueSize catalogueSize() const;

  // The transport that `Start`, `Broadcast` and `connectionCount` go
  // through. Set before `Start`; it must outlive the server's use of it.
  void AttachTransport(Transport& transport);

  // Serves on `addr` through the attached transport. Returns only when the
  // listener fails, with the failure.
  Result<void> Start(std::string_view addr);

  // Sends `message` as one JSON text message to every open WebSocket
  // connection, queued behind whatever each one is writing, so it never splits
  // a reply. A value that cannot be encoded is sent nowhere.
  void Broadcast(const Value& message);

  // The number of open WebSocket connections; 0 without a transport.
  std::size_t connectionCount() const;

  // Set at construction and never changed, so read without a lock.
  const ServerInfo info;
  const ServerCapabilities capabilities;
  const Dialect dialect;

 private:
  std::shared_ptr<const Handler> findHandler(std::string_view method) const;
  static Result<Value> CallContained(const Handler& handler, const RequestContext& ctx,
                                     Value params);

  void registerStandardHandlers();
  Result<Value> handleInitialize(const RequestContext& ctx, const Value& params) const;
  Result<Value> handleListTools(const RequestContext& ctx, const Value& params) const;
  Result<Value> handleCallTool(const RequestContext& ctx, Value params) const;
  Result<Value> handleListResources(const RequestContext& ctx, const Value& params) const;
  Result<Value> handleGetResource(const RequestContext& ctx, Value params) const;
  Result<Value> handleListPrompts(const RequestContext& ctx, const Value& params) const;
  Result<Value> handleGetPrompt(const RequestContext& ctx, Value params) const;

  // The standard dialect (standard_dialect.cc).
  std::optional<std::string> answerStandard(const RequestContext& ctx, std::string_view message);
  std::optional<std::string> answerStandardBatch(const RequestContext& ctx, Value::List& batch,
                                                 std::string_view message);
  std::optional<std::string> answerStandardOne(const RequestContext& ctx, Value message,
                                               std::string_view raw);
  std::variant<Value, Error> callStandard(const RequestContext& ctx, const std::string& method,
                                          Value params);
  Value standardInitialize(const Value& params) const;
  std::variant<Value, Error> standardGetPrompt(const Value& params) const;
  bool hasResource(std::string_view uri) const;

  // Guards the four registries below. Held only for a lookup, an insertion or
  // a copy; never while a handler runs or during input or output. Every
  // lookup writes it, from every event loop, so it takes a cache line of
  // its own, apart from the fields read without it (`dialect` above).
  alignas(64) mutable std::shared_mutex mu;
  // Looked up by string_view, so dispatch copies no method name.
  struct MethodHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view method) const {
      return std::hash<std::string_view>()(method);
    }
  };
  std::unordered_map<std::string, std::shared_ptr<const Handler>, MethodHash, std::equal_to<>>
      handlers;
  std::unordered_map<std::string, Tool> tools;
  std::unordered_map<std::string, Resource> resources;
  std::unordered_map<std::string, Prompt> prompts;

  Transport* transport = nullptr;
  BatchLimits batch_limits;
};

std::unique_ptr<Server> NewServer(ServerInfo info, Dialect dialect = Dialect::kCore);

}  // namespace mcp

#endif  // QUILLMAR_MCP_SERVER_SERVER_H_
