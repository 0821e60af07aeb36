// The standard dialect: MCP as its published clients speak it. A message is
// one request, notification or response, or a batch of them; requests are
// checked for the envelope and for the params of the standard methods before
// they reach a handler, and answered with the standard error codes.
#include <algorithm>
#include <mutex>
#include <utility>

#include "protocol/standard_envelope.h"
#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/server/server.h"

namespace mcp {
namespace {

// The methods whose params this dialect checks, each with the string member
// its params must hold (none when empty). Every other method gets its params
// as they came.
struct StandardMethod {
  std::string_view name;
  std::string_view required_string;
};

constexpr StandardMethod kStandardMethods[] = {
    {"initialize", "protocolVersion"},
    {"ping", ""},
    {"tools/list", ""},
    {"tools/call", "name"},
    {"resources/list", ""},
    {"resources/read", "uri"},
    {"prompts/list", ""},
    {"prompts/get", "name"},
};

Error InvalidRequest(std::string_view why) {
  return NewError(ErrorCodeInvalidRequest, Format("Invalid Request: %s", why), nullptr);
}

Error InvalidParams(std::string_view why) {
  return NewError(ErrorCodeInvalidParams, Format("Invalid params: %s", why), nullptr);
}

const StandardMethod* FindStandardMethod(std::string_view name) {
  for (const StandardMethod& method : kStandardMethods) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

std::optional<Error> CheckParams(const StandardMethod& method, const Value& params) {
  if (!params.is_null() && !params.is_map()) return InvalidParams("params must be an object");
  if (!method.required_string.empty()) {
    const Value* member = params.find(method.required_string);
    if (member == nullptr || !member->is_string()) {
      return InvalidParams(Format("\"%s\" must be a string", method.required_string));
    }
  }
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
  for (Member& member : message.as_map()) {
    if (member.key == "params") return std::move(member.value);
  }
  return Value();
}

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
  explicit ReplyHold(ReplyMemory* memory) : memory_(memory) {}
  ReplyHold(const ReplyHold&) = delete;
  ReplyHold& operator=(const ReplyHold&) = delete;
  ~ReplyHold() {
    if (memory_ != nullptr) memory_->Give(held_);
  }

  // Appends `piece` to `text`, false with `text` unchanged when the room it
  // needs cannot be held.
  bool Append(std::string& text, std::string_view piece) {
    const std::size_t needed = text.size() + piece.size();
    if (needed > text.capacity()) {
      const std::size_t capacity = std::max(needed, 2 * text.capacity());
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

}  // namespace

bool IsSupportedProtocolVersion(std::string_view version) {
  return std::find(kStandardProtocolVersions.begin(), kStandardProtocolVersions.end(), version) !=
         kStandardProtocolVersions.end();
}

std::optional<std::string> Server::answerStandard(const RequestContext& ctx,
                                                  std::string_view message) {
  Result<Value> parsed = ReadJson(message);
  if (!parsed.ok()) {
    return NullIdError(
        NewError(ErrorCodeParseError, Format("Parse error: %v", parsed.failure()), nullptr));
  }
  if (!parsed->is_list()) return answerStandardOne(ctx, std::move(parsed).value(), message);
  Value::List& batch = parsed->as_list();
  if (batch.empty()) return NullIdError(InvalidRequest("the batch is empty"));
  const std::size_t max_messages = batch_limits.max_messages;
  if (max_messages != 0 && batch.size() > max_messages) {
    return NullIdError(
        InvalidRequest(Format("a batch may hold at most %d messages", max_messages)));
  }
  return answerStandardBatch(ctx, batch, message);
}

// A batch whose reply the memory cannot hold is not answered in part: its
// messages' replies are dropped and one error says why.
std::optional<std::string> Server::answerStandardBatch(const RequestContext& ctx,
                                                       Value::List& batch,
                                                       std::string_view message) {
  const std::vector<std::string_view> raw = RawArrayElements(message);
  ReplyHold hold(batch_limits.memory);
  std::string replies;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::optional<std::string> reply =
        answerStandardOne(ctx, std::move(batch[i]), i < raw.size() ? raw[i] : std::string_view());
    if (!reply) continue;
    if (!hold.Append(replies, replies.empty() ? "[" : ",") || !hold.Append(replies, *reply)) {
      return BatchReplyOverBudget();
    }
  }
  if (replies.empty()) return std::nullopt;
  if (!hold.Append(replies, "]")) return BatchReplyOverBudget();
  return replies;
}

// `raw` is the message's own text, where an integer id keeps its digits.
std::optional<std::string> Server::answerStandardOne(const RequestContext& ctx, Value message,
                                                     std::string_view raw) {
  if (!message.is_map()) return NullIdError(InvalidRequest("a message must be a JSON object"));
  std::optional<std::string> id;
  if (const Value* id_value = message.find("id")) {
    id = StandardId(*id_value, RawMemberText(raw, "id"));
    if (!id) return NullIdError(InvalidRequest("the id must be a string or an integer"));
  }
  const std::string_view reply_id = id ? std::string_view(*id) : kNullId;
  const Value* version = message.find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != kJsonRpcVersion) {
    return MarshalStandardError(reply_id, InvalidRequest("\"jsonrpc\" must be \"2.0\""));
  }
  const Value* method = message.find("method");
  if (method == nullptr) {
    // A client's reply to a request of the server's: this server sends none,
    // so there is nothing to match it with, and a reply is never answered.
    if (id && (message.find("result") != nullptr || message.find("error") != nullptr)) {
      return std::nullopt;
    }
    return MarshalStandardError(reply_id, InvalidRequest("the message has no method"));
  }
  if (!method->is_string()) {
    return MarshalStandardError(reply_id, InvalidRequest("the method must be a string"));
  }
  // A notification is never answered. Every request is answered as soon as
  // it is read, so "notifications/cancelled" comes too late to stop one, and
  // "notifications/initialized" changes nothing in a server without
  // sessions: both are taken and dropped like any other.
  if (!id) return std::nullopt;
  const std::string method_name(method->as_string());
  std::variant<Value, Error> outcome = callStandard(ctx, method_name, TakeParams(message));
  if (const Error* error = std::get_if<Error>(&outcome)) return MarshalStandardError(*id, *error);
  Result<std::string> reply = MarshalStandardResult(*id, std::get<Value>(outcome));
  if (!reply.ok()) {
    return MarshalStandardError(
        *id,
        NewError(ErrorCodeInternalError, "Internal error: the result cannot be encoded", nullptr));
  }
  return std::move(reply).value();
}

std::variant<Value, Error> Server::callStandard(const RequestContext& ctx,
                                                const std::string& method, Value params) {
  if (const StandardMethod* standard = FindStandardMethod(method)) {
    if (std::optional<Error> invalid = CheckParams(*standard, params)) return *invalid;
  }
  if (method == "ping") return Value(Value::Map());
  if (method == "initialize") return standardInitialize(params);
  if (method == "prompts/get") return standardGetPrompt(params);
  if (method == "resources/read" && !hasResource(StringMember(params, "uri"))) {
    return NewError(ErrorCodeForbidden, "Resource not found",
                    Value::Map{{"uri", StringMember(params, "uri")}});
  }
  std::shared_ptr<const Handler> handler = findHandler(method);
  if (handler == nullptr) {
    return NewError(ErrorCodeMethodNotFound, Format("Method %s not found", method), nullptr);
  }
  Result<Value> result = CallContained(*handler, ctx, std::move(params));
  if (!result.ok()) return NewError(ErrorCodeInternalError, result.failure().message(), nullptr);
  return std::move(result).value();
}

// A requested revision that this server speaks is echoed; any other gets
// the newest, and the client decides whether it can go on.
Value Server::standardInitialize(const Value& params) const {
  const std::string_view requested = StringMember(params, "protocolVersion");
  const std::string_view version =
      IsSupportedProtocolVersion(requested) ? requested : kStandardProtocolVersions.front();
  // The catalogue never changes once serving starts, so no list-change
  // notification is ever sent and none is announced.
  Value::Map capabilities{
      {"prompts", Value::Map()}, {"resources", Value::Map()}, {"tools", Value::Map()}};
  return Value::Map{{"capabilities", std::move(capabilities)},
                    {"protocolVersion", version},
                    {"serverInfo", ToValue(info)}};
}

// The prompt must exist and its required arguments must be there; the
// message is the same text the core dialect sends, as a text content item.
std::variant<Value, Error> Server::standardGetPrompt(const Value& params) const {
  const std::string_view name = StringMember(params, "name");
  std::string description;
  std::vector<PromptArgument> wanted;
  {
    std::shared_lock lock(mu);
    auto it = prompts.find(std::string(name));
    if (it == prompts.end()) return InvalidParams(Format("unknown prompt %s", name));
    description = it->second.Description;
    wanted = it->second.Arguments;
  }
  const Value* given = params.find("arguments");
  for (const PromptArgument& argument : wanted) {
    const Value* value = given == nullptr ? nullptr : given->find(argument.Name);
    if (argument.Required && value == nullptr) {
      return InvalidParams(Format("missing required argument %s", argument.Name));
    }
    if (value != nullptr && !value->is_string()) {
      return InvalidParams(Format("argument %s must be a string", argument.Name));
    }
  }
  const Value& arguments = given != nullptr && given->is_map() ? *given : Value(Value::Map());
  Value::Map content{{"text", Format("Execute prompt %s with arguments: %v", name, arguments)},
                     {"type", "text"}};
  Value::Map message{{"content", std::move(content)}, {"role", "user"}};
  return Value::Map{{"description", std::move(description)},
                    {"messages", MakeList(Value(std::move(message)))}};
}

bool Server::hasResource(std::string_view uri) const {
  std::shared_lock lock(mu);
  return resources.find(std::string(uri)) != resources.end();
}

}  // namespace mcp
