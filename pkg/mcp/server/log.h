// The process-wide line logger. Each line goes to standard error in one write,
// headed by the local date and time ("2026/12/15 16:15:17 ") and ending in
// exactly one newline; lines from different threads never mix.
#ifndef MCP_SERVER_LOG_H_
#define MCP_SERVER_LOG_H_

#include <string>
#include <string_view>

#include "pkg/mcp/protocol/format.h"

namespace mcp {

void LogLine(std::string_view message);

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(Format(format, args...));
}

// The header of a line logged now: local "YYYY/MM/DD HH:MM:SS ".
std::string LogHeader();

}  // namespace mcp

#endif  // MCP_SERVER_LOG_H_
