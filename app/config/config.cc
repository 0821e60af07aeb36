/*
 * Turns environment variables into typed values in two stages. loadConfig copies each variable, or
 * its row's default, into a string field of Config; the accessors then parse those strings on
 * every call, numbers and choices by the rule in the field's row of the settings table. A number
 * or choice its rule refuses costs a log line and yields the default, so callers get a usable
 * value without handling errors. fitToOpenFileLimit works later, on caps already read, and lowers
 * them to the descriptors available.
 */
#include "app/config/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>

#include "app/config/settings.h"
#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/text.h"
#include "quillmar/mcp/server/log.h"
#include "quillmar/mcp/transport/event_loop.h"
#include "quillmar/mcp/transport/transport_options.h"

namespace quillmar {
namespace {

std::string ReadVariable(const Setting& setting, std::string_view fallback) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* value = std::getenv(std::string(setting.name).c_str());
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

// from_chars on an unsigned type takes no sign or leading space and reports overflow as an error;
// the end check refuses trailing text. "30" gives 30, while "", "-1", "+5" and "30s" give nothing.
std::optional<std::size_t> WholeNumber(std::string_view text) {
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The value of `field` read by its row's number rule, or, after one log line
// naming its variable, the row's default.
std::size_t NumberOf(const Config& config, std::string Config::*field) {
  const Setting& setting = SettingOf(field);
  // The field's row must hold a NumberRule: std::get throws on any other kind.
  const NumberRule& rule = std::get<NumberRule>(setting.rule);
  const std::string& text = config.*field;
  const std::optional<std::size_t> number = WholeNumber(text);
  if (!number || (*number == 0 && rule.positive)) {
    // Every number's default is a whole number its rule takes.
    const std::size_t fallback = WholeNumber(setting.default_value).value_or(0);
    mcp::Logf("Ignoring %s \"%s\": not a %swhole number of %s; using %d", setting.name, text,
              rule.positive ? "positive " : "", rule.unit, fallback);
    return fallback;
  }
  // Lowering to the bound logs nothing: 1000 event loops become 256. A number too large for size_t
  // was refused above and gave the default instead.
  return std::min(*number, rule.most);
}

std::chrono::seconds SecondsOf(const Config& config, std::string Config::*field) {
  return std::chrono::seconds(NumberOf(config, field));
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a mere prefix does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative values, which a plain char may hold, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The word of its row's choice rule that the value of `field` names, or,
// after one log line naming its variable, the row's default.
std::string_view ChoiceOf(const Config& config, std::string Config::*field) {
  const Setting& setting = SettingOf(field);
  const ChoiceRule& rule = std::get<ChoiceRule>(setting.rule);
  const std::string& text = config.*field;
  for (std::string_view word : rule.words) {
    // The table's spelling is returned, not the user's, so callers may compare with ==: "JSON" for
    // the log format comes back as "json".
    if (rule.any_case ? EqualsIgnoringCase(text, word) : text == word) return word;
  }
  mcp::Logf("Ignoring %s \"%s\": not \"%s\" or \"%s\"; using %s", setting.name, text, rule.words[0],
            rule.words[1], setting.default_value);
  return setting.default_value;
}

// Descriptors the process opens for itself after start: two listeners and
// their spares, the event loop's, the signal pipe and the files a scrape
// reads, with room to spare; and the connections let in past the protocol
// port's cap for the health check.
constexpr std::size_t kOwnDescriptorReserve = 32 + mcp::transport::kHealthReserve;

// Adds "MCP_KEY from 10 to 5" to the list in `text`.
void AddLowering(std::string& text, std::string Config::*field, std::size_t from, std::size_t to) {
  // An unchanged cap is left out, so the log line names just what was lowered.
  if (from == to) return;
  if (!text.empty()) text += " and ";
  text += mcp::Format("%s from %d to %d", SettingOf(field).name, from, to);
}

}  // namespace

Config loadConfig() {
  Config config;
  for (const Setting& setting : Settings()) {
    config.*setting.field = ReadVariable(setting, setting.default_value);
  }
  return config;
}

std::size_t maxMessageBytes(const Config& config) {
  return NumberOf(config, &Config::MaxMessageBytes);
}

mcp::TransportOptions transportOptions(const Config& config) {
  mcp::TransportOptions options;
  options.auth_secret = config.AuthSecret;
  // Each call parses its fields anew, so reading the same bad value through another call logs it
  // again.
  options.max_message_bytes = maxMessageBytes(config);
  mcp::transport::ConnectionLimits& limits = options.limits;
  limits.header_timeout = SecondsOf(config, &Config::HeaderTimeout);
  limits.body_timeout = SecondsOf(config, &Config::BodyTimeout);
  limits.idle_timeout = SecondsOf(config, &Config::IdleTimeout);
  limits.max_connections = NumberOf(config, &Config::MaxConnections);
  limits.max_connections_per_address = NumberOf(config, &Config::MaxConnectionsPerAddress);
  limits.ws_ping_interval = SecondsOf(config, &Config::WsPingInterval);
  limits.ws_pong_timeout = SecondsOf(config, &Config::WsPongTimeout);
  options.max_buffered_bytes = NumberOf(config, &Config::MaxBufferedBytes);
  options.allowed_hosts = allowedHosts(config);
  options.access_log = accessLog(config);
  options.http_sessions = ChoiceOf(config, &Config::HttpSessions) == "on";
  options.max_sessions = NumberOf(config, &Config::MaxSessions);
  options.session_idle_timeout = SecondsOf(config, &Config::SessionIdleTimeout);
  options.session_id_prefix = config.SessionIdPrefix;
  return options;
}

std::size_t maxBatchMessages(const Config& config) {
  return NumberOf(config, &Config::MaxBatchMessages);
}

std::size_t metricsMaxConnections(const Config& config) {
  return NumberOf(config, &Config::MetricsMaxConnections);
}

// Where both caps do not fit, the metrics port keeps at most a quarter of
// the room: it serves a few scrapers, the protocol port every client.
ConnectionCaps fitToOpenFileLimit(ConnectionCaps caps, std::size_t open_file_limit,
                                  std::size_t open_descriptors) {
  const std::size_t taken = open_descriptors + kOwnDescriptorReserve;
  // Comparing before subtracting keeps the unsigned difference from wrapping. The floor of 2
  // leaves one connection for each port even when the limit is already used up.
  const std::size_t room = open_file_limit > taken + 2 ? open_file_limit - taken : 2;
  // Testing the protocol cap first keeps the subtraction from wrapping, and the two caps are never
  // added, which could overflow. A cap of 0 means none and claims no room.
  if (caps.protocol <= room && caps.metrics <= room - caps.protocol) return caps;
  ConnectionCaps fitted = caps;
  // The floor of 1 matters when room is 2 or 3: a quarter is then 0, which would mean no cap.
  if (caps.metrics > 0) fitted.metrics = std::min(caps.metrics, std::max<std::size_t>(1, room / 4));
  // With room 924 and caps 10000 and 64, metrics keeps 64 (a quarter is 231) and protocol gets
  // 860. Metrics leaves at least 1, so a capped port cannot turn into an uncapped one.
  if (caps.protocol > 0) fitted.protocol = std::min(caps.protocol, room - fitted.metrics);
  std::string lowered;
  AddLowering(lowered, &Config::MaxConnections, caps.protocol, fitted.protocol);
  AddLowering(lowered, &Config::MetricsMaxConnections, caps.metrics, fitted.metrics);
  mcp::Logf(
      "Lowering %s: the open-file limit (%d) holds no more beside the process's own %d "
      "descriptors; raise its hard limit (LimitNOFILE=, ulimit -Hn)",
      lowered, open_file_limit, taken);
  return fitted;
}

std::chrono::seconds shutdownDelay(const Config& config) {
  return SecondsOf(config, &Config::ShutdownDelay);
}

std::chrono::seconds shutdownGrace(const Config& config) {
  return SecondsOf(config, &Config::ShutdownGrace);
}

int eventLoops(const Config& config) {
  const std::size_t loops = NumberOf(config, &Config::EventLoops);
  if (loops == 0) return mcp::transport::UsableCores();
  // The row's bound of 256 makes the narrowing cast lossless.
  return static_cast<int>(loops);
}

bool accessLog(const Config& config) { return EqualsIgnoringCase(config.LogLevel, "debug"); }

mcp::LogFormat logFormat(const Config& config) {
  return ChoiceOf(config, &Config::LogFormat) == "json" ? mcp::LogFormat::kJson
                                                        : mcp::LogFormat::kText;
}

mcp::Dialect dialect(const Config& config) {
  // This row matches case exactly, so "Standard" is logged and gives the core dialect.
  return ChoiceOf(config, &Config::Dialect) == "standard" ? mcp::Dialect::kStandard
                                                          : mcp::Dialect::kCore;
}

std::vector<std::string> allowedHosts(const Config& config) {
  std::vector<std::string> hosts;
  mcp::ForEachPiece(config.AllowedHosts, ',', [&](std::string_view piece) {
    const std::string_view host = mcp::Trim(piece);
    // Trimming comes before the empty test, so a piece of blanks is dropped too. Each name is
    // copied, as the view points into the Config.
    if (!host.empty()) hosts.emplace_back(host);
  });
  return hosts;
}

// This asks the environment, not a Config, so a variable set to its own default still counts:
// MCP_PORT=3001 gives true.
bool isSet(std::string Config::*field) { return !ReadVariable(SettingOf(field), "").empty(); }

}  // namespace quillmar
