#include "quillmar/mcp/protocol/records.h"

#include <string>

#include "quillmar/mcp/protocol/json.h"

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

}  // namespace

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

Value ToValue(const ToolAnnotations& annotations) {
  Value::Map hints;
  auto hint = [&hints](std::string_view key, const std::optional<bool>& value) {
    if (value) hints.insert_or_assign(key, *value);
  };
  hint("destructiveHint", annotations.DestructiveHint);
  hint("idempotentHint", annotations.IdempotentHint);
  hint("openWorldHint", annotations.OpenWorldHint);
  hint("readOnlyHint", annotations.ReadOnlyHint);
  return hints;
}

namespace {

Value BinaryContent(std::string_view type, std::string_view bytes, std::string_view mime_type) {
  return Value::Map{{"data", EncodeBase64(bytes)}, {"mimeType", mime_type}, {"type", type}};
}

}  // namespace

Value ImageContent(std::string_view bytes, std::string_view mime_type) {
  return BinaryContent("image", bytes, mime_type);
}

Value AudioContent(std::string_view bytes, std::string_view mime_type) {
  return BinaryContent("audio", bytes, mime_type);
}

Value ResourceLinkContent(const Resource& resource) {
  Value::Map link{{"name", resource.Name}, {"type", "resource_link"}, {"uri", resource.URI}};
  if (!resource.Description.empty()) link.insert_or_assign("description", resource.Description);
  if (!resource.MimeType.empty()) link.insert_or_assign("mimeType", resource.MimeType);
  if (!resource.Title.empty()) link.insert_or_assign("title", resource.Title);
  return link;
}

Value EmbeddedResourceContent(const ResourceContent& contents) {
  return Value::Map{{"resource", ToValue(contents)}, {"type", "resource"}};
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

Value Base64Value(const std::string& bytes) { return EncodeBase64(bytes); }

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

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t padding = !last ? 0 : text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
    unsigned group = 0;
    for (std::size_t j = 0; j < 4 - padding; ++j) {
      const int value = sextet(text[i + j]);
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<unsigned>(value);
    }
    group <<= 6 * padding;
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace mcp
