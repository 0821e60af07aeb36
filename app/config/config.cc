#include "app/config/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/text.h"
#include "quillmar/mcp/server/log.h"
#include "quillmar/mcp/transport/event_loop.h"
#include "quillmar/mcp/transport/transport_options.h"

namespace quillmar {
namespace {

constexpr std::string_view kEnvironmentPrefix = "MCP";

std::string EnvironmentName(std::string_view key) {
  std::string name(kEnvironmentPrefix);
  name.push_back('_');
  for (char c : key) name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return name;
}

std::string ReadKey(std::string_view key, std::string_view fallback) {
  const char* value = std::getenv(EnvironmentName(key).c_str());
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

// `text` as a whole number written in decimal digits alone, or, after one log
// line naming the variable of `key`, `fallback`.
std::size_t WholeNumber(std::string_view key, const std::string& text, std::string_view expected,
                        std::size_t fallback, bool zero_allowed = true) {
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      (number == 0 && !zero_allowed)) {
    mcp::Logf("Ignoring %s \"%s\": not a %s; using %d", EnvironmentName(key), text, expected,
              fallback);
    return fallback;
  }
  return number;
}

std::chrono::seconds Seconds(std::string_view key, const std::string& text,
                             std::chrono::seconds fallback) {
  // Past this a deadline means nothing but overflows the clock's arithmetic.
  constexpr std::size_t kLongest = std::size_t{10} * 365 * 24 * 3600;
  const std::size_t seconds =
      WholeNumber(key, text, "whole number of seconds", static_cast<std::size_t>(fallback.count()));
  return std::chrono::seconds(std::min(seconds, kLongest));
}

constexpr std::string_view kTextFormat = "text";
constexpr std::string_view kJsonFormat = "json";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

constexpr std::size_t kDefaultMetricsMaxConnections = 64;

// Descriptors the process opens for itself after start: two listeners and
// their spares, the event loop's, the signal pipe and the files a scrape
// reads, with room to spare; and the connections let in past the protocol
// port's cap for the health check.
constexpr std::size_t kOwnDescriptorReserve = 32 + mcp::transport::kHealthReserve;

// Adds "MCP_KEY from 10 to 5" to the list in `text`.
void AddLowering(std::string& text, std::string_view key, std::size_t from, std::size_t to) {
  if (from == to) return;
  if (!text.empty()) text += " and ";
  text += mcp::Format("%s from %d to %d", EnvironmentName(key), from, to);
}

constexpr std::string_view kCoreDialect = "core";
constexpr std::string_view kStandardDialect = "standard";

}  // namespace

Config loadConfig() {
  Config config;
  config.Port = ReadKey("port", "3001");
  config.MetricsPort = ReadKey("metrics_port", "9090");
  config.AuthSecret = ReadKey("auth_secret", "");
  config.LogLevel = ReadKey("log_level", "info");
  config.LogFormat = ReadKey("log_format", kTextFormat);
  config.MaxMessageBytes =
      ReadKey("max_message_bytes", std::to_string(mcp::kDefaultMaxMessageBytes));
  const mcp::transport::ConnectionLimits limits;
  config.HeaderTimeout = ReadKey("header_timeout", std::to_string(limits.header_timeout.count()));
  config.BodyTimeout = ReadKey("body_timeout", std::to_string(limits.body_timeout.count()));
  config.IdleTimeout = ReadKey("idle_timeout", std::to_string(limits.idle_timeout.count()));
  config.MaxConnections = ReadKey("max_connections", std::to_string(limits.max_connections));
  config.MetricsMaxConnections =
      ReadKey("metrics_max_connections", std::to_string(kDefaultMetricsMaxConnections));
  config.MaxConnectionsPerAddress =
      ReadKey("max_connections_per_address", std::to_string(limits.max_connections_per_address));
  config.WsPingInterval =
      ReadKey("ws_ping_interval", std::to_string(limits.ws_ping_interval.count()));
  config.WsPongTimeout = ReadKey("ws_pong_timeout", std::to_string(limits.ws_pong_timeout.count()));
  config.MaxBufferedBytes =
      ReadKey("max_buffered_bytes", std::to_string(mcp::kDefaultMaxBufferedBytes));
  config.MaxBatchMessages =
      ReadKey("max_batch_messages", std::to_string(mcp::kDefaultMaxBatchMessages));
  config.ShutdownDelay = ReadKey("shutdown_delay", "0");
  config.ShutdownGrace = ReadKey("shutdown_grace", "0");
  config.EventLoops = ReadKey("event_loops", "0");

  config.Dialect = ReadKey("dialect", kCoreDialect);
  config.AllowedHosts = ReadKey("allowed_hosts", "");
  return config;
}

std::size_t maxMessageBytes(const Config& config) {
  return WholeNumber("max_message_bytes", config.MaxMessageBytes, "positive whole number of bytes",
                     mcp::kDefaultMaxMessageBytes, /*zero_allowed=*/false);
}

mcp::TransportOptions transportOptions(const Config& config) {
  mcp::TransportOptions options;
  options.auth_secret = config.AuthSecret;
  options.max_message_bytes = maxMessageBytes(config);
  mcp::transport::ConnectionLimits& limits = options.limits;
  limits.header_timeout = Seconds("header_timeout", config.HeaderTimeout, limits.header_timeout);
  limits.body_timeout = Seconds("body_timeout", config.BodyTimeout, limits.body_timeout);
  limits.idle_timeout = Seconds("idle_timeout", config.IdleTimeout, limits.idle_timeout);
  limits.max_connections = WholeNumber("max_connections", config.MaxConnections,
                                       "whole number of connections", limits.max_connections);
  limits.max_connections_per_address =
      WholeNumber("max_connections_per_address", config.MaxConnectionsPerAddress,
                  "whole number of connections", limits.max_connections_per_address);
  limits.ws_ping_interval =
      Seconds("ws_ping_interval", config.WsPingInterval, limits.ws_ping_interval);
  limits.ws_pong_timeout = Seconds("ws_pong_timeout", config.WsPongTimeout, limits.ws_pong_timeout);
  options.max_buffered_bytes = WholeNumber("max_buffered_bytes", config.MaxBufferedBytes,
                                           "whole number of bytes", options.max_buffered_bytes);
  options.allowed_hosts = allowedHosts(config);
  options.access_log = accessLog(config);
  return options;
}

std::size_t maxBatchMessages(const Config& config) {
  return WholeNumber("max_batch_messages", config.MaxBatchMessages, "whole number of messages",
                     mcp::kDefaultMaxBatchMessages);
}

std::size_t metricsMaxConnections(const Config& config) {
  return WholeNumber("metrics_max_connections", config.MetricsMaxConnections,
                     "whole number of connections", kDefaultMetricsMaxConnections);
}

// Where both caps do not fit, the metrics port keeps at most a quarter of
// the room: it serves a few scrapers, the protocol port every client.
ConnectionCaps fitToOpenFileLimit(ConnectionCaps caps, std::size_t open_file_limit,
                                  std::size_t open_descriptors) {
  const std::size_t taken = open_descriptors + kOwnDescriptorReserve;
  const std::size_t room = open_file_limit > taken + 2 ? open_file_limit - taken : 2;
  if (caps.protocol <= room && caps.metrics <= room - caps.protocol) return caps;
  ConnectionCaps fitted = caps;
  if (caps.metrics > 0) fitted.metrics = std::min(caps.metrics, std::max<std::size_t>(1, room / 4));
  if (caps.protocol > 0) fitted.protocol = std::min(caps.protocol, room - fitted.metrics);
  std::string lowered;
  AddLowering(lowered, "max_connections", caps.protocol, fitted.protocol);
  AddLowering(lowered, "metrics_max_connections", caps.metrics, fitted.metrics);
  mcp::Logf(
      "Lowering %s: the open-file limit (%d) holds no more beside the process's own %d "
      "descriptors; raise its hard limit (LimitNOFILE=, ulimit -Hn)",
      lowered, open_file_limit, taken);
  return fitted;
}

std::chrono::seconds shutdownDelay(const Config& config) {
  return Seconds("shutdown_delay", config.ShutdownDelay, std::chrono::seconds(0));
}

std::chrono::seconds shutdownGrace(const Config& config) {
  return Seconds("shutdown_grace", config.ShutdownGrace, std::chrono::seconds(0));
}

int eventLoops(const Config& config) {
  const std::size_t loops =
      WholeNumber("event_loops", config.EventLoops, "whole number of loops", 0);
  if (loops == 0) return mcp::transport::UsableCores();
  return static_cast<int>(std::min(loops, kMostEventLoops));
}

bool accessLog(const Config& config) { return EqualsIgnoringCase(config.LogLevel, "debug"); }

mcp::LogFormat logFormat(const Config& config) {
  if (EqualsIgnoringCase(config.LogFormat, kJsonFormat)) return mcp::LogFormat::kJson;
  if (!EqualsIgnoringCase(config.LogFormat, kTextFormat)) {
    mcp::Logf("Ignoring MCP_LOG_FORMAT \"%s\": not \"%s\" or \"%s\"; using %s", config.LogFormat,
              kTextFormat, kJsonFormat, kTextFormat);
  }
  return mcp::LogFormat::kText;
}

mcp::Dialect dialect(const Config& config) {
  if (config.Dialect == kStandardDialect) return mcp::Dialect::kStandard;
  if (config.Dialect != kCoreDialect) {
    mcp::Logf("Ignoring MCP_DIALECT \"%s\": not \"%s\" or \"%s\"; using %s", config.Dialect,
              kCoreDialect, kStandardDialect, kCoreDialect);
  }
  return mcp::Dialect::kCore;
}

std::vector<std::string> allowedHosts(const Config& config) {
  std::vector<std::string> hosts;
  mcp::ForEachPiece(config.AllowedHosts, ',', [&](std::string_view piece) {
    const std::string_view host = mcp::Trim(piece);
    if (!host.empty()) hosts.emplace_back(host);
  });
  return hosts;
}

bool isSet(std::string_view key) { return !ReadKey(key, "").empty(); }

}  // namespace quillmar
