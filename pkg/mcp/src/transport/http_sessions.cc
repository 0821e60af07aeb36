/*
 * Holds client sessions between HTTP requests and puts the server's messages on whichever stream
 * can take them. A session comes unnamed from Begin; Keep gives it an id and a place in the table,
 * where Find returns it until it ends or expires. Send picks an attached POST or the standalone
 * stream and, under the session's lock, numbers a named session's event, keeps it for replay and
 * pushes it. Answers that do not come at once meet their POST's channel in LateAnswers. Where both
 * locks are needed, the table's is taken before the session's.
 */
#include "transport/http_sessions.h"

#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "transport/boost_names.h"

namespace mcp::transport {
namespace {

using Clock = std::chrono::steady_clock;

// Sweeping the table for expired sessions costs a pass over it, so it is
// done at most this often.
constexpr std::chrono::seconds kSweepInterval{1};

// 128 bits from the kernel's random source, as hex digits; empty when the
// source fails, which issues no session rather than a guessable one.
std::string NewSessionId() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // A call may fill only part of the rest, so the loop goes on from `got` until all 16 bytes are
    // there.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (const unsigned char byte : bytes) {
    // High half first: byte 0x3f becomes "3f", and 16 bytes make 32 digits.
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 15]);
  }
  return id;
}

// An id travels in a header: a prefix with a space or a control byte would
// make every id unusable, so such a prefix is dropped.
std::string VisiblePrefix(std::string prefix) {
  // Bytes from 0x80 up fail as well, whether char is signed (they are negative) or not (they
  // exceed 0x7f). One bad byte drops the whole prefix: "a b" becomes "".
  const bool visible =
      std::all_of(prefix.begin(), prefix.end(), [](char c) { return c > ' ' && c < '\x7f'; });
  return visible ? prefix : std::string();
}

// Takes decimal digits alone. A sign or a space fails, a number past 64 bits gives an error, and
// "12x" fails because parsing stops before the end.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return number;
}

}  // namespace

// Splits at the first dash: "3-17" is stream 3, event 17. "3-17-2" is refused, since "17-2" is not
// a number.
std::optional<EventPosition> ParseEventId(std::string_view id) {
  const std::size_t dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> stream = ParseNumber(id.substr(0, dash));
  const std::optional<std::uint64_t> seq = ParseNumber(id.substr(dash + 1));
  if (!stream || !seq) return std::nullopt;
  return EventPosition{*stream, *seq};
}

AnswerLater LateAnswers::For(std::uint64_t post) {
  return
      [answers = this, post](mcp::Answered answer) { answers->Deliver(post, std::move(answer)); };
}

std::vector<LateAnswers::Awaited>::iterator LateAnswers::FindLocked(std::uint64_t post) {
  return std::find_if(awaited_.begin(), awaited_.end(),
                      [post](const Awaited& awaited) { return awaited.post == post; });
}

// Await and Deliver may come in either order. The first leaves an entry under the lock, and the
// second removes it and hands the answer to the channel. Call this once per POST: an entry found
// here is taken to be Deliver's and to hold an early answer.
void LateAnswers::Await(std::uint64_t post, std::shared_ptr<EventChannel> channel) {
  std::optional<mcp::Answered> early;
  {
    const std::lock_guard lock(mu_);
    const auto it = FindLocked(post);
    if (it == awaited_.end()) {
      awaited_.push_back({post, std::move(channel), std::nullopt});
      // The callback holds a plain pointer to this object, so from here the object owns itself
      // until Deliver has no awaited channel left.
      if (!self_) self_ = shared_from_this();
      return;
    }
    early = std::move(it->early);
    awaited_.erase(it);
  }
  channel->SetAnswer(std::move(*early));
}

// An answer before its Await is kept for it; its POST's session, holding
// this, is still there then.
void LateAnswers::Deliver(std::uint64_t post, mcp::Answered answer) {
  // Declared first, so that the last reference goes after everything else.
  std::shared_ptr<LateAnswers> keep;
  std::shared_ptr<EventChannel> channel;
  {
    const std::lock_guard lock(mu_);
    const auto it = FindLocked(post);
    if (it == awaited_.end()) {
      awaited_.push_back({post, nullptr, std::move(answer)});
      return;
    }
    channel = std::move(it->channel);
    awaited_.erase(it);
    // Entries without a channel are early answers and do not count, as their session still holds
    // this object. Moving `self_` into `keep` puts off a possible destruction until the mutex is
    // unlocked and the answer is set.
    const bool awaiting = std::any_of(awaited_.begin(), awaited_.end(),
                                      [](const Awaited& awaited) { return awaited.channel; });
    if (!awaiting) keep = std::move(self_);
  }
  channel->SetAnswer(std::move(answer));
}

HttpSession::HttpSession(Server& server, MemoryBudget* budget)
    : last_used_(Clock::now().time_since_epoch().count()), budget_(budget), window_hold_(budget) {
  // Opened in the body, when the members that Send uses are already built, because the server
  // session gets this object as its sink.
  session_ = server.OpenSession(*this, TransportKind::kHttp);
}

HttpSession::~HttpSession() { session_->Close(); }

bool HttpSession::Send(std::string message) {
  const std::lock_guard lock(mu_);
  // Searches from the latest POST back, passing over those whose client takes no stream. With no
  // stream at all the message is neither numbered nor kept, and the result is false.
  const auto latest = std::find_if(posts_.rbegin(), posts_.rend(),
                                   [](const AttachedPost& post) { return post.streams; });
  if (latest != posts_.rend()) {
    // Numbering and pushing under one lock keeps a channel's events in the order of their numbers.
    // The event is kept for replay whatever Push returns.
    return ChannelLocked(*latest).Push(RecordLocked(latest->stream, message));
  }
  if (standalone_) return standalone_->Push(RecordLocked(kStandaloneStream, message));
  return false;
}

HttpSession::Post HttpSession::AttachPost(asio::any_io_executor executor, bool streams) {
  const std::lock_guard lock(mu_);
  // A POST without a stream uses up no stream number: if the first has none and the second has
  // one, they get {1, 0} and {2, 1}. Its 0 equals kStandaloneStream, so test `streams`, not the
  // number.
  const Post post{next_post_++, streams ? next_stream_++ : 0};
  posts_.push_back({post.post, post.stream, streams, std::move(executor), nullptr});
  if (streams) streams_.fetch_add(1, std::memory_order_relaxed);
  return post;
}

std::shared_ptr<EventChannel> HttpSession::DetachPost(std::uint64_t post) {
  const std::lock_guard lock(mu_);
  AttachedPost* attached = FindPostLocked(post);
  if (attached == nullptr) return nullptr;
  // The channel and the flag are read out first, since the erase leaves `attached` dangling.
  std::shared_ptr<EventChannel> channel = std::move(attached->channel);
  const bool streams = attached->streams;
  posts_.erase(posts_.begin() + (attached - posts_.data()));
  if (streams) {
    streams_.fetch_sub(1, std::memory_order_relaxed);
    // Idle time counts from the end of the stream, however long it was open.
    Touch();
  }
  return channel;
}

// The POST must still be attached, as the lookup is not checked for null. The session's lock is
// released before Await, which takes its own and may set the answer at once.
std::shared_ptr<EventChannel> HttpSession::AwaitLateAnswer(std::uint64_t post) {
  std::shared_ptr<EventChannel> channel;
  {
    const std::lock_guard lock(mu_);
    AttachedPost& attached = *FindPostLocked(post);
    ChannelLocked(attached);
    channel = attached.channel;
  }
  late_answers_->Await(post, channel);
  return channel;
}

HttpSession::AttachedPost* HttpSession::FindPostLocked(std::uint64_t post) {
  const auto it = std::find_if(posts_.begin(), posts_.end(), [post](const AttachedPost& attached) {
    return attached.post == post;
  });
  return it == posts_.end() ? nullptr : &*it;
}

// A stream's channel made after its session closed is finished at once, as
// it would have been had it been there.
EventChannel& HttpSession::ChannelLocked(AttachedPost& post) {
  if (!post.channel) {
    post.channel = std::make_shared<EventChannel>(post.executor, budget_, kStreamQueueBytes);
    // A channel of a POST without a stream is left open, because it exists to bring a late answer.
    if (post.streams && session_->closed()) post.channel->Finish();
  }
  return *post.channel;
}

bool HttpSession::AttachStandalone(std::shared_ptr<EventChannel> channel) {
  const std::lock_guard lock(mu_);
  if (standalone_ || session_->closed()) return false;
  standalone_ = std::move(channel);
  streams_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void HttpSession::DetachStandalone(const EventChannel& channel) {
  const std::lock_guard lock(mu_);
  // Compares identity, so a caller whose own channel was never attached cannot detach another's.
  if (standalone_.get() != &channel) return;
  standalone_.reset();
  streams_.fetch_sub(1, std::memory_order_relaxed);
  Touch();
}

std::string HttpSession::Record(std::uint64_t stream, std::string_view data) {
  const std::lock_guard lock(mu_);
  return RecordLocked(stream, data);
}

// A session of one POST cannot be resumed: its events carry no id.
std::string HttpSession::RecordLocked(std::uint64_t stream, std::string_view data) {
  if (id_.empty()) return FormatEvent({}, "message", data);
  const std::uint64_t seq = next_seq_++;
  std::string event =
      FormatEvent(std::to_string(stream) + "-" + std::to_string(seq), "message", data);
  window_.push_back({stream, seq, event});
  window_bytes_ += event.size();
  // Drops the oldest events until the count, the bytes and the memory budget all allow the rest.
  // An event larger than the byte limit pushes out everything, itself included; it is still
  // returned for sending but cannot be replayed.
  while (window_.size() > kReplayWindowEvents || window_bytes_ > kReplayWindowBytes ||
         !window_hold_.Resize(window_bytes_)) {
    window_bytes_ -= window_.front().event.size();
    window_.pop_front();
    if (window_.empty()) break;
  }
  // Needed after the break, which leaves the loop before the hold is resized to the new total of
  // 0.
  window_hold_.Resize(window_bytes_);
  return event;
}

// If the next number is 5, stream 2 gets "2-4", and Replay then returns that stream's events from
// 5 on. The priming id uses up no number.
std::string HttpSession::PrimingId(std::uint64_t stream) {
  const std::lock_guard lock(mu_);
  // Every later event of the session has a greater number.
  return std::to_string(stream) + "-" + std::to_string(next_seq_ - 1);
}

std::optional<std::string> HttpSession::Replay(EventPosition position) {
  const std::lock_guard lock(mu_);
  // Refuses a number not yet given out, which also keeps the `+ 1` below from overflowing. With a
  // window that starts at 10, 9 is accepted since nothing after it is lost, while 8 is refused
  // because 9 is gone.
  if (position.seq >= next_seq_) return std::nullopt;
  // Events before the window's first cannot be told apart from none.
  if (!window_.empty() && position.seq + 1 < window_.front().seq) return std::nullopt;
  std::string replay;
  for (const Kept& kept : window_) {
    if (kept.stream == position.stream && kept.seq > position.seq) replay.append(kept.event);
  }
  return replay;
}

void HttpSession::Touch() {
  last_used_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// Reads only atomics, so the table can ask without taking the session's lock. An open stream rules
// out idleness however old the last use is.
bool HttpSession::IdleSince(Clock::time_point cutoff) const {
  return !busy() && last_used_.load(std::memory_order_relaxed) < cutoff.time_since_epoch().count();
}

void HttpSession::Close() {
  // Closed before the lock is taken: a channel made earlier is finished below, and one made later
  // sees closed() and finishes itself. The other order would leave a gap between the two.
  session_->Close();
  const std::lock_guard lock(mu_);
  if (standalone_) standalone_->Finish();
  for (AttachedPost& post : posts_) {
    if (post.streams && post.channel) post.channel->Finish();
  }
}

// The server session is renewed last, once nothing else can reach it: no
// POST or stream is attached, and no handler or late answer holds it.
bool HttpSession::Renew() {
  const std::lock_guard lock(mu_);
  if (!id_.empty() || !posts_.empty() || standalone_ || session_.use_count() != 1) return false;
  return session_->Renew();
}

HttpSessionTable::HttpSessionTable(Server& server, MemoryBudget* budget, std::size_t max_sessions,
                                   std::chrono::seconds idle_timeout, std::string id_prefix)
    : server_(server),
      budget_(budget),
      max_sessions_(max_sessions),
      idle_timeout_(idle_timeout),
      id_prefix_(VisiblePrefix(std::move(id_prefix))) {}

HttpSessionTable::~HttpSessionTable() {
  // Requests may still hold references to these sessions, so they are closed here and not left to
  // their destructors.
  for (auto& [id, session] : sessions_) session->Close();
}

std::shared_ptr<HttpSession> HttpSessionTable::Begin() {
  return std::make_shared<HttpSession>(server_, budget_);
}

bool HttpSessionTable::Keep(std::shared_ptr<HttpSession>& session) {
  std::string random = NewSessionId();
  if (random.empty()) return false;
  std::string id = id_prefix_ + random;
  const std::lock_guard lock(mu_);
  // Swept before the size check, so that expired sessions do not keep a new one out of a full
  // table.
  CloseExpired(Clock::now());
  if (sessions_.size() >= max_sessions_) return false;
  {
    // RecordLocked reads `id_` under this lock, and from here on it numbers and keeps events. The
    // id is copied before the move below empties it.
    const std::lock_guard session_lock(session->mu_);
    session->id_ = id;
  }
  sessions_.emplace(std::move(id), session);
  return true;
}

std::shared_ptr<HttpSession> HttpSessionTable::Find(std::string_view id) {
  const std::lock_guard lock(mu_);
  CloseExpired(Clock::now());
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  // The sweep may have been skipped, so this entry is checked by itself. With a 60 s timeout, a
  // session idle for 59.5 s survives a sweep; a Find 0.8 s later does not sweep but ends it here.
  if (it->second->IdleSince(Clock::now() - idle_timeout_)) {
    it->second->Close();
    sessions_.erase(it);
    return nullptr;
  }
  it->second->Touch();
  return it->second;
}

bool HttpSessionTable::End(std::string_view id) {
  std::shared_ptr<HttpSession> session;
  {
    const std::lock_guard lock(mu_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // Closed outside the table's lock, so that other requests need not wait for it.
  session->Close();
  return true;
}

void HttpSessionTable::CloseExpired(Clock::time_point now) {
  // A full table is swept even within the interval, since a freed place may be needed now.
  if (now < next_sweep_ && sessions_.size() < max_sessions_) return;
  next_sweep_ = now + kSweepInterval;
  const Clock::time_point cutoff = now - idle_timeout_;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->IdleSince(cutoff)) {
      it->second->Close();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace mcp::transport
