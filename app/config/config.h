// The program's configuration: environment variables over built-in defaults.
#ifndef QUILLMAR_CONFIG_CONFIG_H_
#define QUILLMAR_CONFIG_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "quillmar/mcp/server/log.h"
#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/transport_options.h"

namespace quillmar {

// The value of each setting as it was given, or its default; one field per
// row of Settings() (settings.h), which names its variable and default.
struct Config {
  std::string Port;
  std::string MetricsPort;
  std::string AuthSecret;
  std::string LogLevel;
  std::string LogFormat;
  std::string MaxMessageBytes;
  std::string HeaderTimeout;
  std::string BodyTimeout;
  std::string IdleTimeout;
  std::string MaxConnections;
  std::string MetricsMaxConnections;
  std::string MaxConnectionsPerAddress;
  std::string WsPingInterval;
  std::string WsPongTimeout;
  std::string MaxBufferedBytes;
  std::string MaxBatchMessages;
  std::string ShutdownDelay;
  std::string ShutdownGrace;
  std::string EventLoops;
  std::string Dialect;
  std::string AllowedHosts;
  std::string HttpSessions;
  std::string MaxSessions;
  std::string SessionIdleTimeout;
  std::string SessionIdPrefix;
};

// Reads each setting from its variable (exact name). A variable set to the
// empty string counts as unset. Values are taken as they are: nothing is
// trimmed or checked here, but where they are used.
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
// usable core (mcp::transport::UsableCores), and at most 256.
int eventLoops(const Config& config);

// Whether `LogLevel` is "debug" (in any letter case), which adds an access
// line per request. Every other value, "info" among them, logs no access
// lines; none is refused, since deployments may set the level to anything
// (the variable names a level, and no other level changes the log).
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

// Whether the variable of the setting that fills `field` is set to
// something, as opposed to the setting taking its default.
bool isSet(std::string Config::*field);

}  // namespace quillmar

#endif  // QUILLMAR_CONFIG_CONFIG_H_
