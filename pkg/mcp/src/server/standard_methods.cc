// The seven MCP methods every server answers without help from the
// application: "initialize", the three list methods, and "tools/call",
// "resources/read" and "prompts/get", which reach the handlers registered
// with the tools, resources and prompts; and in the standard dialect
// "resources/templates/list" and "completion/complete".
#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/server/server.h"
#include "server/server_parts.h"

namespace mcp {
namespace {

inline constexpr std::string_view kProtocolVersion = "0.1.0";

// Copies the record of every entry of a registry while the caller holds its
// lock. The order is the registry's own and carries no meaning.
template <class Registry, class Record>
std::vector<Record> CopyRecords(const Registry& registry,
                                Record Registry::mapped_type::element_type::*field) {
  std::vector<Record> records;
  records.reserve(registry.size());
  for (const auto& [key, entry] : registry) records.push_back((*entry).*field);
  return records;
}

// Null arguments render like an empty map.
const Value& ArgumentsOrEmpty(const Value& arguments) {
  static const Value kEmptyMap = Value::Map();
  return arguments.is_null() ? kEmptyMap : arguments;
}

const Value::Map& MapOrEmpty(const Value::Map* arguments) {
  static const Value::Map kEmpty;
  return arguments != nullptr ? *arguments : kEmpty;
}

// The generic text of a prompt registered without a handler: in the core
// dialect as its own record, in the standard dialect as a text content item.
Value GenericPrompt(Dialect dialect, const Prompt* prompt, std::string_view name,
                    const Value& arguments) {
  const std::string text =
      Format("Execute prompt %s with arguments: %v", name, ArgumentsOrEmpty(arguments));
  if (dialect == Dialect::kCore) {
    GetPromptResponse response;
    response.Description = Format("Prompt %s", name);
    response.Messages.push_back(PromptMessage{"user", text});
    return Value(response);
  }
  Value::Map content{{"text", text}, {"type", "text"}};
  Value::Map message{{"content", std::move(content)}, {"role", "user"}};
  return Value::Map{{"description", prompt != nullptr ? prompt->Description : std::string()},
                    {"messages", MakeList(Value(std::move(message)))}};
}

// One page of a standard-dialect list: the entries whose keys follow the
// cursor's, in key order, and the cursor of the next page when more follow.
// The order of keys holds across changes of the registry, so that a client
// paging through it while it changes misses or repeats no entry that stays.
template <class Registry, class Listed>
Value ListPage(const Registry& registry, std::string_view list_key, const Value& params,
               std::size_t page_size, Listed listed) {
  const Value* cursor = params.find("cursor");
  std::optional<std::string> after;
  if (cursor != nullptr && cursor->is_string()) after = DecodeBase64(cursor->as_string());
  std::vector<const typename Registry::value_type*> entries;
  for (const auto& entry : registry) {
    if (!after || entry.first > *after) entries.push_back(&entry);
  }
  const std::size_t count = std::min(page_size, entries.size());
  auto by_key = [](const auto* a, const auto* b) { return a->first < b->first; };
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count),
                    entries.end(), by_key);
  Value::List page;
  page.reserve(count);
  for (std::size_t i = 0; i < count; ++i) page.push_back(listed(*entries[i]->second));
  Value::Map result{{list_key, std::move(page)}};
  if (count < entries.size()) {
    result.insert_or_assign("nextCursor", EncodeBase64(entries[count - 1]->first));
  }
  return result;
}

CallToolResponse ToolErrorReply(std::string text) {
  return CallToolResponse{MakeList(TextContent(text)), /*IsError=*/true};
}

}  // namespace

void Server::registerStandardHandlers() {
  auto bind = [this](auto method) {
    return Method{[this, method](Context& ctx, Value params) -> Reply {
      if constexpr (std::is_invocable_v<decltype(method), Server*, Context&, Value>) {
        return (this->*method)(ctx, std::move(params));
      } else {
        return (this->*method)(ctx.request(), std::move(params));
      }
    }};
  };
  addMethod("initialize", bind(&Server::handleInitialize));
  addMethod("tools/list", bind(&Server::handleListTools));
  addMethod("tools/call", bind(&Server::handleCallTool));
  addMethod("resources/list", bind(&Server::handleListResources));
  addMethod("resources/read", bind(&Server::handleGetResource));
  // The core dialect answers the methods it always has, and no other.
  if (dialect == Dialect::kStandard) {
    addMethod("resources/templates/list", bind(&Server::handleListResourceTemplates));
    addMethod("completion/complete", bind(&Server::handleComplete));
  }
  addMethod("prompts/list", bind(&Server::handleListPrompts));
  addMethod("prompts/get", bind(&Server::handleGetPrompt));
}

Result<Value> Server::handleInitialize(const RequestContext&, const Value&) const {
  return Value(InitializeResponse{std::string(kProtocolVersion), capabilities, info});
}

// The core dialect lists every entry at once, in the registry's order.
Result<Value> Server::handleListTools(const RequestContext&, const Value& params) const {
  if (dialect == Dialect::kStandard) {
    return ListPage(pin()->tools, "tools", params, page_size_,
                    [](const ToolEntry& entry) { return ToValue(entry.tool); });
  }
  return Value(ListToolsResponse{CopyRecords(pin()->tools, &ToolEntry::tool)});
}

Result<Value> Server::handleListResources(const RequestContext&, const Value& params) const {
  if (dialect == Dialect::kStandard) {
    return ListPage(pin()->resources, "resources", params, page_size_,
                    [](const ResourceEntry& entry) { return ToValue(entry.resource); });
  }
  return Value(ListResourcesResponse{CopyRecords(pin()->resources, &ResourceEntry::resource)});
}

Result<Value> Server::handleListResourceTemplates(const RequestContext&,
                                                  const Value& params) const {
  return ListPage(pin()->templates, "resourceTemplates", params, page_size_,
                  [](const TemplateEntry& entry) { return ToValue(entry.resource_template); });
}

Result<Value> Server::handleListPrompts(const RequestContext&, const Value& params) const {
  if (dialect == Dialect::kStandard) {
    return ListPage(pin()->prompts, "prompts", params, page_size_,
                    [](const PromptEntry& entry) { return ToValue(entry.prompt); });
  }
  return Value(ListPromptsResponse{CopyRecords(pin()->prompts, &PromptEntry::prompt)});
}

// The params clients send are read in place; only other forms are decoded
// into a request of their own.
Server::Reply Server::handleCallTool(Context& ctx, Value params) const {
  if (std::optional<ToolCallView> call = ReadPlainToolCall(params)) {
    const Value* checked = dialect == Dialect::kStandard ? params.find("arguments") : nullptr;
    return callTool(ctx, call->Name, call->Arguments, checked);
  }
  Result<CallToolRequest> request =
      DecodeParams<CallToolRequest>(std::move(params), "failed to parse tool call request");
  if (!request.ok()) return request.failure();
  return callTool(ctx, request->Name, request->Arguments.if_map(), &request->Arguments);
}

// Absent or null arguments reach the tools as an empty map. Names are
// compared byte for byte: no case folding, no trimming, even though the
// member carrying the name is matched ignoring case. The standard dialect
// checks the arguments (`checked`, the value holding them) against the
// tool's input schema first.
Server::Reply Server::callTool(Context& ctx, std::string_view name, const Value::Map* arguments,
                               const Value* checked) const {
  const Pin registries = pin();
  const std::shared_ptr<const ToolEntry>* found = FindTool(*registries, name);
  if (ctx.note_ != nullptr) ctx.note_->tool = found != nullptr ? (*found)->tool.Name : name;
  if (found == nullptr) {
    return ToolOutcome(ctx, ToolErrorReply(Format("Unknown tool: %s", name)), dialect);
  }
  const ToolEntry* tool = found->get();
  const Value::Map& map = MapOrEmpty(arguments);
  if (tool->schema) {
    static const Value kEmptyArguments = Value::Map();
    const Value& instance = checked != nullptr && checked->is_map() ? *checked : kEmptyArguments;
    if (std::optional<std::string> invalid = tool->schema->Validate(instance)) {
      return ToolOutcome(ctx, ToolErrorReply(Format("Invalid arguments: %s", *invalid)), dialect);
    }
  }
  if (tool->now && tool->execution == Execution::kInline) {
    Result<CallToolResponse> response = CheckStructuredContent(*tool, tool->now(ctx, map));
    if (response.ok() && !response->IsError) return Value(std::move(*response));
    return ToolOutcome(ctx, std::move(response), dialect);
  }
  Value owned = map;
  return Later{[tool = *found, owned = std::move(owned), server_dialect = dialect](
                   Context& later_ctx) { return RunTool(tool, later_ctx, owned, server_dialect); },
               tool->execution == Execution::kBlocking};
}

Task<Result<Value>> Server::RunTool(std::shared_ptr<const ToolEntry> tool, Context& ctx,
                                    Value arguments, Dialect dialect) {
  const Value::Map& map = arguments.as_map();
  if (tool->later) {
    co_return ToolOutcome(ctx, CheckStructuredContent(*tool, co_await tool->later(ctx, map)),
                          dialect);
  }
  co_return ToolOutcome(ctx, CheckStructuredContent(*tool, tool->now(ctx, map)), dialect);
}

// A client reads the structured content of a tool with an output schema as
// that schema says; a result that breaks the promise is a failed call.
Result<CallToolResponse> Server::CheckStructuredContent(const ToolEntry& tool,
                                                        Result<CallToolResponse> response) {
  if (!tool.output_schema || !response.ok() || response->IsError) return response;
  if (response->StructuredContent.is_null()) {
    return ToolErrorReply("the tool's structured content is missing");
  }
  if (std::optional<std::string> invalid =
          tool.output_schema->Validate(response->StructuredContent)) {
    return ToolErrorReply(
        Format("the tool's structured content does not match its output schema: %s", *invalid));
  }
  return response;
}

// A tool that fails is answered as a failed call in the standard dialect,
// where clients show the text to the model; the core dialect answers an
// internal error.
Result<Value> Server::ToolOutcome(Context& ctx, Result<CallToolResponse> response,
                                  Dialect dialect) {
  if (!response.ok() && dialect == Dialect::kStandard) {
    response = ToolErrorReply(std::string(response.failure().message()));
  }
  if (!response.ok()) return response.failure();
  if (response->IsError && ctx.note_ != nullptr) ctx.note_->error_type = "tool_error";
  return Value(std::move(response).value());
}

Result<Value> Server::handleGetResource(Context& ctx, Value params) const {
  Result<GetResourceRequest> request =
      DecodeParams<GetResourceRequest>(std::move(params), "failed to parse resource request");
  if (!request.ok()) return request.failure();
  const Pin registries = pin();
  if (const ResourceHandler* read = FindResourceReader(*registries, request->URI)) {
    Result<GetResourceResponse> contents = (*read)(ctx, request->URI);
    if (!contents.ok()) return contents.failure();
    return Value(std::move(contents).value());
  }
  ResourceContent content{request->URI, "text/plain",
                          Format("Resource content for %s", request->URI), ""};
  return Value(GetResourceResponse{{std::move(content)}});
}

const std::shared_ptr<const Server::ToolEntry>* Server::FindTool(const Registries& registries,
                                                                 std::string_view name) {
  if (const std::shared_ptr<const ToolEntry>* tool = Find(registries.tools, name)) return tool;
  const std::shared_ptr<const std::string>* aliased = Find(registries.tool_aliases, name);
  return aliased != nullptr ? Find(registries.tools, **aliased) : nullptr;
}

const ResourceHandler* Server::FindResourceReader(const Registries& registries,
                                                  std::string_view uri) {
  if (const std::shared_ptr<const ResourceEntry>* entry = Find(registries.resources, uri)) {
    return (*entry)->read ? &(*entry)->read : nullptr;
  }
  for (const auto& [key, entry] : registries.templates) {
    if (MatchesUriTemplate(key, uri)) return &entry->read;
  }
  return nullptr;
}

Result<Value> Server::handleGetPrompt(Context& ctx, Value params) const {
  Result<GetPromptRequest> request =
      DecodeParams<GetPromptRequest>(std::move(params), "failed to parse prompt request");
  if (!request.ok()) return request.failure();
  const Pin registries = pin();
  const std::shared_ptr<const PromptEntry>* entry = Find(registries->prompts, request->Name);
  if (entry != nullptr && (*entry)->render) {
    Result<GetPromptResponse> rendered =
        (*entry)->render(ctx, MapOrEmpty(request->Arguments.if_map()));
    if (!rendered.ok()) return rendered.failure();
    return Value(std::move(rendered).value());
  }
  return GenericPrompt(dialect, entry != nullptr ? &(*entry)->prompt : nullptr, request->Name,
                       request->Arguments);
}

// The params were checked first: the reference names a prompt or template
// that is there. An argument nobody completes gets no values.
Result<Value> Server::handleComplete(Context& ctx, Value params) const {
  const Value& ref = *params.find("ref");
  const Value& argument = *params.find("argument");
  const bool prompt = ref.find("type")->as_string() == "ref/prompt";
  const Value* name = ref.find(prompt ? "name" : "uri");
  const Pin registries = pin();
  const std::shared_ptr<const CompletionEntry>* entry =
      Find(registries->completions,
           CompletionKey(prompt ? CompletionRef::kPrompt : CompletionRef::kResourceTemplate,
                         name->as_string(), argument.find("name")->as_string()));
  std::vector<std::string> values;
  if (entry != nullptr) {
    const Value* context = params.find("context");
    const Value* given = context != nullptr ? context->find("arguments") : nullptr;
    Result<std::vector<std::string>> offered = (*entry)->complete(
        ctx, argument.find("value")->as_string(), MapOrEmpty(given ? given->if_map() : nullptr));
    if (!offered.ok()) return offered.failure();
    values = std::move(offered).value();
  }
  const std::size_t total = values.size();
  Value::List listed;
  for (std::size_t i = 0; i < total && i < kMaxCompletionValues; ++i) {
    listed.push_back(std::move(values[i]));
  }
  return Value::Map{{"completion", Value::Map{{"hasMore", total > kMaxCompletionValues},
                                              {"total", static_cast<std::int64_t>(total)},
                                              {"values", std::move(listed)}}}};
}

}  // namespace mcp
