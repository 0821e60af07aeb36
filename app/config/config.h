// The program's configuration: environment variables over built-in defaults.
#ifndef QUILLMAR_CONFIG_CONFIG_H_
#define QUILLMAR_CONFIG_CONFIG_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mcp/server/server.h"

namespace quillmar {

struct Config {
  std::string Port;             // MCP_PORT, default "3001"
  std::string MetricsPort;      // MCP_METRICS_PORT, default "9090"
  std::string AuthSecret;       // MCP_AUTH_SECRET, no default
  std::string LogLevel;         // MCP_LOG_LEVEL, default "info"
  std::string MaxMessageBytes;  // MCP_MAX_MESSAGE_BYTES, default "16777216"
  std::string Dialect;          // MCP_DIALECT, default "core"
  std::string AllowedHosts;     // MCP_ALLOWED_HOSTS, no default
};

// Reads each key from the variable "MCP_" + the key in upper case (exact name).
// A variable set to the empty string counts as unset. Values are taken as they
// are: nothing is trimmed or checked here.
Config loadConfig();

// The bound on one incoming message: `MaxMessageBytes` when it is a positive
// whole number of bytes written in decimal digits alone; otherwise one log
// line says so and the default bound applies.
std::size_t maxMessageBytes(const Config& config);

// The dialect named by `Dialect`: "core" or "standard". Any other value logs
// one line and keeps the core dialect.
mcp::Dialect dialect(const Config& config);

// The names listed in `AllowedHosts`, split at commas, trimmed, empty ones
// left out.
std::vector<std::string> allowedHosts(const Config& config);

// Whether the variable of `key` is set to something, as opposed to the key
// taking its default.
bool isSet(std::string_view key);

}  // namespace quillmar

#endif  // QUILLMAR_CONFIG_CONFIG_H_
