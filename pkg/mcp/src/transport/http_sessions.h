// The sessions of Streamable HTTP: a client that initializes over POST /mcp
// is issued an `Mcp-Session-Id`, names it on every later request, opens the
// session's own event stream with GET and ends it with DELETE. Messages the
// server sends go onto the stream of the POST being answered, else onto the
// GET stream; each session keeps a bounded window of its recent events, so
// a client that lost a stream can ask for what followed the last event it
// saw.
#ifndef MCP_TRANSPORT_HTTP_SESSIONS_H_
#define MCP_TRANSPORT_HTTP_SESSIONS_H_

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/server/session.h"
#include "quillmar/mcp/transport/memory_budget.h"
#include "transport/event_stream.h"

namespace mcp::transport {

// The recent events one session keeps for replay, by count and by bytes.
inline constexpr std::size_t kReplayWindowEvents = 256;
inline constexpr std::size_t kReplayWindowBytes = std::size_t{1} << 20;

// What a session's stream may have queued and not yet written.
inline constexpr std::size_t kStreamQueueBytes = std::size_t{4} << 20;

// The stream number of a session's GET stream; POST streams count from 1.
inline constexpr std::uint64_t kStandaloneStream = 0;

// Where an event of a session was sent, as its id names it: "<stream>-<seq>".
struct EventPosition {
  std::uint64_t stream = 0;
  std::uint64_t seq = 0;
};
std::optional<EventPosition> ParseEventId(std::string_view id);

// The answers of a session's POSTs that come later. A handler's callback
// reaches them by a plain pointer, so that making it allocates nothing; they
// stay while an answer is awaited, so that one that comes after its POST's
// session is gone still lands. Safe from any thread.
class LateAnswers : public std::enable_shared_from_this<LateAnswers> {
 public:
  // What Server::Answer is given for the answer of `post`; its owner keeps
  // this alive until Await.
  AnswerLater For(std::uint64_t post);
  // The answer of `post` goes to `channel`, now if it came already.
  void Await(std::uint64_t post, std::shared_ptr<EventChannel> channel);

 private:
  struct Awaited {
    std::uint64_t post;
    std::shared_ptr<EventChannel> channel;  // null: not awaited yet
    std::optional<mcp::Answered> early;
  };

  void Deliver(std::uint64_t post, mcp::Answered answer);
  std::vector<Awaited>::iterator FindLocked(std::uint64_t post);

  std::mutex mu_;
  std::vector<Awaited> awaited_;
  // Set while an answer is awaited.
  std::shared_ptr<LateAnswers> self_;
};

// One client's HTTP session, the sink of its server session. Safe from any
// thread.
class HttpSession final : public SessionSink {
 public:
  // A session of one POST, which keeps no window until the table names it.
  HttpSession(Server& server, MemoryBudget* budget);
  ~HttpSession() override;

  const std::string& id() const { return id_; }
  Session& session() { return *session_; }

  bool Send(std::string message) override;

  // A POST being answered in the session: `post` names it to the calls
  // below; `stream` numbers its event stream, 0 when its client takes none.
  struct Post {
    std::uint64_t post = 0;
    std::uint64_t stream = 0;
  };
  // Until DetachPost, what the server sends goes to the latest POST with a
  // stream. A POST's channel, on `executor`, is made only once something is
  // sent to it or its answer comes later, so that a POST answered at once
  // with nothing sent before costs none.
  Post AttachPost(boost::asio::any_io_executor executor, bool streams);
  // The POST's channel once one was made (something was sent to it, or its
  // answer came later); null otherwise.
  std::shared_ptr<EventChannel> DetachPost(std::uint64_t post);
  // What Server::Answer is given for the POST's answer.
  AnswerLater LateAnswerTo(std::uint64_t post) { return late_answers_->For(post); }
  // The channel of an attached POST whose answer comes later, made now if
  // need be; the answer is put there once it has come.
  std::shared_ptr<EventChannel> AwaitLateAnswer(std::uint64_t post);
  // The standalone stream; false when one is open already.
  bool AttachStandalone(std::shared_ptr<EventChannel> channel);
  void DetachStandalone(const EventChannel& channel);

  // Formats `data` as the next event of `stream`, keeping it for replay.
  std::string Record(std::uint64_t stream, std::string_view data);
  // The id of a priming event: what follows it on `stream` is what a
  // client that names it is replayed.
  std::string PrimingId(std::uint64_t stream);
  // The kept events of `position.stream` after `position`; none when the
  // window no longer reaches back to it.
  std::optional<std::string> Replay(EventPosition position);

  // Whether a stream is open, which keeps the session from expiring.
  bool busy() const { return streams_.load(std::memory_order_relaxed) > 0; }
  void Touch();
  bool IdleSince(std::chrono::steady_clock::time_point cutoff) const;
  // Ends the server session and every stream.
  void Close();
  // Makes a session of one POST, answered and not kept, fit to answer the
  // next POST of its connection as if new; false when something still
  // holds it.
  bool Renew();

 private:
  friend class HttpSessionTable;

  struct Kept {
    std::uint64_t stream;
    std::uint64_t seq;
    std::string event;
  };

  struct AttachedPost {
    std::uint64_t post;
    std::uint64_t stream;
    bool streams;
    boost::asio::any_io_executor executor;
    std::shared_ptr<EventChannel> channel;
  };

  std::string RecordLocked(std::uint64_t stream, std::string_view data);
  AttachedPost* FindPostLocked(std::uint64_t post);
  EventChannel& ChannelLocked(AttachedPost& post);

  // Set once by the table, before the session is shared.
  std::string id_;
  std::shared_ptr<Session> session_;
  std::atomic<int> streams_{0};
  std::atomic<std::chrono::steady_clock::rep> last_used_;

  MemoryBudget* const budget_;
  const std::shared_ptr<LateAnswers> late_answers_ = std::make_shared<LateAnswers>();

  std::mutex mu_;
  std::uint64_t next_post_ = 1;
  std::uint64_t next_stream_ = 1;
  std::uint64_t next_seq_ = 1;
  // The POSTs being answered, latest last: the server's messages go to the
  // latest one with a stream.
  std::vector<AttachedPost> posts_;
  std::shared_ptr<EventChannel> standalone_;
  std::deque<Kept> window_;
  std::size_t window_bytes_ = 0;
  BudgetHold window_hold_;
};

// The sessions of one protocol listener, shared by its event loops.
class HttpSessionTable {
 public:
  HttpSessionTable(Server& server, MemoryBudget* budget, std::size_t max_sessions,
                   std::chrono::seconds idle_timeout, std::string id_prefix);
  ~HttpSessionTable();

  MemoryBudget* budget() const { return budget_; }

  // A session for one POST that may become a session of its own (Keep).
  std::shared_ptr<HttpSession> Begin();
  // Makes `session` known by a new unguessable id; false when the table is
  // full.
  bool Keep(std::shared_ptr<HttpSession>& session);
  // The live session named `id`, touched; null when unknown or expired.
  std::shared_ptr<HttpSession> Find(std::string_view id);
  // Ends the session named `id`; false when unknown.
  bool End(std::string_view id);

 private:
  void CloseExpired(std::chrono::steady_clock::time_point now);

  Server& server_;
  MemoryBudget* const budget_;
  const std::shared_ptr<LateAnswers> late_answers_ = std::make_shared<LateAnswers>();
  const std::size_t max_sessions_;
  const std::chrono::seconds idle_timeout_;
  const std::string id_prefix_;
  // Looked up by the id as the request names it, without a copy.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<HttpSession>, IdHash, std::equal_to<>> sessions_;
  std::chrono::steady_clock::time_point next_sweep_{};
};

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_HTTP_SESSIONS_H_
