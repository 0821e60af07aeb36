// The scanning of long runs of bytes, many at a time, for the JSON reader and
// the UTF-8 check: plain string text up to the next quote, backslash, control
// or non-ASCII byte, whitespace up to the next token, and ASCII up to the next
// byte of a longer sequence. Eight bytes at a time in a word on any
// machine, sixteen with SSE2 (every x86-64) or the compiler's vectors
// elsewhere, thirty-two with AVX2 where the CPU has it; the widest the CPU
// runs is chosen when the program starts.
#ifndef MCP_PROTOCOL_JSON_SCAN_H_
#define MCP_PROTOCOL_JSON_SCAN_H_

#include <cstddef>
#include <span>

namespace mcp::json_scan {

enum class Width { kWord8, kBlock16, kBlock32 };

// The widths this CPU runs, narrowest first.
std::span<const Width> SupportedWidths();
// Scans with `width` from now on, which must be supported. The reader never
// changes it; tests check each width against the others with it.
void UseWidth(Width width);

struct Scanners {
  std::size_t (*plain_string_run)(const char* p, const char* end);
  std::size_t (*whitespace_run)(const char* p, const char* end);
  std::size_t (*ascii_run)(const char* p, const char* end);
};
extern Scanners active;

// The number of plain string bytes from `p` on, up to `end`.
inline std::size_t PlainStringRun(const char* p, const char* end) {
  return active.plain_string_run(p, end);
}

// The number of JSON whitespace bytes (space, tab, CR, LF) from `p` on, up to
// `end`.
inline std::size_t WhitespaceRun(const char* p, const char* end) {
  return active.whitespace_run(p, end);
}

// The number of ASCII bytes (below 0x80) from `p` on, up to `end`.
inline std::size_t AsciiRun(const char* p, const char* end) { return active.ascii_run(p, end); }

}  // namespace mcp::json_scan

#endif  // MCP_PROTOCOL_JSON_SCAN_H_
