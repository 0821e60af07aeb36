// The seven MCP methods every server answers without help from the
// application: "initialize", the three list methods, and the generic
// "tools/call", "resources/read" and "prompts/get".
#include <mutex>
#include <utility>

#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/server/server.h"

namespace mcp {
namespace {

inline constexpr std::string_view kProtocolVersion = "0.1.0";

// Copies every record of a registry while the caller holds its lock. The order
// is the registry's own and carries no meaning.
template <class Registry>
auto CopyRecords(const Registry& registry) {
  std::vector<typename Registry::mapped_type> records;
  records.reserve(registry.size());
  for (const auto& [key, record] : registry) records.push_back(record);
  return records;
}

// Null arguments render like an empty map.
const Value& ArgumentsOrEmpty(const Value& arguments) {
  static const Value kEmptyMap = Value::Map();
  return arguments.is_null() ? kEmptyMap : arguments;
}

}  // namespace

void Server::registerStandardHandlers() {
  auto bind = [this](auto method) {
    return [this, method](const RequestContext& ctx, Value params) {
      return (this->*method)(ctx, std::move(params));
    };
  };
  RegisterHandler("initialize", bind(&Server::handleInitialize));
  RegisterHandler("tools/list", bind(&Server::handleListTools));
  RegisterHandler("tools/call", bind(&Server::handleCallTool));
  RegisterHandler("resources/list", bind(&Server::handleListResources));
  RegisterHandler("resources/read", bind(&Server::handleGetResource));
  RegisterHandler("prompts/list", bind(&Server::handleListPrompts));
  RegisterHandler("prompts/get", bind(&Server::handleGetPrompt));
}

Result<Value> Server::handleInitialize(const RequestContext&, const Value&) const {
  return Value(InitializeResponse{std::string(kProtocolVersion), capabilities, info});
}

Result<Value> Server::handleListTools(const RequestContext&, const Value&) const {
  std::shared_lock lock(mu);
  return Value(ListToolsResponse{CopyRecords(tools)});
}

Result<Value> Server::handleListResources(const RequestContext&, const Value&) const {
  std::shared_lock lock(mu);
  return Value(ListResourcesResponse{CopyRecords(resources)});
}

Result<Value> Server::handleListPrompts(const RequestContext&, const Value&) const {
  std::shared_lock lock(mu);
  return Value(ListPromptsResponse{CopyRecords(prompts)});
}

Result<Value> Server::handleCallTool(const RequestContext&, Value params) const {
  Result<CallToolRequest> request =
      DecodeParams<CallToolRequest>(std::move(params), "failed to parse tool call request");
  if (!request.ok()) return request.failure();
  CallToolResponse response;
  response.Content.push_back(TextContent(Format("Tool %s called with arguments: %v", request->Name,
                                                ArgumentsOrEmpty(request->Arguments))));
  return Value(response);
}

Result<Value> Server::handleGetResource(const RequestContext&, Value params) const {
  Result<GetResourceRequest> request =
      DecodeParams<GetResourceRequest>(std::move(params), "failed to parse resource request");
  if (!request.ok()) return request.failure();
  ResourceContent content{request->URI, "text/plain",
                          Format("Resource content for %s", request->URI), ""};
  return Value(GetResourceResponse{{std::move(content)}});
}

Result<Value> Server::handleGetPrompt(const RequestContext&, Value params) const {
  Result<GetPromptRequest> request =
      DecodeParams<GetPromptRequest>(std::move(params), "failed to parse prompt request");
  if (!request.ok()) return request.failure();
  GetPromptResponse response;
  response.Description = Format("Prompt %s", request->Name);
  response.Messages.push_back(
      PromptMessage{"user", Format("Execute prompt %s with arguments: %v", request->Name,
                                   ArgumentsOrEmpty(request->Arguments))});
  return Value(response);
}

}  // namespace mcp
