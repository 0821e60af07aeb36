/*
 * Encodes one metric family at a time onto the end of the caller's string, as length-prefixed
 * binary or as text, and names the family when encoding fails.
 */
#include "app/metrics/protobuf_format.h"

#include <google/protobuf/text_format.h>

#include <cstdint>

#include "quillmar/mcp/protocol/format.h"

namespace quillmar::metrics {
namespace {

// Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02.
void AppendVarint(std::uint64_t value, std::string& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace

mcp::Result<void> AppendDelimited(const Family& family, std::string& out) {
  AppendVarint(family.ByteSizeLong(), out);
  if (!family.AppendToString(&out)) {
    return mcp::Errorf("failed to encode metric family %s", family.name());
  }
  return {};
}

mcp::Result<void> AppendProtoText(const Family& family, bool compact, std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(compact);
  std::string text;
  if (!printer.PrintToString(family, &text)) {
    return mcp::Errorf("failed to encode metric family %s", family.name());
  }
  // Single-line printing leaves a space after the last field.
  if (compact && text.ends_with(' ')) text.pop_back();
  out.append(text).push_back('\n');
  return {};
}

}  // namespace quillmar::metrics
