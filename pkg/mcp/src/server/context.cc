/*
 * Sends messages from a running request back to its client through `session_`. The typed requests
 * share one path: Unoffered checks the client's capabilities, Request sends and waits, and a Read
 * function turns the untyped reply into a result type or a Failure. Ping needs no capability and
 * goes straight to Request. Without a session, notifications are silently dropped, while requests
 * give a Failure.
 */
#include "quillmar/mcp/server/context.h"

#include <utility>

#include "quillmar/mcp/protocol/format.h"

namespace mcp {

void Context::Notify(std::string_view method, Value params) const {
  if (session_ != nullptr) session_->Notify(method, std::move(params));
}

void Context::Log(LoggingLevel level, std::string_view logger, Value data) const {
  if (session_ == nullptr) return;
  const std::optional<LoggingLevel> wanted = session_->logLevel();
  // With no level set nothing is sent. The comparison relies on the LoggingLevel values rising
  // with severity.
  if (!wanted || level < *wanted) return;
  Value::Map params{{"data", std::move(data)}, {"level", LoggingLevelName(level)}};
  if (!logger.empty()) params.insert_or_assign("logger", logger);
  session_->Notify("notifications/message", std::move(params));
}

void Context::Progress(double progress, std::optional<double> total,
                       std::string_view message) const {
  // A null token counts as none: without a token the client could not tell which request the
  // progress belongs to.
  if (session_ == nullptr || progress_token_ == nullptr || progress_token_->is_null()) return;
  Value::Map params{{"progress", progress}, {"progressToken", *progress_token_}};
  if (total) params.insert_or_assign("total", *total);
  if (!message.empty()) params.insert_or_assign("message", message);
  session_->Notify("notifications/progress", std::move(params));
}

Task<Result<Value>> Context::Request(std::string method, Value params,
                                     std::chrono::milliseconds timeout) const {
  // Not a coroutine itself: it passes on the session's task, or wraps the Failure in one, so
  // callers await both cases alike.
  if (session_ == nullptr) return Ready(Result<Value>(Failure("the request has no session")));
  return session_->Request(std::move(method), std::move(params), timeout);
}

// Returns nothing when the request may be sent, and otherwise the Failure to give the caller. An
// empty `mode` asks for the feature alone.
std::optional<Failure> Context::Unoffered(std::string_view capability,
                                          std::string_view mode) const {
  if (session_ == nullptr) return Failure("the request has no session");
  const Value offered = session_->clientCapabilities();
  // Null capabilities tell nothing about the client, so the request is let through unchecked.
  if (offered.is_null()) return std::nullopt;
  const Value* feature = offered.find(capability);
  // A client that names no mode of a feature offers its first one only.
  const bool lists_modes = feature != nullptr && feature->is_map() && !feature->as_map().empty();
  // With "elicitation" offered as {}, "form" passes and "url" is refused; offered as {"url": {}},
  // it is the other way round.
  const bool has_mode =
      mode.empty() || (lists_modes ? feature->find(mode) != nullptr : mode == "form");
  if (feature != nullptr && has_mode) return std::nullopt;
  return Failure(
      Format("the client does not offer %s%s%s", capability, mode.empty() ? "" : " ", mode));
}

namespace {

// A missing member and one that is not a string both read as empty, so callers need only one test
// for either.
std::string StringOf(const Value& map, std::string_view key) {
  const Value* member = map.find(key);
  return member != nullptr && member->is_string() ? std::string(member->as_string())
                                                  : std::string();
}

// Only the role and a map as content are required; `model` and `stopReason` stay empty when the
// client leaves them out.
Result<CreateMessageResult> ReadCreateMessageResult(const Value& result) {
  const Value* content = result.find("content");
  if (content == nullptr || !content->is_map() || StringOf(result, "role").empty()) {
    return Failure("the client's sampling result has no role or content");
  }
  return CreateMessageResult{SamplingMessage{StringOf(result, "role"), *content},
                             StringOf(result, "model"), StringOf(result, "stopReason")};
}

// Any action outside these three fails, so callers need handle no others. Content that is not a
// map is replaced by a default Value, not treated as an error.
Result<ElicitResult> ReadElicitResult(const Value& result) {
  std::string action = StringOf(result, "action");
  if (action != "accept" && action != "decline" && action != "cancel") {
    return Failure("the client's elicitation result has no known action");
  }
  const Value* content = result.find("content");
  return ElicitResult{std::move(action),
                      content != nullptr && content->is_map() ? *content : Value()};
}

Result<std::vector<Root>> ReadRoots(const Value& result) {
  const Value* roots = result.find("roots");
  if (roots == nullptr || !roots->is_list()) return Failure("the client's reply lists no roots");
  std::vector<Root> listed;
  for (const Value& root : roots->as_list()) {
    // One root without a uri fails the whole list, so callers never get a partial one. A missing
    // name is let through as empty.
    if (StringOf(root, "uri").empty()) return Failure("a root the client listed has no uri");
    listed.push_back(Root{StringOf(root, "uri"), StringOf(root, "name")});
  }
  return listed;
}

}  // namespace

Task<Result<CreateMessageResult>> Context::CreateMessage(CreateMessageRequest request,
                                                         std::chrono::milliseconds timeout) const {
  // Refuses before anything is sent, so an unsupported request does not wait out its timeout.
  if (std::optional<Failure> refused = Unoffered("sampling")) co_return std::move(*refused);
  Result<Value> reply = co_await Request("sampling/createMessage", ToValue(request), timeout);
  if (!reply.ok()) co_return reply.failure();
  co_return ReadCreateMessageResult(*reply);
}

Task<Result<ElicitResult>> Context::Elicit(std::string message, Value requested_schema,
                                           std::chrono::milliseconds timeout) const {
  // The mode checked here must match the "mode" sent in the params below.
  if (std::optional<Failure> refused = Unoffered("elicitation", "form")) {
    co_return std::move(*refused);
  }
  Value::Map params{{"message", std::move(message)},
                    {"mode", "form"},
                    {"requestedSchema", std::move(requested_schema)}};
  Result<Value> reply = co_await Request("elicitation/create", std::move(params), timeout);
  if (!reply.ok()) co_return reply.failure();
  co_return ReadElicitResult(*reply);
}

Task<Result<ElicitResult>> Context::ElicitUrl(std::string message, std::string url,
                                              std::string elicitation_id,
                                              std::chrono::milliseconds timeout) const {
  if (std::optional<Failure> refused = Unoffered("elicitation", "url")) {
    co_return std::move(*refused);
  }
  // Uses the same method as Elicit; "mode" tells the client to expect a url in place of a schema.
  Value::Map params{{"elicitationId", std::move(elicitation_id)},
                    {"message", std::move(message)},
                    {"mode", "url"},
                    {"url", std::move(url)}};
  Result<Value> reply = co_await Request("elicitation/create", std::move(params), timeout);
  if (!reply.ok()) co_return reply.failure();
  co_return ReadElicitResult(*reply);
}

Task<Result<std::vector<Root>>> Context::ListRoots(std::chrono::milliseconds timeout) const {
  if (std::optional<Failure> refused = Unoffered("roots")) co_return std::move(*refused);
  Result<Value> reply = co_await Request("roots/list", Value(), timeout);
  if (!reply.ok()) co_return reply.failure();
  co_return ReadRoots(*reply);
}

Task<Result<void>> Context::Ping(std::chrono::milliseconds timeout) const {
  Result<Value> reply = co_await Request("ping", Value(), timeout);
  // Any successful reply will do; its content is ignored.
  if (!reply.ok()) co_return reply.failure();
  co_return Result<void>();
}

}  // namespace mcp
