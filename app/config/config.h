// The program's configuration: environment variables over built-in defaults.
#ifndef QUILLMAR_CONFIG_CONFIG_H_
#define QUILLMAR_CONFIG_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/mcp/server/log.h"
#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/transport_options.h"

namespace quillmar {

struct Config {
  std::string Port;                      // MCP_PORT, default "3001"
  std::string MetricsPort;               // MCP_METRICS_PORT, default "9090"
  std::string AuthSecret;                // MCP_AUTH_SECRET, no default
  std::string LogLevel;                  // MCP_LOG_LEVEL, default "info"
  std::string LogFormat;                 // MCP_LOG_FORMAT, default "text"
  std::string MaxMessageBytes;           // MCP_MAX_MESSAGE_BYTES, default "16777216"
  std::string HeaderTimeout;             // MCP_HEADER_TIMEOUT, seconds, default "30"
  std::string BodyTimeout;               // MCP_BODY_TIMEOUT, seconds, default "60"
  std::string IdleTimeout;               // MCP_IDLE_TIMEOUT, seconds, default "120"
  std::string MaxConnections;            // MCP_MAX_CONNECTIONS, default "10000"
  std::string MetricsMaxConnections;     // MCP_METRICS_MAX_CONNECTIONS, default "64"
  std::string MaxConnectionsPerAddress;  // MCP_MAX_CONNECTIONS_PER_ADDRESS, default "0"
  std::string WsPingInterval;            // MCP_WS_PING_INTERVAL, seconds, default "60"
  std::string WsPongTimeout;             // MCP_WS_PONG_TIMEOUT, seconds, default "30"
  std::string MaxBufferedBytes;          // MCP_MAX_BUFFERED_BYTES, default "268435456"
  std::string MaxBatchMessages;          // MCP_MAX_BATCH_MESSAGES, default "1000"
  std::string ShutdownDelay;             // MCP_SHUTDOWN_DELAY, seconds, default "0"
  std::string ShutdownGrace;             // MCP_SHUTDOWN_GRACE, seconds, default "0"
  std::string EventLoops;                // MCP_EVENT_LOOPS, default "0": one per usable core
  std::string Dialect;                   // MCP_DIALECT, default "core"
  std::string AllowedHosts;              // MCP_ALLOWED_HOSTS, no default
};

// Reads each key from the variable "MCP_" + the key in upper case (exact name).
// A variable set to the empty string counts as unset. Values are taken as they
// are: nothing is trimmed or checked here.
Config loadConfig();

// The bound on one incoming message: `MaxMessageBytes` when it is a positive
// whole number of bytes written in decimal digits alone; otherwise one log
// line says so and the default bound applies.
std::size_t maxMessageBytes(const Config& config);

// Everything the protocol listener takes from the configuration. Each
// deadline, count and byte bound must be a whole number written in decimal
// digits alone (0 turns it off); otherwise one log line says so and its
// default applies.
mcp::TransportOptions transportOptions(const Config& config);

// The messages one standard-dialect batch may hold, read like the counts
// above (0: no bound).
std::size_t maxBatchMessages(const Config& config);

// The most connections each port may hold open at once; 0: no cap.
struct ConnectionCaps {
  std::size_t protocol = 0;
  std::size_t metrics = 0;
};

// The metrics port's cap, read like the counts above. Scrapes are few, so
// the default is small: the metrics port cannot take the descriptors that
// the protocol port needs.
std::size_t metricsMaxConnections(const Config& config);

// `caps` lowered where `open_file_limit` descriptors cannot hold them
// besides the `open_descriptors` the process holds already and a reserve
// for those it opens itself (listeners, event loop, scrapes); one log line
// says so. A port with no cap keeps none: out of descriptors, its listener
// refuses what it cannot hold.
ConnectionCaps fitToOpenFileLimit(ConnectionCaps caps, std::size_t open_file_limit,
                                  std::size_t open_descriptors);

// How long, after the signal, the server goes on accepting with every reply
// closing its connection before the grace begins; 0 (the default): not at
// all. Read like the deadlines above.
std::chrono::seconds shutdownDelay(const Config& config);

// How long an orderly stop may take after the delay; 0 (the default) stops
// at once. Read like the deadlines above.
std::chrono::seconds shutdownGrace(const Config& config);

// How many event loops serve the network ports, each on a thread of its
// own: `EventLoops` read like the counts above, 0 (the default) for one per
// usable core (mcp::transport::UsableCores), and at most kMostEventLoops.
inline constexpr std::size_t kMostEventLoops = 256;
int eventLoops(const Config& config);

// Whether `LogLevel` is "debug" (in any letter case), which adds an access
// line per request. Every other value, "info" among them, leaves the log as
// it has always been; none is refused, since the level was long read without
// effect and may be set to anything.
bool accessLog(const Config& config);

// The form of the log lines named by `LogFormat`: "text" or "json", in any
// letter case. Any other value logs one line and keeps text.
mcp::LogFormat logFormat(const Config& config);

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
