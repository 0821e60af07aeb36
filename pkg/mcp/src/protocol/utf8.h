// UTF-8 helpers shared by the JSON reader and writer.
#ifndef MCP_PROTOCOL_UTF8_H_
#define MCP_PROTOCOL_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace mcp {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The length (1 to 4) of the valid UTF-8 encoding of one Unicode scalar value
// at the start of `text`, or 0 when `text` does not start with one.
std::size_t ValidUtf8SequenceLength(std::string_view text);

// Whether all of `text` is valid UTF-8.
bool IsValidUtf8(std::string_view text);

// Decodes the code point at the start of `text` into `code`; an invalid byte
// gives U+FFFD with length 1. Returns the number of bytes used.
std::size_t DecodeUtf8(std::string_view text, char32_t& code);

void AppendUtf8(char32_t code, std::string& out);

// The Unicode simple case folding of `code` (itself when it has none).
char32_t SimpleFold(char32_t code);

}  // namespace mcp

#endif  // MCP_PROTOCOL_UTF8_H_
