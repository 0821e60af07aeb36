// The catalogue and identity records, and the request and response records of
// the standard MCP methods. Each lists its fields, in declared order, with the
// rule for when each is written (see record.h): that list converts the record
// to a value and, for the request records, says what the JSON reader fills.
#ifndef QUILLMAR_MCP_PROTOCOL_RECORDS_H_
#define QUILLMAR_MCP_PROTOCOL_RECORDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/record.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp {

// What a tool says of its own effects, for clients deciding whether to ask
// the user first. Each hint is written only when set.
struct ToolAnnotations {
  std::optional<bool> ReadOnlyHint{};
  std::optional<bool> DestructiveHint{};
  std::optional<bool> IdempotentHint{};
  std::optional<bool> OpenWorldHint{};
};

// The hints that are set, as a map; empty when none is.
Value ToValue(const ToolAnnotations& annotations);

// The fields after the input schema are written only when set, so a tool
// that sets none is written as name, description and input schema alone.
struct Tool {
  std::string Name;
  std::string Description;
  Value InputSchema;  // a map; null is written as "inputSchema":null
  std::string Title{};
  ToolAnnotations Annotations{};
  Value Icons{};         // a list of {"src", "mimeType", "sizes"} maps, or null
  Value OutputSchema{};  // a map describing "structuredContent", or null
};

constexpr auto FieldsOf(std::type_identity<Tool>) {
  return std::tuple{Field("name", &Tool::Name),
                    Field("description", &Tool::Description),
                    Field("inputSchema", &Tool::InputSchema),
                    FieldUnlessEmpty("title", &Tool::Title),
                    FieldUnlessEmpty("annotations", &Tool::Annotations),
                    FieldUnlessEmpty("icons", &Tool::Icons),
                    FieldUnlessEmpty("outputSchema", &Tool::OutputSchema)};
}

struct Resource {
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
  std::map<std::string, std::string> Annotations;
  std::string Title{};  // written only when set
};

constexpr auto FieldsOf(std::type_identity<Resource>) {
  return std::tuple{Field("uri", &Resource::URI),
                    Field("name", &Resource::Name),
                    Field("description", &Resource::Description),
                    FieldUnlessEmpty("mimeType", &Resource::MimeType),
                    FieldUnlessEmpty("annotations", &Resource::Annotations),
                    FieldUnlessEmpty("title", &Resource::Title)};
}

struct PromptArgument {
  std::string Name;
  std::string Description;
  bool Required = false;
};

constexpr auto FieldsOf(std::type_identity<PromptArgument>) {
  return std::tuple{Field("name", &PromptArgument::Name),
                    Field("description", &PromptArgument::Description),
                    FieldUnlessEmpty("required", &PromptArgument::Required)};
}

// The content is a string in the core dialect, a content item (TextContent,
// ImageContent...) in the standard one.
struct PromptMessage {
  std::string Role;
  Value Content;
};

constexpr auto FieldsOf(std::type_identity<PromptMessage>) {
  return std::tuple{Field("role", &PromptMessage::Role), Field("content", &PromptMessage::Content)};
}

struct Prompt {
  std::string Name;
  std::string Description;
  std::vector<PromptArgument> Arguments;
  std::vector<PromptMessage> Messages;
  Value Metadata;       // a map or null
  std::string Title{};  // written only when set
};

constexpr auto FieldsOf(std::type_identity<Prompt>) {
  return std::tuple{Field("name", &Prompt::Name),
                    Field("description", &Prompt::Description),
                    FieldUnlessEmpty("arguments", &Prompt::Arguments),
                    FieldUnlessEmpty("messages", &Prompt::Messages),
                    FieldUnlessEmpty("metadata", &Prompt::Metadata),
                    FieldUnlessEmpty("title", &Prompt::Title)};
}

struct ServerInfo {
  std::string Name;
  std::string Version;
};

constexpr auto FieldsOf(std::type_identity<ServerInfo>) {
  return std::tuple{Field("name", &ServerInfo::Name), Field("version", &ServerInfo::Version)};
}

// Each capability is a map or null; null and empty maps are left out.
struct ServerCapabilities {
  Value Logging;
  Value Prompts;
  Value Resources;
  Value Tools;
  Value Experimental;
};

constexpr auto FieldsOf(std::type_identity<ServerCapabilities>) {
  return std::tuple{FieldUnlessEmpty("logging", &ServerCapabilities::Logging),
                    FieldUnlessEmpty("prompts", &ServerCapabilities::Prompts),
                    FieldUnlessEmpty("resources", &ServerCapabilities::Resources),
                    FieldUnlessEmpty("tools", &ServerCapabilities::Tools),
                    FieldUnlessEmpty("experimental", &ServerCapabilities::Experimental)};
}

struct InitializeResponse {
  std::string ProtocolVersion;
  ServerCapabilities Capabilities;
  mcp::ServerInfo ServerInfo;
};

constexpr auto FieldsOf(std::type_identity<InitializeResponse>) {
  return std::tuple{Field("protocolVersion", &InitializeResponse::ProtocolVersion),
                    Field("capabilities", &InitializeResponse::Capabilities),
                    Field("serverInfo", &InitializeResponse::ServerInfo)};
}

struct ListToolsResponse {
  std::vector<Tool> Tools;
};

constexpr auto FieldsOf(std::type_identity<ListToolsResponse>) {
  return std::tuple{Field("tools", &ListToolsResponse::Tools)};
}

struct ListResourcesResponse {
  std::vector<Resource> Resources;
};

constexpr auto FieldsOf(std::type_identity<ListResourcesResponse>) {
  return std::tuple{Field("resources", &ListResourcesResponse::Resources)};
}

struct ListPromptsResponse {
  std::vector<Prompt> Prompts;
};

constexpr auto FieldsOf(std::type_identity<ListPromptsResponse>) {
  return std::tuple{Field("prompts", &ListPromptsResponse::Prompts)};
}

struct CallToolRequest {
  std::string Name;
  Value Arguments;  // a map, or null when absent
};

constexpr auto FieldsOf(std::type_identity<CallToolRequest>) {
  return std::tuple{Field("name", &CallToolRequest::Name),
                    FieldUnlessEmpty("arguments", &CallToolRequest::Arguments)};
}

// The name and arguments of the params of a tool call, read in place: views
// into the params, which must outlive them.
struct ToolCallView {
  std::string_view Name;
  const Value::Map* Arguments;  // null when absent or null
};

struct CallToolResponse {
  Value::List Content;  // content items (TextContent, ImageContent...)
  bool IsError = false;
  // The result as a value that the tool's output schema describes; null
  // when the tool has none.
  Value StructuredContent{};
};

constexpr auto FieldsOf(std::type_identity<CallToolResponse>) {
  return std::tuple{Field("content", &CallToolResponse::Content),
                    FieldUnlessEmpty("isError", &CallToolResponse::IsError),
                    FieldUnlessEmpty("structuredContent", &CallToolResponse::StructuredContent)};
}

struct GetResourceRequest {
  std::string URI;
};

constexpr auto FieldsOf(std::type_identity<GetResourceRequest>) {
  return std::tuple{Field("uri", &GetResourceRequest::URI)};
}

struct ResourceContent {
  std::string URI;
  std::string MimeType;
  std::string Text;
  std::string Blob;  // raw bytes, written as standard Base64
};

// `bytes` in standard Base64, as a resource's blob is written.
Value Base64Value(const std::string& bytes);

constexpr auto FieldsOf(std::type_identity<ResourceContent>) {
  return std::tuple{Field("uri", &ResourceContent::URI),
                    FieldUnlessEmpty("mimeType", &ResourceContent::MimeType),
                    FieldUnlessEmpty("text", &ResourceContent::Text),
                    FieldUnlessEmpty("blob", &ResourceContent::Blob, &Base64Value)};
}

struct GetResourceResponse {
  std::vector<ResourceContent> Contents;
};

constexpr auto FieldsOf(std::type_identity<GetResourceResponse>) {
  return std::tuple{Field("contents", &GetResourceResponse::Contents)};
}

struct GetPromptRequest {
  std::string Name;
  Value Arguments;  // a map, or null when absent
};

constexpr auto FieldsOf(std::type_identity<GetPromptRequest>) {
  return std::tuple{Field("name", &GetPromptRequest::Name),
                    FieldUnlessEmpty("arguments", &GetPromptRequest::Arguments)};
}

struct GetPromptResponse {
  std::string Description;
  std::vector<PromptMessage> Messages;
};

constexpr auto FieldsOf(std::type_identity<GetPromptResponse>) {
  return std::tuple{FieldUnlessEmpty("description", &GetPromptResponse::Description),
                    Field("messages", &GetPromptResponse::Messages)};
}

// A content item of a tool reply holding text: {"text": text, "type": "text"}.
// The item holds its JSON text, so the text is only read, never kept.
Value TextContent(std::string_view text);

// A content item of a tool reply holding a resource:
// {"resource": {"mimeType": ..., "text": ..., "uri": ...}, "type": "resource"}.
// Every resource a tool names is a literal.
Value ResourceContentItem(StaticText uri, std::string_view text, StaticText mime_type);

// What the server asks a client for ("sampling/createMessage",
// "elicitation/create", "roots/list") and what the client answers.

// One turn of a conversation given to the client's model, or its answer:
// "user" or "assistant", and a content item (TextContent, ImageContent...).
struct SamplingMessage {
  std::string Role;
  Value Content;
};

constexpr auto FieldsOf(std::type_identity<SamplingMessage>) {
  return std::tuple{Field("role", &SamplingMessage::Role),
                    Field("content", &SamplingMessage::Content)};
}

struct CreateMessageRequest {
  std::vector<SamplingMessage> Messages;
  std::int64_t MaxTokens = 0;
  std::string SystemPrompt{};
  Value ModelPreferences{};  // {"hints", "costPriority"...}, or null
};

constexpr auto FieldsOf(std::type_identity<CreateMessageRequest>) {
  return std::tuple{Field("messages", &CreateMessageRequest::Messages),
                    Field("maxTokens", &CreateMessageRequest::MaxTokens),
                    FieldUnlessEmpty("systemPrompt", &CreateMessageRequest::SystemPrompt),
                    FieldUnlessEmpty("modelPreferences", &CreateMessageRequest::ModelPreferences)};
}

struct CreateMessageResult {
  SamplingMessage Message;
  std::string Model;
  std::string StopReason;  // empty when the client gave none
};

// What the user did with an elicitation: "accept" (with the content, in
// form mode), "decline" or "cancel".
struct ElicitResult {
  std::string Action;
  Value Content;  // the form's values; null when the client sent none
};

struct Root {
  std::string URI;   // a file:// URI
  std::string Name;  // empty when the client gave none
};

// Content items of the standard dialect, for tool results and prompt
// messages. Binary data is given as raw bytes and written as standard Base64.
Value ImageContent(std::string_view bytes, std::string_view mime_type);
Value AudioContent(std::string_view bytes, std::string_view mime_type);
// A link to a resource the client may read: {"type": "resource_link", "uri",
// "name", and "mimeType" and "description" when set}.
Value ResourceLinkContent(const Resource& resource);
// A resource's contents carried in the item itself, text or blob.
Value EmbeddedResourceContent(const ResourceContent& contents);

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
// The bytes of standard Base64 text with its padding; none for any other text.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace mcp

#endif  // QUILLMAR_MCP_PROTOCOL_RECORDS_H_
