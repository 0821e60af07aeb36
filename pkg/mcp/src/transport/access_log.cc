#include "transport/access_log.h"

#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "quillmar/mcp/protocol/json.h"
#include "transport/boost_names.h"

namespace mcp::transport {
namespace {

using Clock = std::chrono::steady_clock;

// The query is left out: it may carry what the client meant to keep to itself.
std::string_view PathOf(const RequestHead& request) {
  const std::string_view target = request.target();
  return target.substr(0, target.find('?'));
}

void LogRequest(const Exchange& exchange, Clock::time_point started) {
  const RequestHead& request = exchange.request();
  LogAccess(HttpAccess{.method = request.method_string(),
                       .path = PathOf(request),
                       .status = exchange.response().result_int(),
                       .duration = Clock::now() - started,
                       .peer = exchange.context().remote_address});
}

asio::awaitable<void> AnswerAndLog(const RequestHandler& handler, Exchange& exchange) {
  const Clock::time_point started = Clock::now();
  co_await handler(exchange);
  if (!exchange.taken_over()) {
    exchange.AfterResponse([&exchange, started] { LogRequest(exchange, started); });
  } else if (exchange.response().result() == http::status::switching_protocols) {
    LogRequest(exchange, started);
  }
}

// A batch is a JSON array; its members are not looked into.
bool IsBatch(std::string_view json) {
  const std::size_t first = json.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && json[first] == '[';
}

}  // namespace

RequestHandler WithAccessLog(RequestHandler handler) {
  return [handler = std::move(handler)](Exchange& exchange) {
    return AnswerAndLog(handler, exchange);
  };
}

std::optional<std::string> RpcMethodOf(std::string_view message) {
  if (IsBatch(message)) return std::nullopt;
  std::string method;
  const std::array fields = {JsonField::String("method", &method)};
  if (!ReadJsonRecord(message, fields).ok() || method.empty()) return std::nullopt;
  return method;
}

MessageAccess::Outcome ReplyOutcome(const std::optional<std::string>& reply,
                                    std::optional<std::int64_t>& error_code) {
  if (!reply) return MessageAccess::Outcome::kNone;
  if (IsBatch(*reply)) return MessageAccess::Outcome::kBatch;
  Value error;
  const std::array fields = {JsonField::Any("error", &error)};
  if (!ReadJsonRecord(*reply, fields).ok()) return MessageAccess::Outcome::kError;
  if (error.is_null()) return MessageAccess::Outcome::kOk;
  // Codes are small whole numbers; anything else is no code.
  constexpr double kLargestCode = 1e15;
  if (const Value* code = error.find("code");
      code != nullptr && code->is_double() && std::abs(code->as_double()) < kLargestCode) {
    error_code = static_cast<std::int64_t>(code->as_double());
  }
  return MessageAccess::Outcome::kError;
}

std::optional<std::string> AnswerAndLogAccess(Server& server, const RequestContext& ctx,
                                              std::string_view message) {
  const Clock::time_point started = Clock::now();
  std::optional<std::string> reply = server.Answer(ctx, message);
  const Clock::duration duration = Clock::now() - started;
  MessageAccess access{.duration = duration, .peer = ctx.remote_address};
  const std::optional<std::string> method = RpcMethodOf(message);
  if (method) access.method = *method;
  access.outcome = ReplyOutcome(reply, access.error_code);
  LogAccess(access);
  return reply;
}

}  // namespace mcp::transport
