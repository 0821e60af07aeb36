/*
 * Times each HTTP request around its handler and reports it through LogAccess, with a similar
 * record for single messages. WithAccessLog wraps a handler in AnswerAndLog, which picks the
 * moment to log; AccessOf sorts a message's outcome for LogMessageAccess.
 */
#include "transport/access_log.h"

#include <chrono>
#include <utility>

#include "transport/boost_names.h"

namespace mcp::transport {
namespace {

using Clock = std::chrono::steady_clock;

// The query is left out: it may carry what the client meant to keep to itself.
std::string_view PathOf(const RequestHead& request) {
  const std::string_view target = request.target();
  // Without a '?', find returns npos and the whole target is kept; "/a?b=1" becomes "/a".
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

// The coroutine holds both arguments by reference, so the wrapped handler and the exchange must
// outlive it.
asio::awaitable<void> AnswerAndLog(const RequestHandler& handler, Exchange& exchange) {
  const Clock::time_point started = Clock::now();
  co_await handler(exchange);
  if (!exchange.taken_over()) {
    // The duration is taken when this callback runs, so it covers sending the reply too.
    exchange.AfterResponse([&exchange, started] { LogRequest(exchange, started); });
  } else if (exchange.response().result() == http::status::switching_protocols) {
    // Other exchanges that were taken over get no line here.
    LogRequest(exchange, started);
  }
}

// A batch's reply is a JSON array; its members are not looked into.
bool IsBatch(std::string_view json) {
  // Empty or blank text yields npos and counts as no batch.
  const std::size_t first = json.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && json[first] == '[';
}

}  // namespace

RequestHandler WithAccessLog(RequestHandler handler) {
  return [handler = std::move(handler)](Exchange& exchange) {
    return AnswerAndLog(handler, exchange);
  };
}

MessageAccess AccessOf(const mcp::Answered& answered, const RequestContext& ctx,
                       std::chrono::nanoseconds took) {
  MessageAccess access{.method = answered.method, .duration = took, .peer = ctx.remote_address};
  if (!answered.reply) {
    access.outcome = MessageAccess::Outcome::kNone;
  } else if (IsBatch(*answered.reply)) {
    // Tested before the error code, so a batch never reports one.
    access.outcome = MessageAccess::Outcome::kBatch;
  } else if (answered.error_code != 0) {
    access.outcome = MessageAccess::Outcome::kError;
    access.error_code = answered.error_code;
  }
  return access;
}

void LogMessageAccess(const mcp::Answered& answered, const RequestContext& ctx,
                      std::chrono::nanoseconds took) {
  LogAccess(AccessOf(answered, ctx, took));
}

}  // namespace mcp::transport
