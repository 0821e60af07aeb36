#include "quillmar/mcp/server/context.h"

#include <utility>

namespace mcp {

void Context::Notify(std::string_view method, Value params) const {
  if (session_ != nullptr) session_->Notify(method, std::move(params));
}

void Context::Log(LoggingLevel level, std::string_view logger, Value data) const {
  if (session_ == nullptr) return;
  const std::optional<LoggingLevel> wanted = session_->logLevel();
  if (!wanted || level < *wanted) return;
  Value::Map params{{"data", std::move(data)}, {"level", LoggingLevelName(level)}};
  if (!logger.empty()) params.insert_or_assign("logger", logger);
  session_->Notify("notifications/message", std::move(params));
}

void Context::Progress(double progress, std::optional<double> total,
                       std::string_view message) const {
  if (session_ == nullptr || progress_token_ == nullptr || progress_token_->is_null()) return;
  Value::Map params{{"progress", progress}, {"progressToken", *progress_token_}};
  if (total) params.insert_or_assign("total", *total);
  if (!message.empty()) params.insert_or_assign("message", message);
  session_->Notify("notifications/progress", std::move(params));
}

Task<Result<Value>> Context::Request(std::string method, Value params,
                                     std::chrono::milliseconds timeout) const {
  if (session_ == nullptr) return Ready(Result<Value>(Failure("the request has no session")));
  return session_->Request(std::move(method), std::move(params), timeout);
}

}  // namespace mcp
