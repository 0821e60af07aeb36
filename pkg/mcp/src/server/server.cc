#include "quillmar/mcp/server/server.h"

#include <mutex>
#include <utility>

#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

ServerCapabilities DefaultCapabilities() {
  ServerCapabilities capabilities;
  capabilities.Tools = Value::Map{{"listChanged", true}};
  capabilities.Resources = Value::Map{{"listChanged", true}};
  capabilities.Prompts = Value::Map{{"listChanged", true}};
  return capabilities;
}

std::string Encode(const Response& response) {
  Result<std::string> bytes = MarshalResponse(response);
  return bytes.ok() ? std::move(bytes).value() : std::string();
}

}  // namespace

Server::Server(ServerInfo server_info, Dialect server_dialect)
    : info(std::move(server_info)), capabilities(DefaultCapabilities()), dialect(server_dialect) {
  registerStandardHandlers();
}

std::unique_ptr<Server> NewServer(ServerInfo info, Dialect dialect) {
  return std::make_unique<Server>(std::move(info), dialect);
}

void Server::RegisterHandler(std::string method, Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::unique_lock lock(mu);
  handlers.insert_or_assign(std::move(method), std::move(shared));
}

void Server::RegisterTool(const Tool& tool) {
  std::unique_lock lock(mu);
  tools.insert_or_assign(tool.Name, tool);
}

void Server::RegisterResource(const Resource& resource) {
  std::unique_lock lock(mu);
  resources.insert_or_assign(resource.URI, resource);
}

void Server::RegisterPrompt(const Prompt& prompt) {
  std::unique_lock lock(mu);
  prompts.insert_or_assign(prompt.Name, prompt);
}

CatalogueSize Server::catalogueSize() const {
  std::shared_lock lock(mu);
  return {tools.size(), resources.size(), prompts.size()};
}

// Turns an escaped exception into an ordinary failure so that one broken
// handler cannot take the server down.
Result<Value> Server::CallContained(const Handler& handler, const RequestContext& ctx,
                                    Value params) {
  try {
    return handler(ctx, std::move(params));
  } catch (...) {
    return Failure("internal error: the handler failed unexpectedly");
  }
}

std::shared_ptr<const Handler> Server::findHandler(std::string_view method) const {
  std::shared_lock lock(mu);
  auto it = handlers.find(method);
  return it == handlers.end() ? nullptr : it->second;
}

std::string Server::handleMessage(const RequestContext& ctx, std::string_view message) {
  Result<Request> request = ParseRequest(message);
  if (!request.ok()) {
    return Encode(
        NewErrorResponse("", NewError(ErrorCodeParseError, request.failure().message(), nullptr)));
  }
  std::shared_ptr<const Handler> handler = findHandler(request->Method);
  if (handler == nullptr) {
    return Encode(NewErrorResponse(
        std::move(request->ID), NewError(ErrorCodeMethodNotFound,
                                         Format("Method %s not found", request->Method), nullptr)));
  }
  Result<Value> result = CallContained(*handler, ctx, std::move(request->Params));
  if (!result.ok()) {
    return Encode(
        NewErrorResponse(std::move(request->ID),
                         NewError(ErrorCodeInternalError, result.failure().message(), nullptr)));
  }
  return Encode(NewResponse(std::move(request->ID), std::move(result).value()));
}

std::optional<std::string> Server::Answer(const RequestContext& ctx, std::string_view message) {
  if (dialect == Dialect::kCore) return handleMessage(ctx, message);
  return answerStandard(ctx, message);
}

void Server::AttachTransport(Transport& attached) { transport = &attached; }

Result<void> Server::Start(std::string_view addr) {
  if (transport == nullptr) return Failure("no transport to serve with");
  return transport->Serve(addr);
}

void Server::Broadcast(const Value& message) {
  if (transport == nullptr) return;
  Result<std::string> json = Marshal(message);
  if (json.ok()) transport->Broadcast(std::move(json).value());
}

std::size_t Server::connectionCount() const {
  return transport == nullptr ? 0 : transport->connectionCount();
}

}  // namespace mcp
