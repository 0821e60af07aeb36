// The catalogue and identity records, and the request and response records of
// the standard MCP methods. Each record converts to a value with its fields in
// declared order; the request records can be read from JSON.
#ifndef QUILLMAR_MCP_PROTOCOL_RECORDS_H_
#define QUILLMAR_MCP_PROTOCOL_RECORDS_H_

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp {

struct Tool {
  std::string Name;
  std::string Description;
  Value InputSchema;  // a map; null is written as "inputSchema":null
};

struct Resource {
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
  std::map<std::string, std::string> Annotations;
};

struct PromptArgument {
  std::string Name;
  std::string Description;
  bool Required = false;
};

struct PromptMessage {
  std::string Role;
  std::string Content;
};

struct Prompt {
  std::string Name;
  std::string Description;
  std::vector<PromptArgument> Arguments;
  std::vector<PromptMessage> Messages;
  Value Metadata;  // a map or null
};

struct ServerInfo {
  std::string Name;
  std::string Version;
};

// Each capability is a map or null; null and empty maps are left out.
struct ServerCapabilities {
  Value Logging;
  Value Prompts;
  Value Resources;
  Value Tools;
  Value Experimental;
};

struct InitializeResponse {
  std::string ProtocolVersion;
  ServerCapabilities Capabilities;
  mcp::ServerInfo ServerInfo;
};

struct ListToolsResponse {
  std::vector<Tool> Tools;
};

struct ListResourcesResponse {
  std::vector<Resource> Resources;
};

struct ListPromptsResponse {
  std::vector<Prompt> Prompts;
};

struct CallToolRequest {
  std::string Name;
  Value Arguments;  // a map, or null when absent
};

// The name and arguments of the params of a tool call, read in place: views
// into the params, which must outlive them.
struct ToolCallView {
  std::string_view Name;
  const Value::Map* Arguments;  // null when absent or null
};

struct CallToolResponse {
  Value::List Content;  // text and resource items
  bool IsError = false;
};

struct GetResourceRequest {
  std::string URI;
};

struct ResourceContent {
  std::string URI;
  std::string MimeType;
  std::string Text;
  std::string Blob;  // raw bytes, written as standard Base64
};

struct GetResourceResponse {
  std::vector<ResourceContent> Contents;
};

struct GetPromptRequest {
  std::string Name;
  Value Arguments;  // a map, or null when absent
};

struct GetPromptResponse {
  std::string Description;
  std::vector<PromptMessage> Messages;
};

Value ToValue(const Tool& tool);
Value ToValue(const Resource& resource);
Value ToValue(const PromptArgument& argument);
Value ToValue(const PromptMessage& message);
Value ToValue(const Prompt& prompt);
Value ToValue(const ServerInfo& info);
Value ToValue(const ServerCapabilities& capabilities);
Value ToValue(const InitializeResponse& response);
Value ToValue(const ListToolsResponse& response);
Value ToValue(const ListResourcesResponse& response);
Value ToValue(const ListPromptsResponse& response);
Value ToValue(const CallToolRequest& request);
Value ToValue(CallToolResponse response);
Value ToValue(const GetResourceRequest& request);
Value ToValue(const ResourceContent& content);
Value ToValue(const GetResourceResponse& response);
Value ToValue(const GetPromptRequest& request);
Value ToValue(const GetPromptResponse& response);

// The fields the JSON reader fills in each request record.
std::array<JsonField, 2> JsonFields(CallToolRequest& request);
std::array<JsonField, 1> JsonFields(GetResourceRequest& request);
std::array<JsonField, 2> JsonFields(GetPromptRequest& request);

// A content item of a tool reply holding text: {"text": text, "type": "text"}.
// The item holds its JSON text, so the text is only read, never kept.
Value TextContent(std::string_view text);

// A content item of a tool reply holding a resource:
// {"resource": {"mimeType": ..., "text": ..., "uri": ...}, "type": "resource"}.
// Every resource a tool names is a literal.
Value ResourceContentItem(StaticText uri, std::string_view text, StaticText mime_type);

// Converts a handler's params into a fresh request record as writing them as
// JSON and reading that text back would; params read from JSON are taken as
// they are, without the text, and their parts moved into the record. Failures
// carry "failed to marshal params: " or `parse_prefix` followed by ": " in
// front of the writer's or reader's words.
template <class T>
Result<T> DecodeParams(Value params, std::string_view parse_prefix) {
  T record;
  Result<void> read;
  if (IsPlainJson(params)) {
    read = ReadValueRecord(std::move(params), JsonFields(record));
  } else {
    Result<std::string> text = WriteJson(params);
    if (!text.ok()) return Errorf("failed to marshal params: %w", text.failure());
    read = ReadJsonRecord(*text, JsonFields(record));
  }
  if (!read.ok()) return Errorf("%s: %w", parse_prefix, read.failure());
  return record;
}

// The params of a tool call as every client sends them, read in place:
// nothing but "name", a string, and "arguments", a map, either of them null
// or absent, and plain (see IsPlainJson). They then read exactly as
// DecodeParams<CallToolRequest> reads them. Any other params, which may need
// case folding, a kind check or a trip through their text, give nothing.
std::optional<ToolCallView> ReadPlainToolCall(const Value& params);

std::string EncodeBase64(std::string_view bytes);

}  // namespace mcp

#endif  // QUILLMAR_MCP_PROTOCOL_RECORDS_H_
