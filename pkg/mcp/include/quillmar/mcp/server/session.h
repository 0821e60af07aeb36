// One client's conversation with the server, and what a transport gives it to
// reach that client.
//
//   class Outbox : public mcp::SessionSink { bool Send(std::string message) override; };
//   std::shared_ptr<mcp::Session> session = server.OpenSession(outbox, mcp::TransportKind::kStdio);
//   ... server.Answer(*session, ctx, line, later) for every message read ...
//   session->Close();  // once the client is gone
#ifndef QUILLMAR_MCP_SERVER_SESSION_H_
#define QUILLMAR_MCP_SERVER_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/value.h"
#include "quillmar/mcp/server/server_observer.h"
#include "quillmar/mcp/server/task.h"

namespace mcp {

class Server;

namespace detail {
class SessionHub;
}  // namespace detail

// What a transport gives a session to carry messages to its client.
class SessionSink {
 public:
  virtual ~SessionSink() = default;
  // Queues one JSON-RPC message (notification, request or a late reply) to
  // the client, behind whatever it is writing. Safe from any thread. False
  // when it cannot be carried: the client is gone, its outbox bound is
  // passed, or the transport has no channel to the client (a plain HTTP POST
  // answered with one JSON body).
  virtual bool Send(std::string message) = 0;
};

// Set once a request's answer is no longer wanted: the client cancelled it
// or went away. Handlers that take long look at it between steps.
class CancelSignal {
 public:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void Cancel() { cancelled_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The severities of "notifications/message", lowest first, as
// "logging/setLevel" names them.
enum class LoggingLevel { kDebug, kInfo, kNotice, kWarning, kError, kCritical, kAlert, kEmergency };

std::string_view LoggingLevelName(LoggingLevel level);
std::optional<LoggingLevel> LoggingLevelNamed(std::string_view name);

// The server requests one session may await at a time; past it, a request
// fails at once rather than growing the table.
inline constexpr std::size_t kMaxPendingServerRequests = 64;

// The resources one session may be subscribed to at a time.
inline constexpr std::size_t kMaxSubscriptions = 1024;

// One client's conversation with the server: a WebSocket connection, a stdio
// stream or one HTTP request. Made by `Server::OpenSession`, shared by the
// handlers running for it; safe from any thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SessionSink* sink, TransportKind kind, bool standard,
          std::shared_ptr<detail::SessionHub> hub);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  TransportKind transport() const { return kind_; }
  // "notifications/initialized" seen (standard dialect).
  bool initialized() const { return initialized_.load(std::memory_order_acquire); }
  // Negotiated by "initialize"; empty before.
  std::string protocolVersion() const;
  // Set by "logging/setLevel"; none before, and then no log message is sent.
  std::optional<LoggingLevel> logLevel() const;
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // What the client offered in "initialize" (a map; null before).
  Value clientCapabilities() const;
  // Set by "resources/subscribe", cleared by "resources/unsubscribe".
  bool subscribed(std::string_view uri) const;

  // Sends a notification to the client; standard dialect only (the core
  // dialect answers and never speaks first). False when it was not carried.
  bool Notify(std::string_view method, Value params);

  // Sends a request to the client and completes with its result, with its
  // error as a failure, or with a failure once `timeout` passes or the
  // session closes.
  Task<Result<Value>> Request(std::string method, Value params, std::chrono::milliseconds timeout);

  // The transport calls this once the client is gone: pending requests fail
  // at once, running handlers see their cancel signal, and the sink is no
  // longer called. Later calls do nothing.
  void Close();

  // Forgets what the client negotiated and asked for, as if the session had
  // just opened, for a transport that answers one client after another in
  // it. False, changing nothing, while a request from the client or to it
  // still runs, once the session has seen "notifications/initialized" (the
  // server's announcements may be on their way to it), or once it is closed.
  bool Renew();

 private:
  friend class Server;
  class ReplyAwaiter;
  struct PendingReply;

  bool Send(std::string message);

  void MarkInitialized() { initialized_.store(true, std::memory_order_release); }
  void SetProtocolVersion(std::string_view version);
  void SetLogLevel(LoggingLevel level);
  void SetClientCapabilities(Value capabilities);
  // False, subscribing nothing, when the session holds kMaxSubscriptions.
  bool Subscribe(std::string_view uri);
  void Unsubscribe(std::string_view uri);

  // The table of requests the client sent that are still running, keyed by
  // the id's JSON text.
  std::shared_ptr<CancelSignal> BeginRequest(std::string id);
  void EndRequest(const std::string& id);
  void CancelRequest(std::string_view id);

  // Completes the server request whose id has the JSON text `id`; false when
  // none waits under it (already timed out, or never sent).
  bool CompleteRequest(std::string_view id, Result<Value> outcome);
  bool FailRequest(std::uint64_t id, std::string_view why);
  // Takes the entry of `id` out of the table (and its deadline off the timer).
  PendingReply* TakePending(std::uint64_t id);

  const TransportKind kind_;
  const bool standard_;
  const std::shared_ptr<detail::SessionHub> hub_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> closed_{false};

  // Held while the sink is called, so that no call outlives Close.
  std::mutex sink_mu_;
  SessionSink* sink_;

  mutable std::mutex mu_;
  std::string protocol_version_;
  std::optional<LoggingLevel> log_level_;
  Value client_capabilities_;
  std::set<std::string, std::less<>> subscriptions_;
  std::unordered_map<std::string, std::shared_ptr<CancelSignal>> running_;
  std::uint64_t next_request_id_ = 1;
  std::unordered_map<std::uint64_t, PendingReply*> pending_;
};

}  // namespace mcp

#endif  // QUILLMAR_MCP_SERVER_SESSION_H_
