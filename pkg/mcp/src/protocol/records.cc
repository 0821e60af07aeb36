#include "quillmar/mcp/protocol/records.h"

#include <string>
#include <utility>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/record.h"

namespace mcp {
namespace {

// A content item's JSON text is built in a buffer of the thread's, which
// keeps its capacity: the writer asks for room for the worst case of every
// string, and a buffer made for each item would grow, or be reserved for
// that worst case, every time. The item then takes one block of its size.
// A buffer that one large item grew past this is given back.
constexpr std::size_t kRetainedItemBytes = 1024;

[[gnu::noinline]] Value EncodedItem(std::initializer_list<JsonPiece> pieces) {
  thread_local std::string json;
  json.clear();
  AppendJsonPieces(pieces, json);
  Value item = Value::Encoded(json);
  if (json.capacity() > kRetainedItemBytes) std::string().swap(json);
  return item;
}

template <class T>
Value ListOf(const std::vector<T>& records) {
  Value::List list;
  list.reserve(records.size());
  for (const T& record : records) list.push_back(ToValue(record));
  return list;
}

Value MapOf(const std::map<std::string, std::string>& strings) {
  std::vector<Member> members;
  members.reserve(strings.size());
  for (const auto& [key, text] : strings) members.push_back(Member{key, text});
  return Value::Map::FromUnsorted(members);
}

}  // namespace

Value ToValue(const Tool& tool) {
  return RecordBuilder()
      .Add("name", tool.Name)
      .Add("description", tool.Description)
      .Add("inputSchema", tool.InputSchema)
      .Build();
}

Value ToValue(const Resource& resource) {
  return RecordBuilder()
      .Add("uri", resource.URI)
      .Add("name", resource.Name)
      .Add("description", resource.Description)
      .AddUnlessEmpty("mimeType", resource.MimeType)
      .AddUnlessEmpty("annotations", MapOf(resource.Annotations))
      .Build();
}

Value ToValue(const PromptArgument& argument) {
  return RecordBuilder()
      .Add("name", argument.Name)
      .Add("description", argument.Description)
      .AddUnlessEmpty("required", argument.Required)
      .Build();
}

Value ToValue(const PromptMessage& message) {
  return RecordBuilder().Add("role", message.Role).Add("content", message.Content).Build();
}

Value ToValue(const Prompt& prompt) {
  return RecordBuilder()
      .Add("name", prompt.Name)
      .Add("description", prompt.Description)
      .AddUnlessEmpty("arguments", ListOf(prompt.Arguments))
      .AddUnlessEmpty("messages", ListOf(prompt.Messages))
      .AddUnlessEmpty("metadata", prompt.Metadata)
      .Build();
}

Value ToValue(const ServerInfo& info) {
  return RecordBuilder().Add("name", info.Name).Add("version", info.Version).Build();
}

Value ToValue(const ServerCapabilities& capabilities) {
  return RecordBuilder()
      .AddUnlessEmpty("logging", capabilities.Logging)
      .AddUnlessEmpty("prompts", capabilities.Prompts)
      .AddUnlessEmpty("resources", capabilities.Resources)
      .AddUnlessEmpty("tools", capabilities.Tools)
      .AddUnlessEmpty("experimental", capabilities.Experimental)
      .Build();
}

Value ToValue(const InitializeResponse& response) {
  return RecordBuilder()
      .Add("protocolVersion", response.ProtocolVersion)
      .Add("capabilities", ToValue(response.Capabilities))
      .Add("serverInfo", ToValue(response.ServerInfo))
      .Build();
}

Value ToValue(const ListToolsResponse& response) {
  return RecordBuilder().Add("tools", ListOf(response.Tools)).Build();
}

Value ToValue(const ListResourcesResponse& response) {
  return RecordBuilder().Add("resources", ListOf(response.Resources)).Build();
}

Value ToValue(const ListPromptsResponse& response) {
  return RecordBuilder().Add("prompts", ListOf(response.Prompts)).Build();
}

Value ToValue(const CallToolRequest& request) {
  return RecordBuilder()
      .Add("name", request.Name)
      .AddUnlessEmpty("arguments", request.Arguments)
      .Build();
}

Value ToValue(CallToolResponse response) {
  return RecordBuilder()
      .Add("content", std::move(response.Content))
      .AddUnlessEmpty("isError", response.IsError)
      .Build();
}

Value ToValue(const GetResourceRequest& request) {
  return RecordBuilder().Add("uri", request.URI).Build();
}

Value ToValue(const ResourceContent& content) {
  return RecordBuilder()
      .Add("uri", content.URI)
      .AddUnlessEmpty("mimeType", content.MimeType)
      .AddUnlessEmpty("text", content.Text)
      .AddUnlessEmpty("blob", EncodeBase64(content.Blob))
      .Build();
}

Value ToValue(const GetResourceResponse& response) {
  return RecordBuilder().Add("contents", ListOf(response.Contents)).Build();
}

Value ToValue(const GetPromptRequest& request) {
  return RecordBuilder()
      .Add("name", request.Name)
      .AddUnlessEmpty("arguments", request.Arguments)
      .Build();
}

Value ToValue(const GetPromptResponse& response) {
  return RecordBuilder()
      .AddUnlessEmpty("description", response.Description)
      .Add("messages", ListOf(response.Messages))
      .Build();
}

std::array<JsonField, 2> JsonFields(CallToolRequest& request) {
  return {JsonField::String("name", &request.Name),
          JsonField::Object("arguments", &request.Arguments)};
}

std::array<JsonField, 1> JsonFields(GetResourceRequest& request) {
  return {JsonField::String("uri", &request.URI)};
}

std::array<JsonField, 2> JsonFields(GetPromptRequest& request) {
  return {JsonField::String("name", &request.Name),
          JsonField::Object("arguments", &request.Arguments)};
}

// Every tool reply is made of these items, and they are only ever written
// out: each is built as its JSON text at once, its members in key order as
// a map's are written, its texts escaped as the writer escapes them.
Value TextContent(std::string_view text) {
  return EncodedItem({JsonPiece::Raw(R"({"text":)"), JsonPiece::String(text),
                      JsonPiece::Raw(R"(,"type":"text"})")});
}

Value ResourceContentItem(StaticText uri, std::string_view text, StaticText mime_type) {
  return EncodedItem({JsonPiece::Raw(R"({"resource":{"mimeType":)"),
                      JsonPiece::String(mime_type.view()), JsonPiece::Raw(R"(,"text":)"),
                      JsonPiece::String(text), JsonPiece::Raw(R"(,"uri":)"),
                      JsonPiece::String(uri.view()), JsonPiece::Raw(R"(},"type":"resource"})")});
}

std::optional<ToolCallView> ReadPlainToolCall(const Value& params) {
  ToolCallView call{{}, nullptr};
  if (params.is_null()) return call;
  if (!params.is_map() || !IsPlainJson(params)) return std::nullopt;
  for (const Member& member : params.as_map()) {
    const Value& value = member.value;
    if (member.key == "name" && (value.is_string() || value.is_null())) {
      if (value.is_string()) call.Name = value.as_string();
    } else if (member.key == "arguments" && (value.is_map() || value.is_null())) {
      call.Arguments = value.if_map();
    } else {
      return std::nullopt;
    }
  }
  return call;
}

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kAlphabet[(group >> 6) & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace mcp
