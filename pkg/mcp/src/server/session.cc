/*
 * Keeps the state of one client's session and the hub's list of open ones. A request to the client
 * suspends its coroutine in a ReplyAwaiter and enters a PendingReply in pending_; an answer, a
 * timeout, a refused send and a close all go through TakePending, so whichever removes the entry
 * completes it. A session's mu_ guards its tables and negotiated settings, sink_mu_ the sink
 * alone. The hub gathers catalogue changes into delayed notices for initialized sessions.
 */
#include "quillmar/mcp/server/session.h"

#include <array>
#include <coroutine>
#include <utility>
#include <vector>

#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"
#include "server/session_hub.h"

namespace mcp {
namespace {

// Indexed by the value of LoggingLevel in both directions, so the order must follow the enum:
// "warning" is index 3.
constexpr std::array<std::string_view, 8> kLoggingLevelNames = {
    "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

constexpr std::array<std::string_view, 3> kListChangedMethods = {
    "notifications/tools/list_changed", "notifications/resources/list_changed",
    "notifications/prompts/list_changed"};

}  // namespace

std::string_view LoggingLevelName(LoggingLevel level) {
  return kLoggingLevelNames[static_cast<std::size_t>(level)];
}

std::optional<LoggingLevel> LoggingLevelNamed(std::string_view name) {
  for (std::size_t i = 0; i < kLoggingLevelNames.size(); ++i) {
    if (kLoggingLevelNames[i] == name) return static_cast<LoggingLevel>(i);
  }
  return std::nullopt;
}

// Lives in the awaiter, inside the coroutine's frame, while the table holds a plain pointer to it;
// the entry therefore has to leave the table before the coroutine goes on.
struct Session::PendingReply {
  std::coroutine_handle<> waiting;
  std::optional<Result<Value>> outcome;
  std::optional<detail::DeadlineTimer::Key> deadline;
  // Whichever of the awaiter and the completer comes second resumes the
  // coroutine, so that no one resumes it while it is still suspending.
  std::atomic<bool> one_side_done{false};

  void Finish(Result<Value> result) {
    outcome.emplace(std::move(result));
    // True back means that await_suspend is done, so this side resumes; false leaves it to
    // await_suspend to go on without suspending. Resuming can destroy this object, so nothing may
    // follow it.
    if (one_side_done.exchange(true, std::memory_order_acq_rel)) waiting.resume();
  }
};

// Suspends the requesting coroutine until the client answers, the deadline
// passes or the session closes; whichever takes the entry out of the table
// first completes it, and the coroutine goes on on that thread.
class Session::ReplyAwaiter {
 public:
  ReplyAwaiter(Session& session, std::uint64_t id, std::string message,
               std::chrono::milliseconds timeout)
      : session_(session), id_(id), message_(std::move(message)), timeout_(timeout) {}

  bool await_ready() noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> waiting) {
    pending_.waiting = waiting;
    if (std::optional<std::string_view> refused = Register()) {
      pending_.outcome.emplace(Failure(std::string(*refused)));
      return false;
    }
    ArmDeadline();
    // Sent after registering, as the answer can arrive on another thread before Send returns. A
    // refused send goes through the table too, since a close or the deadline may have completed
    // the request already.
    if (!session_.Send(std::move(message_))) {
      session_.FailRequest(id_, "the request cannot be carried to the client");
    }
    // Nothing of the awaiter may be used after this exchange: if it came first, another thread can
    // resume the coroutine and end its frame at once.
    return !pending_.one_side_done.exchange(true, std::memory_order_acq_rel);
  }

  Result<Value> await_resume() { return std::move(*pending_.outcome); }

 private:
  std::optional<std::string_view> Register() {
    std::lock_guard lock(session_.mu_);
    // Close sets closed_ before it takes mu_, so a request either is refused here or is in the
    // table when Close collects the waiting ones.
    if (session_.closed()) return "the session is closed";
    if (session_.pending_.size() >= kMaxPendingServerRequests) {
      return "too many requests to the client are waiting for an answer";
    }
    session_.pending_.emplace(id_, &pending_);
    return std::nullopt;
  }

  void ArmDeadline() {
    std::weak_ptr<Session> weak = session_.weak_from_this();
    const std::uint64_t id = id_;
    detail::DeadlineTimer& timer = session_.hub_->timer();
    const detail::DeadlineTimer::Key deadline =
        timer.At(detail::DeadlineTimer::Clock::now() + timeout_, [weak, id] {
          if (std::shared_ptr<Session> session = weak.lock()) {
            session->FailRequest(id, "the client did not answer in time");
          }
        });
    std::lock_guard lock(session_.mu_);
    // The request can be completed between Register and here; TakePending then saw no deadline to
    // cancel, so this thread cancels it.
    if (session_.pending_.contains(id)) {
      pending_.deadline = deadline;
    } else {
      timer.Cancel(deadline);
    }
  }

  Session& session_;
  const std::uint64_t id_;
  std::string message_;
  const std::chrono::milliseconds timeout_;
  PendingReply pending_;
};

Session::Session(SessionSink* sink, TransportKind kind, bool standard,
                 std::shared_ptr<detail::SessionHub> hub)
    : kind_(kind), standard_(standard), hub_(std::move(hub)), sink_(sink) {}

Session::~Session() { Close(); }

std::string Session::protocolVersion() const {
  std::lock_guard lock(mu_);
  return protocol_version_;
}

std::optional<LoggingLevel> Session::logLevel() const {
  std::lock_guard lock(mu_);
  return log_level_;
}

void Session::SetProtocolVersion(std::string_view version) {
  std::lock_guard lock(mu_);
  protocol_version_ = version;
}

void Session::SetLogLevel(LoggingLevel level) {
  std::lock_guard lock(mu_);
  log_level_ = level;
}

Value Session::clientCapabilities() const {
  std::lock_guard lock(mu_);
  return client_capabilities_;
}

void Session::SetClientCapabilities(Value capabilities) {
  std::lock_guard lock(mu_);
  client_capabilities_ = std::move(capabilities);
}

bool Session::subscribed(std::string_view uri) const {
  std::lock_guard lock(mu_);
  return subscriptions_.find(uri) != subscriptions_.end();
}

bool Session::Subscribe(std::string_view uri) {
  std::lock_guard lock(mu_);
  // Checked before the bound, so that a repeated subscription succeeds even in a full set.
  if (subscriptions_.find(uri) != subscriptions_.end()) return true;
  if (subscriptions_.size() >= kMaxSubscriptions) return false;
  subscriptions_.emplace(uri);
  return true;
}

void Session::Unsubscribe(std::string_view uri) {
  std::lock_guard lock(mu_);
  auto it = subscriptions_.find(uri);
  if (it != subscriptions_.end()) subscriptions_.erase(it);
}

bool Session::Send(std::string message) {
  // Held through the sink's Send: messages go out one at a time, and Close waits for a running one
  // before it clears the pointer. A sink must not call back into Send or Close from there.
  std::lock_guard lock(sink_mu_);
  return sink_ != nullptr && sink_->Send(std::move(message));
}

bool Session::Notify(std::string_view method, Value params) {
  if (!standard_) return false;
  Value::Map notification{{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) notification.insert_or_assign("params", std::move(params));
  Result<std::string> message = WriteJson(Value(std::move(notification)));
  return message.ok() && Send(std::move(message).value());
}

Task<Result<Value>> Session::Request(std::string method, Value params,
                                     std::chrono::milliseconds timeout) {
  // Keeps the session alive while the coroutine is suspended, as the awaiter holds a plain
  // reference to it.
  const std::shared_ptr<Session> self = shared_from_this();
  if (!standard_) co_return Failure("the core dialect sends no requests to its clients");
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_request_id_++;
  }
  Value::Map request{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) request.insert_or_assign("params", std::move(params));
  Result<std::string> message = WriteJson(Value(std::move(request)));
  if (!message.ok()) co_return message.failure();
  co_return co_await ReplyAwaiter(*this, id, std::move(message).value(), timeout);
}

bool Session::CompleteRequest(std::string_view id, Result<Value> outcome) {
  std::uint64_t number = 0;
  for (char digit : id) {
    // Tested before the digit is added, so that number * 10 + 9 still fits. For "42" number goes
    // 0, 4, 42; 1844674407370955160 is the largest value that may take another digit.
    if (digit < '0' || digit > '9' || number > (UINT64_MAX - 9) / 10) return false;
    number = number * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  PendingReply* pending = TakePending(number);
  if (pending == nullptr) return false;
  pending->Finish(std::move(outcome));
  return true;
}

bool Session::FailRequest(std::uint64_t id, std::string_view why) {
  PendingReply* pending = TakePending(id);
  if (pending == nullptr) return false;
  pending->Finish(Failure(std::string(why)));
  return true;
}

Session::PendingReply* Session::TakePending(std::uint64_t id) {
  std::optional<detail::DeadlineTimer::Key> deadline;
  PendingReply* pending = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return nullptr;
    pending = it->second;
    // Copied under mu_, which ArmDeadline also holds to write it. Erasing the entry is what gives
    // one caller the right to call Finish.
    deadline = pending->deadline;
    pending_.erase(it);
  }
  if (deadline) hub_->timer().Cancel(*deadline);
  return pending;
}

std::shared_ptr<CancelSignal> Session::BeginRequest(std::string id) {
  auto signal = std::make_shared<CancelSignal>();
  std::lock_guard lock(mu_);
  // With closed_ set before Close takes mu_, a request begun around that time is cancelled either
  // here or by Close.
  if (closed()) signal->Cancel();
  running_.insert_or_assign(std::move(id), signal);
  return signal;
}

void Session::EndRequest(const std::string& id) {
  std::lock_guard lock(mu_);
  running_.erase(id);
}

void Session::CancelRequest(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = running_.find(std::string(id));
  if (it != running_.end()) it->second->Cancel();
}

void Session::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(sink_mu_);
    sink_ = nullptr;
  }
  std::vector<std::uint64_t> pending;
  {
    std::lock_guard lock(mu_);
    // Ids are gathered first because FailRequest takes mu_, erases from pending_ and can resume
    // coroutines that call this session again.
    for (const auto& [id, reply] : pending_) pending.push_back(id);
    for (auto& [id, signal] : running_) signal->Cancel();
  }
  for (std::uint64_t id : pending) FailRequest(id, "the session is closed");
  hub_->Closed(*this);
}

// Makes a session blank again if it is open, not initialized and has no request under way in
// either direction. next_request_id_ goes on counting, so a late answer to an old request cannot
// match a new one.
bool Session::Renew() {
  std::lock_guard lock(mu_);
  if (closed() || initialized() || !running_.empty() || !pending_.empty()) return false;
  protocol_version_.clear();
  log_level_.reset();
  client_capabilities_ = Value();
  subscriptions_.clear();
  return true;
}

namespace detail {

void SessionHub::Opened(Session& session) {
  {
    std::lock_guard lock(mu_);
    open_.insert(&session);
  }
  if (ServerObserver* watching = observer()) watching->SessionOpened(session.transport());
}

void SessionHub::Closed(Session& session) {
  bool was_open = false;
  {
    std::lock_guard lock(mu_);
    was_open = open_.erase(&session) != 0;
  }
  if (ServerObserver* watching = observer(); watching != nullptr && was_open) {
    watching->SessionClosed(session.transport());
  }
}

std::vector<std::shared_ptr<Session>> SessionHub::InitializedSessions() const {
  std::vector<std::shared_ptr<Session>> sessions;
  std::lock_guard lock(mu_);
  for (Session* session : open_) {
    if (!session->initialized()) continue;
    // A listed session may already be in its destructor, waiting for mu_ in Closed; lock() then
    // gives null and it is skipped.
    if (std::shared_ptr<Session> alive = session->weak_from_this().lock()) {
      sessions.push_back(std::move(alive));
    }
  }
  return sessions;
}

void SessionHub::ListChanged(Catalogue catalogue) {
  const auto index = static_cast<std::size_t>(catalogue);
  {
    std::lock_guard lock(mu_);
    // A session opened later lists the catalogue as it is then.
    if (scheduled_[index] || open_.empty()) return;
    // Further changes until the notice goes out are covered by it: twenty tools added within the
    // delay cause one notice.
    scheduled_[index] = true;
  }
  std::weak_ptr<SessionHub> weak = weak_from_this();
  timer_.At(DeadlineTimer::Clock::now() + kListChangedDelay, [weak, catalogue] {
    if (std::shared_ptr<SessionHub> hub = weak.lock()) hub->AnnounceListChanged(catalogue);
  });
}

void SessionHub::AnnounceListChanged(Catalogue catalogue) {
  const auto index = static_cast<std::size_t>(catalogue);
  {
    std::lock_guard lock(mu_);
    // Cleared before sending, so that a change made during the sends schedules another notice.
    scheduled_[index] = false;
  }
  for (const std::shared_ptr<Session>& session : InitializedSessions()) {
    session->Notify(kListChangedMethods[index], Value());
  }
}

}  // namespace detail
}  // namespace mcp
