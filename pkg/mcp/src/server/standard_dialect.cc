// The standard dialect: MCP as its published clients speak it. A message is
// one request, notification or response, or a batch of them; requests are
// checked for the envelope and for the params of the standard methods before
// they reach a handler, and answered with the standard error codes.
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "protocol/standard_envelope.h"
#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/server/server.h"
#include "server/server_parts.h"
#include "server/session_hub.h"

namespace mcp {
namespace {

// The caller still chooses the id and encodes the error; this gives only the code and the text.
// The null argument leaves the error without extra data.
Error InvalidRequest(std::string_view why) {
  return NewError(ErrorCodeInvalidRequest, Format("Invalid Request: %s", why), nullptr);
}

Error InvalidParams(std::string_view why) {
  return NewError(ErrorCodeInvalidParams, Format("Invalid params: %s", why), nullptr);
}

// Returns the first fault found, or nothing when the params may go on. Absent params arrive as
// null and pass the first test, so a method with a required string refuses them only at the lookup
// of that string.
std::optional<Error> CheckParams(std::string_view required_string, const Value& params) {
  if (!params.is_null() && !params.is_map()) return InvalidParams("params must be an object");
  if (!required_string.empty()) {
    const Value* member = params.find(required_string);
    if (member == nullptr || !member->is_string()) {
      return InvalidParams(Format("\"%s\" must be a string", required_string));
    }
  }
  // "arguments" is checked for every standard request, whether or not its method uses it. An
  // explicit null counts as absent, so later checks may meet a null here but never a list or a
  // string.
  const Value* arguments = params.find("arguments");
  if (arguments != nullptr && !arguments->is_null() && !arguments->is_map()) {
    return InvalidParams("\"arguments\" must be an object");
  }
  return std::nullopt;
}

std::string_view StringMember(const Value& params, std::string_view key) {
  const Value* member = params.find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string_view();
}

// The params of a message, taken out of it rather than copied.
Value TakeParams(Value& message) {
  // Needs a map, which answerStandardOne has checked by then. The member stays in the message with
  // its value moved out, so nothing may read the params from the message afterwards. A message
  // without params yields null.
  for (Member& member : message.as_map()) {
    if (member.key == "params") return std::move(member.value);
  }
  return Value();
}

// A request's "_meta.progressToken", a string or an integer; null when none.
Value ProgressToken(const Value& params) {
  const Value* meta = params.find("_meta");
  const Value* token = meta != nullptr ? meta->find("progressToken") : nullptr;
  if (token == nullptr) return Value();
  if (token->is_string()) return *token;
  // JSON numbers such as 5.0 or 1e3 may be read as doubles. Whole ones up to this bound convert
  // exactly, so 5.0 becomes 5, while 2.5 fails the trunc test and gives null. The bound also keeps
  // the cast within the range of int64, and NaN and infinity fail the condition.
  constexpr double kLargestExact = 9007199254740992.0;  // 2^53
  if (token->is_double() && std::trunc(token->as_double()) == token->as_double() &&
      std::fabs(token->as_double()) <= kLargestExact) {
    return static_cast<std::int64_t>(token->as_double());
  }
  return token->is_int() ? *token : Value();
}

// For faults that belong to no single request: text that does not parse, or a batch refused as a
// whole.
std::string NullIdError(const Error& error) { return MarshalStandardError(kNullId, error); }

std::string BatchReplyOverBudget() {
  return NullIdError(NewError(ErrorCodeInternalError,
                              "Internal error: the batch's reply would pass the server's memory "
                              "budget; send fewer messages at once",
                              nullptr));
}

// The share of the reply memory that a batch's reply holds, taken before the
// reply grows into it and given back once the reply leaves the server.
class ReplyHold {
 public:
  // A null `memory` means no budget: Append then always succeeds and nothing is given back.
  explicit ReplyHold(ReplyMemory* memory) : memory_(memory) {}
  ReplyHold(const ReplyHold&) = delete;
  ReplyHold& operator=(const ReplyHold&) = delete;
  ~ReplyHold() {
    // Each Take in Append asks only for the growth, so the amounts add up to held_ and one Give
    // returns them all. This also covers the early return when a batch goes over its budget.
    if (memory_ != nullptr) memory_->Give(held_);
  }

  // Appends `piece` to `text`, false with `text` unchanged when the room it
  // needs cannot be held.
  bool Append(std::string& text, std::string_view piece) {
    // Room is taken for the string's capacity, not its length, and grows at least twofold so that
    // many small pieces need few calls to Take. With a capacity and hold of 100, a length of 90
    // and a piece of 20, 110 are needed, the new capacity is 200 and 100 more are taken. A hold
    // must serve one string only, because held_ stands for that string's capacity.
    const std::size_t needed = text.size() + piece.size();
    if (needed > text.capacity()) {
      const std::size_t capacity = std::max(needed, 2 * text.capacity());
      // The budget is asked before the string grows. On refusal held_ is still the old amount, so
      // the destructor gives back just what was really taken. The subtraction cannot wrap, since
      // held_ is never above the capacity being outgrown.
      if (memory_ != nullptr && !memory_->Take(capacity - held_)) return false;
      held_ = memory_ != nullptr ? capacity : 0;
      text.reserve(capacity);
    }
    text.append(piece);
    return true;
  }

 private:
  ReplyMemory* const memory_;
  std::size_t held_ = 0;
};

// A result that cannot be encoded still gets an answer, an internal error under the same id.
// `note` is changed only in that case, so whatever the call has already recorded in it stays.
std::string ResultReply(std::string_view id, const Value& result, Answered& note) {
  Result<std::string> reply = MarshalStandardResult(id, result);
  if (reply.ok()) return std::move(reply).value();
  note.error_code = static_cast<int>(ErrorCodeInternalError);
  note.error_type = std::to_string(ErrorCodeInternalError);
  return MarshalStandardError(
      id,
      NewError(ErrorCodeInternalError, "Internal error: the result cannot be encoded", nullptr));
}

}  // namespace

// What this dialect does with one method: a request or a notification, the
// string member its params must hold (none when empty), a check before any
// handler runs, and its own answer (none: the handler registered under the
// name answers) or, for a notification, what taking it does.
struct Server::DialectMethod {
  enum Kind { kRequest, kNotification };
  std::string_view name;
  Kind kind;
  // Read for requests only: takeNotification does not run CheckParams, so a name here has no
  // effect in a notification's row.
  std::string_view required_string;
  // Runs after CheckParams, so it may count on the required string being there. An error refuses
  // the request; null in the table means there is nothing more to check.
  std::optional<Error> (Server::*check)(const Value& params) const;
  std::variant<Value, Error> (Server::*answer)(Session& session, const Value& params);
  // Called without a null test, so each kNotification row must set it.
  void (Server::*take)(Session& session, const Value& params);
};

bool IsSupportedProtocolVersion(std::string_view version) {
  return std::find(kStandardProtocolVersions.begin(), kStandardProtocolVersions.end(), version) !=
         kStandardProtocolVersions.end();
}

// Gives the code both as a number and as text, the two forms that report() finds in an answer. The
// method stays unset, as these errors arise before or outside any single message.
Answered ErrorAnswer(std::string reply, std::int64_t code) {
  Answered answered;
  answered.reply = std::move(reply);
  answered.error_code = static_cast<int>(code);
  answered.error_type = std::to_string(code);
  return answered;
}

std::optional<Answered> Server::answerStandard(Session& session, const RequestContext& ctx,
                                               std::string_view message, AnswerLater later) {
  const auto started = AnswerClockNow();
  Result<Value> parsed = ReadJsonMessage(message);
  if (!parsed.ok()) {
    Answered answered =
        ErrorAnswer(NullIdError(NewError(ErrorCodeParseError,
                                         Format("Parse error: %v", parsed.failure()), nullptr)),
                    ErrorCodeParseError);
    report(answered, started);
    return answered;
  }
  // A batch returns before the single-message path and is not reported here, because
  // answerStandardBatch reports its messages one by one with their own start times.
  if (parsed->is_list()) {
    return answerStandardBatch(session, ctx, parsed->as_list(), std::move(later));
  }
  // Shared, because answerStandardOne keeps a reference to the note for a reply that comes later,
  // after this function has returned. The callback's copy of the pointer keeps it alive until
  // then.
  auto note = std::make_shared<Answered>();
  // The outer optional is empty when the reply will come through the callback. The inner one is
  // empty when the message is finished but gets no reply, as with a notification or a cancelled
  // request.
  std::optional<std::optional<std::string>> reply =
      answerStandardOne(session, ctx, std::move(parsed).value(), *note,
                        [this, note, started, later](std::optional<std::string> late) {
                          note->reply = std::move(late);
                          report(*note, started);
                          later(std::move(*note));
                        });
  // From here on the note belongs to the callback, which may already have moved from it, so it
  // must not be read or reported on this path.
  if (!reply) return std::nullopt;
  note->reply = std::move(*reply);
  report(*note, started);
  return std::move(*note);
}

namespace {

// The replies of a batch as its messages are answered, some of them later.
struct BatchReplies {
  std::mutex mu;
  // One slot for each message, in the order of the batch, so replies go out in that order
  // whichever finishes first. A slot stays empty when its message gets no reply.
  std::vector<std::optional<std::string>> replies;
  // Messages put off, less those whose late reply has come. A callback may run before the loop has
  // counted its message; the unsigned value then wraps or runs one short until the loop adds it,
  // so it means something only once all_started is set.
  std::size_t waiting = 0;
  // Set under `mu` after the loop has gone through every message. Without it, a late reply that
  // brought the count to zero halfway would send the batch before the remaining messages were
  // answered.
  bool all_started = false;
};

}  // namespace

// A batch whose reply the memory cannot hold is not answered in part: its
// messages' replies are dropped and one error says why. Each message is
// reported on its own; the batch's answer names no method.
std::optional<Answered> Server::answerStandardBatch(Session& session, const RequestContext& ctx,
                                                    Value::List& batch, AnswerLater later) {
  if (batch.empty()) {
    return ErrorAnswer(NullIdError(InvalidRequest("the batch is empty")), ErrorCodeInvalidRequest);
  }
  // Zero means no limit. With a limit of 10, a batch of 10 runs and one of 11 is refused whole,
  // before any of its messages has had an effect.
  const std::size_t max_messages = batch_limits_.max_messages;
  if (max_messages != 0 && batch.size() > max_messages) {
    return ErrorAnswer(
        NullIdError(InvalidRequest(Format("a batch may hold at most %d messages", max_messages))),
        ErrorCodeInvalidRequest);
  }
  auto state = std::make_shared<BatchReplies>();
  state->replies.resize(batch.size());
  // Runs exactly once, either at the end of this function or in the last callback. By then no slot
  // will be written again, and the lock taken before it has made the earlier writes visible, so it
  // reads the replies without holding `mu`.
  auto assemble = [this, state]() -> Answered {
    ReplyHold hold(batch_limits_.memory);
    std::string replies;
    // Empty slots are skipped, so the replies A, none, B become "[A,B]". The bracket is written
    // with the first real reply, which lets an empty string below mean that no message had one.
    for (std::optional<std::string>& reply : state->replies) {
      if (!reply) continue;
      if (!hold.Append(replies, replies.empty() ? "[" : ",") || !hold.Append(replies, *reply)) {
        return ErrorAnswer(BatchReplyOverBudget(), ErrorCodeInternalError);
      }
    }
    Answered answered;
    // A batch of nothing but notifications, responses or cancelled requests is answered with no
    // reply at all rather than with "[]".
    if (replies.empty()) return answered;
    if (!hold.Append(replies, "]"))
      return ErrorAnswer(BatchReplyOverBudget(), ErrorCodeInternalError);
    answered.reply = std::move(replies);
    return answered;
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto started = AnswerClockNow();
    auto note = std::make_shared<Answered>();
    // The message is moved out of the batch, whose storage ends with the caller, while a late
    // reply may still be outstanding.
    std::optional<std::optional<std::string>> reply = answerStandardOne(
        session, ctx, std::move(batch[i]), *note,
        [this, state, note, started, i, later, assemble](std::optional<std::string> late) {
          report(*note, started);
          bool last = false;
          {
            std::lock_guard lock(state->mu);
            state->replies[i] = std::move(late);
            // Only one caller can see this true: the callback that brings the count to zero after
            // the loop is over. If the second of three messages is late, waiting is 1 when the
            // loop ends, the function returns nothing, and that callback sends the whole batch.
            last = --state->waiting == 0 && state->all_started;
          }
          // Outside the lock, so that neither building the reply nor the receiver's code runs
          // while `mu` is held.
          if (last) later(assemble());
        });
    if (!reply) {
      std::lock_guard lock(state->mu);
      ++state->waiting;
      continue;
    }
    report(*note, started);
    std::lock_guard lock(state->mu);
    state->replies[i] = std::move(*reply);
  }
  {
    std::lock_guard lock(state->mu);
    state->all_started = true;
    // Read under the same lock that sets all_started. Either a callback is still to come and will
    // see the flag, or every late reply is in already and this call assembles the batch itself.
    if (state->waiting != 0) return std::nullopt;
  }
  return assemble();
}

// Nothing when the reply comes later, through `later`.
std::optional<std::optional<std::string>> Server::answerStandardOne(Session& session,
                                                                    const RequestContext& ctx,
                                                                    Value message, Answered& note,
                                                                    ReplyLater later) {
  // Records the code in the note as it encodes the error, so that each refusal below is reported
  // with the same code the client sees.
  auto error = [&note](std::string_view id, const Error& why) {
    note.error_code = static_cast<int>(why.Code);
    note.error_type = std::to_string(why.Code);
    return MarshalStandardError(id, why);
  };
  if (!message.is_map()) return error(kNullId, InvalidRequest("a message must be a JSON object"));
  std::optional<std::string> id;
  // A missing id and a bad one differ: without an id the message may be a notification, while an
  // id that StandardId refuses is an error, answered with the null id because there is none to
  // echo.
  if (const Value* id_value = message.find("id")) {
    id = StandardId(*id_value);
    if (!id) return error(kNullId, InvalidRequest("the id must be a string or an integer"));
  }
  // A view into `id`, which must not change while this is used. Envelope faults in a message
  // without an id are still answered, under the null id.
  const std::string_view reply_id = id ? std::string_view(*id) : kNullId;
  const Value* version = message.find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != kJsonRpcVersion) {
    return error(reply_id, InvalidRequest("\"jsonrpc\" must be \"2.0\""));
  }
  const Value* method = message.find("method");
  if (method == nullptr) {
    // A client's reply to a request of the server's is never answered.
    if (id && (message.find("result") != nullptr || message.find("error") != nullptr)) {
      takeResponse(session, message, *id);
      return std::optional<std::string>();
    }
    return error(reply_id, InvalidRequest("the message has no method"));
  }
  if (!method->is_string()) {
    return error(reply_id, InvalidRequest("the method must be a string"));
  }
  note.method = method->as_string();
  Value params = TakeParams(message);
  // Without an id nothing is answered, even when the method names a request: "tools/call" sent
  // this way is dropped by takeNotification and no tool runs.
  if (!id) {
    takeNotification(session, note.method, params);
    return std::optional<std::string>();
  }
  const DialectMethod* row = FindStandardMethod(note.method);
  // A notification's name sent with an id is treated like any name outside the table: it goes to
  // the registered handlers and, if none has it, is answered with "not found".
  if (row != nullptr && row->kind == DialectMethod::kNotification) row = nullptr;
  if (row != nullptr) {
    // The shape comes first, because the row's check and answer read the required string and
    // "arguments" without testing their types again.
    if (std::optional<Error> invalid = CheckParams(row->required_string, params)) {
      return error(*id, *invalid);
    }
    if (row->check != nullptr) {
      if (std::optional<Error> refused = (this->*row->check)(params)) return error(*id, *refused);
    }
    if (row->answer != nullptr) {
      std::variant<Value, Error> outcome = (this->*row->answer)(session, params);
      if (const Error* failed = std::get_if<Error>(&outcome)) return error(*id, *failed);
      return ResultReply(*id, std::get<Value>(outcome), note);
    }
  }
  // `handler` points into the pinned registries, so the pin has to stay in scope until callHandler
  // returns.
  const Pin registries = pin();
  const std::shared_ptr<const Method>* handler = Find(registries->methods, note.method);
  // Standard methods without an answer of their own end here too: "prompts/list" passes its check
  // and is still "not found" when no handler is registered under that name.
  if (handler == nullptr) {
    return error(*id, NewError(ErrorCodeMethodNotFound, Format("Method %s not found", note.method),
                               nullptr));
  }
  return callHandler(session, ctx, **handler, *id, std::move(params), note, std::move(later));
}

// The request runs with a cancel signal that "notifications/cancelled" sets;
// a cancelled request is not answered.
std::optional<std::optional<std::string>> Server::callHandler(Session& session,
                                                              const RequestContext& ctx,
                                                              const Method& handler,
                                                              const std::string& id, Value params,
                                                              Answered& note, ReplyLater later) {
  // The progress token is read here, before the params are moved into the handler below.
  // BeginRequest files the request under its id and must be matched by the EndRequest in `finish`.
  Invocation call{.request = ctx,
                  .session = &session,
                  .progress_token = ProgressToken(params),
                  .cancel = session.BeginRequest(id),
                  .note = &note};
  // Ends the request on whichever of the paths below delivers the result. It holds the session, so
  // a late result still finds it alive, but only refers to the note, which the caller's `later`
  // has to keep alive.
  auto finish = [held = session.shared_from_this(), cancel = call.cancel, id,
                 &note](Result<Value> result) -> std::optional<std::string> {
    // Done before anything is decided, so the id is released whether the request was cancelled,
    // failed or succeeded.
    held->EndRequest(id);
    // Cancelling does not discard work already done by itself; the result is dropped here, and the
    // note says so in place of an error code.
    if (cancel->cancelled()) {
      note.error_type = "cancelled";
      return std::nullopt;
    }
    if (!result.ok()) {
      const Error failed = NewError(ErrorCodeInternalError, result.failure().message(), nullptr);
      note.error_code = static_cast<int>(failed.Code);
      note.error_type = std::to_string(failed.Code);
      return MarshalStandardError(id, failed);
    }
    return ResultReply(id, *result, note);
  };
  Reply reply = invoke(handler, call, std::move(params));
  // Three ways out: the handler has its result now, runLater hands one back at once, or the result
  // comes to the callback. The first two finish on this call; in the last, the empty return tells
  // the caller to wait for `later`.
  if (Result<Value>* now = reply.now()) return finish(std::move(*now));
  std::optional<Result<Value>> at_once =
      runLater(std::move(reply.later()), call,
               [finish, later](Result<Value> result) mutable { later(finish(std::move(result))); });
  if (!at_once) return std::nullopt;
  return finish(std::move(*at_once));
}

// A client's answer to a request of the server's completes it; one that
// matches none (too late, or never asked) is dropped.
void Server::takeResponse(Session& session, const Value& message, const std::string& id) {
  // A result wins when the message carries both. The caller has made sure that one of the two is
  // present, so "error" exists whenever "result" does not.
  if (const Value* result = message.find("result")) {
    session.CompleteRequest(id, *result);
    return;
  }
  const Value* error = message.find("error");
  const Value* code = error->find("code");
  session.CompleteRequest(
      id, Failure(Format("the client answered with error %v: %s", code != nullptr ? *code : Value(),
                         StringMember(*error, "message"))));
}

// Any other notification is taken and dropped.
void Server::takeNotification(Session& session, std::string_view method, const Value& params) {
  // The answer to a notification can only be silence, so an unknown name and the name of a request
  // are both ignored without an error.
  const DialectMethod* row = FindStandardMethod(method);
  if (row == nullptr || row->kind != DialectMethod::kNotification) return;
  (this->*row->take)(session, params);
}

std::variant<Value, Error> Server::standardPing(Session&, const Value&) {
  return Value(Value::Map());
}

void Server::takeInitialized(Session& session, const Value&) { session.MarkInitialized(); }

void Server::takeCancelled(Session& session, const Value& params) {
  const Value* request_id = params.find("requestId");
  if (request_id == nullptr) return;
  // Uses the same StandardId that made the key for BeginRequest, so both spell the id alike. A
  // missing or malformed id is ignored, as there is no way to answer.
  if (std::optional<std::string> id = StandardId(*request_id)) {
    session.CancelRequest(*id);
  }
}

std::variant<Value, Error> Server::standardSetLevel(Session& session, const Value& params) {
  const std::optional<LoggingLevel> level = LoggingLevelNamed(StringMember(params, "level"));
  if (!level) return InvalidParams(Format("unknown level %s", StringMember(params, "level")));
  session.SetLogLevel(*level);
  return Value(Value::Map());
}

std::variant<Value, Error> Server::standardSubscribe(Session& session, const Value& params) {
  // The row's check has already found the resource or a template that matches it, so a refusal
  // here can only be about the session's limit.
  if (!session.Subscribe(StringMember(params, "uri"))) {
    return NewError(
        ErrorCodeInternalError,
        Format("Internal error: a session may hold at most %d subscriptions", kMaxSubscriptions),
        nullptr);
  }
  return Value(Value::Map());
}

std::variant<Value, Error> Server::standardUnsubscribe(Session& session, const Value& params) {
  // The row has no existence check, so a client can still drop its subscription after the resource
  // has been removed.
  session.Unsubscribe(StringMember(params, "uri"));
  return Value(Value::Map());
}

void Server::NotifyResourceUpdated(std::string_view uri) {
  // The list holds shared pointers, so each session stays alive through the loop even if it closes
  // meanwhile.
  for (const std::shared_ptr<Session>& session : hub_->InitializedSessions()) {
    if (session->subscribed(uri)) {
      session->Notify("notifications/resources/updated", Value::Map{{"uri", uri}});
    }
  }
}

// A requested revision that this server speaks is echoed; any other gets
// the newest, and the client decides whether it can go on.
std::variant<Value, Error> Server::standardInitialize(Session& session, const Value& params) {
  const std::string_view requested = StringMember(params, "protocolVersion");
  const std::string_view version =
      IsSupportedProtocolVersion(requested) ? requested : kStandardProtocolVersions.front();
  session.SetProtocolVersion(version);
  const Value* offered = params.find("capabilities");
  // Missing or malformed capabilities do not fail the handshake; they are stored as an empty
  // object, meaning the client offers nothing.
  session.SetClientCapabilities(offered != nullptr && offered->is_map() ? *offered
                                                                        : Value(Value::Map()));
  return Value::Map{{"capabilities", standardCapabilities()},
                    {"protocolVersion", version},
                    {"serverInfo", ToValue(info)}};
}

// What is served: a list only once something is registered in it (every
// change of it is announced), logging always.
Value Server::standardCapabilities() const {
  const CatalogueSize size = catalogueSize();
  const Pin registries = pin();
  const bool serves_templates = !registries->templates.empty();
  const Value announced = Value::Map{{"listChanged", true}};
  Value::Map capabilities{{"logging", Value::Map()}};
  if (!registries->completions.empty()) capabilities.insert_or_assign("completions", Value::Map());
  if (size.prompts != 0) capabilities.insert_or_assign("prompts", announced);
  // Templates alone are enough to announce resources, since resources/read and resources/subscribe
  // also accept a URI that only a template matches.
  if (size.resources != 0 || serves_templates) {
    capabilities.insert_or_assign("resources",
                                  Value::Map{{"listChanged", true}, {"subscribe", true}});
  }
  if (size.tools != 0) capabilities.insert_or_assign("tools", announced);
  return capabilities;
}

// The prompt must exist and its required arguments must be there.
std::optional<Error> Server::checkPromptArguments(const Value& params) const {
  const std::string_view name = StringMember(params, "name");
  const Pin registries = pin();
  const std::shared_ptr<const PromptEntry>* entry = Find(registries->prompts, name);
  if (entry == nullptr) return InvalidParams(Format("unknown prompt %s", name));
  const Value* given = params.find("arguments");
  // Goes by what the prompt declares, so arguments it does not know pass unnoticed. With "code"
  // required and "style" optional, sending only "style" fails for the missing "code", and sending
  // "code" as 1 fails for its type.
  for (const PromptArgument& argument : (*entry)->prompt.Arguments) {
    const Value* value = given == nullptr ? nullptr : given->find(argument.Name);
    if (argument.Required && value == nullptr) {
      return InvalidParams(Format("missing required argument %s", argument.Name));
    }
    if (value != nullptr && !value->is_string()) {
      return InvalidParams(Format("argument %s must be a string", argument.Name));
    }
  }
  return std::nullopt;
}

// A cursor is one this server gave out: the Base64 of the key a page ended
// at. Any key is a place to go on from, so a cursor outlives the entry it
// names.
std::optional<Error> Server::checkCursor(const Value& params) const {
  const Value* cursor = params.find("cursor");
  if (cursor == nullptr || cursor->is_null()) return std::nullopt;
  if (cursor->is_string() && DecodeBase64(cursor->as_string())) return std::nullopt;
  return InvalidParams("invalid cursor");
}

// The reference must name a prompt or a resource template that is there,
// and the argument must give its name and the value typed so far.
std::optional<Error> Server::checkCompletion(const Value& params) const {
  const Value* ref = params.find("ref");
  const Value* argument = params.find("argument");
  if (ref == nullptr || !ref->is_map()) return InvalidParams("\"ref\" must be an object");
  // Reads through `argument` without a test, so it may be called only after the null and map
  // tests; the order of the condition below ensures that.
  auto holds_string = [argument](std::string_view key) {
    const Value* member = argument->find(key);
    return member != nullptr && member->is_string();
  };
  if (argument == nullptr || !argument->is_map() || !holds_string("name") ||
      !holds_string("value")) {
    return InvalidParams("\"argument\" must hold the strings \"name\" and \"value\"");
  }
  const std::string_view type = StringMember(*ref, "type");
  const Pin registries = pin();
  if (type == "ref/prompt") {
    const std::string_view name = StringMember(*ref, "name");
    if (Find(registries->prompts, name) == nullptr) {
      return InvalidParams(Format("unknown prompt %s", name));
    }
    return std::nullopt;
  }
  if (type == "ref/resource") {
    const std::string_view uri = StringMember(*ref, "uri");
    // The URI must be the template's own text, the key it is registered under. A concrete URI that
    // the template would match is not found here, unlike in checkResourceExists.
    if (Find(registries->templates, uri) == nullptr) {
      return InvalidParams(Format("unknown resource template %s", uri));
    }
    return std::nullopt;
  }
  return InvalidParams("\"ref\" must be a ref/prompt or a ref/resource");
}

// A call of a tool that is not there is the client's mistake, not a failed
// call for the model to read.
std::optional<Error> Server::checkToolExists(const Value& params) const {
  const std::string_view name = StringMember(params, "name");
  // The temporary pin lasts until the end of this expression, which is enough because the pointer
  // is only compared and not kept.
  if (FindTool(*pin(), name) != nullptr) return std::nullopt;
  return InvalidParams(Format("Unknown tool: %s", name));
}

std::optional<Error> Server::checkResourceExists(const Value& params) const {
  const std::string_view uri = StringMember(params, "uri");
  const Pin registries = pin();
  // The exact lookup comes first; only a URI that is not registered itself costs a walk through
  // the templates. The error returns the URI as data, so the client can tell which one was
  // refused.
  if (Find(registries->resources, uri) != nullptr) return std::nullopt;
  for (const auto& [key, entry] : registries->templates) {
    if (MatchesUriTemplate(key, uri)) return std::nullopt;
  }
  return NewError(ErrorCodeResourceNotFound, "Resource not found", Value::Map{{"uri", uri}});
}

const Server::DialectMethod* Server::FindStandardMethod(std::string_view name) {
  // The columns follow DialectMethod: name, kind, required string, check, answer, take. A request
  // with a null answer is left to the registered handler. The table is static, so the returned
  // pointer stays valid for the whole run.
  static constexpr DialectMethod kMethods[] = {
      {"initialize", DialectMethod::kRequest, "protocolVersion", nullptr,
       &Server::standardInitialize, nullptr},
      {"ping", DialectMethod::kRequest, "", nullptr, &Server::standardPing, nullptr},
      {"logging/setLevel", DialectMethod::kRequest, "level", nullptr, &Server::standardSetLevel,
       nullptr},
      {"tools/list", DialectMethod::kRequest, "", &Server::checkCursor, nullptr, nullptr},
      {"tools/call", DialectMethod::kRequest, "name", &Server::checkToolExists, nullptr, nullptr},
      {"resources/list", DialectMethod::kRequest, "", &Server::checkCursor, nullptr, nullptr},
      {"resources/read", DialectMethod::kRequest, "uri", &Server::checkResourceExists, nullptr,
       nullptr},
      {"resources/subscribe", DialectMethod::kRequest, "uri", &Server::checkResourceExists,
       &Server::standardSubscribe, nullptr},
      {"resources/unsubscribe", DialectMethod::kRequest, "uri", nullptr,
       &Server::standardUnsubscribe, nullptr},
      {"resources/templates/list", DialectMethod::kRequest, "", &Server::checkCursor, nullptr,
       nullptr},
      {"prompts/list", DialectMethod::kRequest, "", &Server::checkCursor, nullptr, nullptr},
      {"prompts/get", DialectMethod::kRequest, "name", &Server::checkPromptArguments, nullptr,
       nullptr},
      {"completion/complete", DialectMethod::kRequest, "", &Server::checkCompletion, nullptr,
       nullptr},
      {"notifications/initialized", DialectMethod::kNotification, "", nullptr, nullptr,
       &Server::takeInitialized},
      {"notifications/cancelled", DialectMethod::kNotification, "", nullptr, nullptr,
       &Server::takeCancelled},
  };
  for (const DialectMethod& method : kMethods) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

}  // namespace mcp
