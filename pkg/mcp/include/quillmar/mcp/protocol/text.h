// Pieces of short texts such as header values, URLs and lines of /proc
// files. Every piece is a view into the text it came from.
#ifndef QUILLMAR_MCP_PROTOCOL_TEXT_H_
#define QUILLMAR_MCP_PROTOCOL_TEXT_H_

#include <string_view>

namespace mcp {

inline constexpr std::string_view kSpacesAndTabs = " \t";
// Every ASCII white-space byte.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";

// `text` without the bytes of `blanks` around it.
std::string_view Trim(std::string_view text, std::string_view blanks = kSpacesAndTabs);

// Calls `visit` with each piece of `text` between separators, empty pieces
// included, untrimmed.
template <class Visit>
void ForEachPiece(std::string_view text, char separator, Visit visit) {
  while (true) {
    const auto end = text.find(separator);
    visit(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The value of a hexadecimal digit of either case, or -1 for any other byte.
int HexDigitValue(char c);

}  // namespace mcp

#endif  // QUILLMAR_MCP_PROTOCOL_TEXT_H_
