/*
 * Holds the one table of settings and checks it at compile time. Settings, SettingOf and
 * SettingsUsage all read that table, and its order is the order of the usage text. The static
 * assertions hold each default to its rule, each field of Config to a row, and a number of
 * defaults to the transport library's own, so a mismatch stops the build rather than showing at
 * run time. The table is constant and shared; only the usage text is built anew on each call.
 */
#include "app/config/settings.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/connection_limits.h"
#include "quillmar/mcp/transport/transport_options.h"

namespace quillmar {
namespace {

// Past this a deadline means nothing but overflows the clock's arithmetic.
constexpr std::size_t kLongestDeadline = std::size_t{10} * 365 * 24 * 3600;

// These shared rules leave `positive` false, so 0 passes and can mean "off". A deadline above ten
// years of 365 days, 315360000 seconds, is lowered to that.
constexpr NumberRule kSeconds{.unit = "seconds", .most = kLongestDeadline};
constexpr NumberRule kConnections{.unit = "connections"};
constexpr NumberRule kBytes{.unit = "bytes"};
constexpr NumberRule kMessages{.unit = "messages"};

// A new setting needs both a field in Config and a row here; the checks below fail when one is
// missing. A row without a rule gets TextRule, the variant's first alternative, and one without a
// default gets an empty string. Designators must keep the order in which Setting declares its
// members.
constexpr Setting kSettings[] = {
    {.name = "MCP_PORT",
     .field = &Config::Port,
     .default_value = "3001",
     .help = "port of the MCP listener"},
    {.name = "MCP_METRICS_PORT",
     .field = &Config::MetricsPort,
     .default_value = "9090",
     .help = "port of the metrics listener"},
    {.name = "MCP_AUTH_SECRET",
     .field = &Config::AuthSecret,
     .help = "bearer secret that /mcp and WebSocket require"},
    {.name = "MCP_LOG_LEVEL",
     .field = &Config::LogLevel,
     .default_value = "info",
     .help = "debug adds one access line per HTTP request and WebSocket message; any other "
             "value: info"},
    {.name = "MCP_LOG_FORMAT",
     .field = &Config::LogFormat,
     .default_value = "text",
     .rule = ChoiceRule{.words = {"text", "json"}, .any_case = true},
     .help = "text, or json for one JSON object per line"},
    {.name = "MCP_MAX_MESSAGE_BYTES",
     .field = &Config::MaxMessageBytes,
     .default_value = "16777216",
     .rule = NumberRule{.unit = "bytes", .positive = true},
     .help = "largest message a client may send"},
    {.name = "MCP_HEADER_TIMEOUT",
     .field = &Config::HeaderTimeout,
     .default_value = "30",
     .rule = kSeconds,
     .help = "seconds for a whole request head; 0: none"},
    {.name = "MCP_BODY_TIMEOUT",
     .field = &Config::BodyTimeout,
     .default_value = "60",
     .rule = kSeconds,
     .help = "seconds for a whole request body or reply; 0: none"},
    {.name = "MCP_IDLE_TIMEOUT",
     .field = &Config::IdleTimeout,
     .default_value = "120",
     .rule = kSeconds,
     .help = "seconds a keep-alive connection may idle; 0: none"},
    {.name = "MCP_MAX_CONNECTIONS",
     .field = &Config::MaxConnections,
     .default_value = "10000",
     .rule = kConnections,
     .help = "open connections on the MCP port; 0: no cap; lowered when the open-file limit "
             "cannot hold it"},
    {.name = "MCP_METRICS_MAX_CONNECTIONS",
     .field = &Config::MetricsMaxConnections,
     .default_value = "64",
     .rule = kConnections,
     .help = "open connections on the metrics port; 0: no cap; lowered as the one above"},
    {.name = "MCP_MAX_CONNECTIONS_PER_ADDRESS",
     .field = &Config::MaxConnectionsPerAddress,
     .default_value = "0",
     .rule = kConnections,
     .help = "open connections from one address; 0: no limit"},
    {.name = "MCP_WS_PING_INTERVAL",
     .field = &Config::WsPingInterval,
     .default_value = "60",
     .rule = kSeconds,
     .help = "seconds without a frame before a WebSocket is pinged; 0: no pings"},
    {.name = "MCP_WS_PONG_TIMEOUT",
     .field = &Config::WsPongTimeout,
     .default_value = "30",
     .rule = kSeconds,
     .help = "seconds a pinged WebSocket has to send a frame"},
    {.name = "MCP_MAX_BUFFERED_BYTES",
     .field = &Config::MaxBufferedBytes,
     .default_value = "268435456",
     .rule = kBytes,
     .help = "bytes unfinished requests and unsent replies may hold together; 0: no bound"},
    {.name = "MCP_MAX_BATCH_MESSAGES",
     .field = &Config::MaxBatchMessages,
     .default_value = "1000",
     .rule = kMessages,
     .help = "standard dialect: messages one batch may hold; 0: no bound"},
    {.name = "MCP_SHUTDOWN_DELAY",
     .field = &Config::ShutdownDelay,
     .default_value = "0",
     .rule = kSeconds,
     .help = "seconds after SIGINT or SIGTERM of still accepting, each reply closing its "
             "connection and /health saying draining, before the grace begins"},
    {.name = "MCP_SHUTDOWN_GRACE",
     .field = &Config::ShutdownGrace,
     .default_value = "0",
     .rule = kSeconds,
     .help = "seconds of orderly stop on SIGINT or SIGTERM, after the delay; 0 stops at once"},
    {.name = "MCP_EVENT_LOOPS",
     .field = &Config::EventLoops,
     .default_value = "0",
     .rule = NumberRule{.unit = "loops", .most = 256},
     .help = "event loops serving both ports, a thread each; 0: one per usable core, within "
             "the CPU quota"},
    {.name = "MCP_DIALECT",
     .field = &Config::Dialect,
     .default_value = "core",
     .rule = ChoiceRule{.words = {"core", "standard"}},
     .help = "core (this server's own JSON-RPC) or standard (MCP 2024-11-05 to 2025-11-25)"},
    {.name = "MCP_ALLOWED_HOSTS",
     .field = &Config::AllowedHosts,
     .help = "standard dialect: host names besides localhost that Host and Origin may name, "
             "comma-separated; * for any"},
    {.name = "MCP_HTTP_SESSIONS",
     .field = &Config::HttpSessions,
     .default_value = "on",
     .rule = ChoiceRule{.words = {"on", "off"}},
     .help = "standard dialect: on issues an Mcp-Session-Id to a client that initializes over "
             "HTTP; off answers every POST on its own, for replicas without affinity"},
    {.name = "MCP_MAX_SESSIONS",
     .field = &Config::MaxSessions,
     .default_value = "10000",
     .rule = NumberRule{.unit = "sessions", .positive = true},
     .help = "standard dialect: HTTP sessions that may live at once"},
    {.name = "MCP_SESSION_IDLE_TIMEOUT",
     .field = &Config::SessionIdleTimeout,
     .default_value = "600",
     .rule = NumberRule{.unit = "seconds", .positive = true, .most = kLongestDeadline},
     .help = "standard dialect: seconds an HTTP session without an open stream may go unused "
             "before it expires"},
    {.name = "MCP_SESSION_ID_PREFIX",
     .field = &Config::SessionIdPrefix,
     .help = "standard dialect: text that begins every HTTP session id this instance issues, "
             "for a proxy's session affinity"},
};

constexpr bool IsDecimal(std::string_view text) {
  // all_of is true for an empty range, so the emptiness test is what refuses a number row without
  // a default.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits alone, which RowsAreSound checks with IsDecimal before calling it. "120" runs
// through 1, 12 and 120. There is no overflow check, so a default must fit in size_t.
constexpr std::size_t DecimalValue(std::string_view digits) {
  std::size_t number = 0;
  for (char digit : digits) number = number * 10 + static_cast<std::size_t>(digit - '0');
  return number;
}

// Each default is a value its rule takes, so reading a setting needs no
// fallback besides it; and each name and field has one row.
constexpr bool RowsAreSound() {
  for (const Setting& row : kSettings) {
    // get_if yields null for a row of another kind, so a text row passes both rule checks and is
    // held only to the uniqueness test below.
    if (const auto* number = std::get_if<NumberRule>(&row.rule)) {
      if (!IsDecimal(row.default_value)) return false;
      const std::size_t value = DecimalValue(row.default_value);
      // MCP_EVENT_LOOPS passes with 0 because its rule is not `positive` and 0 is within 256; the
      // same default under MCP_MAX_SESSIONS would fail.
      if ((number->positive && value == 0) || value > number->most) return false;
    }
    if (const auto* choice = std::get_if<ChoiceRule>(&row.rule)) {
      // The default must match a word exactly even where the rule ignores case, because ChoiceOf
      // returns it as it stands and its callers compare it with the lower-case words.
      if (std::find(choice->words.begin(), choice->words.end(), row.default_value) ==
          choice->words.end()) {
        return false;
      }
    }
    for (const Setting& other : kSettings) {
      // Comparing addresses skips the row itself, which would otherwise count as its own
      // duplicate.
      if (&other != &row && (other.name == row.name || other.field == row.field)) return false;
    }
  }
  return true;
}
// NumberOf and ChoiceOf rely on this when they fall back to a default without checking it again.
static_assert(RowsAreSound());
// Config holds nothing but the settings' values, so this holds when each of
// its fields has a row.
static_assert(sizeof(Config) == std::size(kSettings) * sizeof(std::string));

// The defaults of the library's own options are the settings' defaults: a
// program that sets nothing serves as the library does unconfigured.
constexpr std::size_t DefaultNumber(std::string_view name) {
  // A name without a row would dereference the end of the table, which a constant expression may
  // not do, so a misspelt name below fails to compile.
  return DecimalValue(
      std::find_if(std::begin(kSettings), std::end(kSettings), [name](const Setting& s) {
        return s.name == name;
      })->default_value);
}

constexpr std::size_t Whole(std::chrono::seconds seconds) {
  // The count is signed; the cast lets it be compared with the table's unsigned numbers.
  return static_cast<std::size_t>(seconds.count());
}
// Value initialization leaves each limit at the default its declaration gives it.
constexpr mcp::transport::ConnectionLimits kLibraryLimits{};
// Each of these pairs must change together: editing the row or the library's default alone stops
// the build.
static_assert(DefaultNumber("MCP_MAX_MESSAGE_BYTES") == mcp::kDefaultMaxMessageBytes);
static_assert(DefaultNumber("MCP_MAX_BUFFERED_BYTES") == mcp::kDefaultMaxBufferedBytes);
static_assert(DefaultNumber("MCP_MAX_BATCH_MESSAGES") == mcp::kDefaultMaxBatchMessages);
static_assert(DefaultNumber("MCP_MAX_SESSIONS") == mcp::kDefaultMaxSessions);
static_assert(DefaultNumber("MCP_SESSION_IDLE_TIMEOUT") == Whole(mcp::kDefaultSessionIdleTimeout));
static_assert(DefaultNumber("MCP_HEADER_TIMEOUT") == Whole(kLibraryLimits.header_timeout));
static_assert(DefaultNumber("MCP_BODY_TIMEOUT") == Whole(kLibraryLimits.body_timeout));
static_assert(DefaultNumber("MCP_IDLE_TIMEOUT") == Whole(kLibraryLimits.idle_timeout));
static_assert(DefaultNumber("MCP_MAX_CONNECTIONS") == kLibraryLimits.max_connections);
static_assert(DefaultNumber("MCP_MAX_CONNECTIONS_PER_ADDRESS") ==
              kLibraryLimits.max_connections_per_address);
static_assert(DefaultNumber("MCP_WS_PING_INTERVAL") == Whole(kLibraryLimits.ws_ping_interval));
static_assert(DefaultNumber("MCP_WS_PONG_TIMEOUT") == Whole(kLibraryLimits.ws_pong_timeout));

constexpr std::size_t kUsageWidth = 80;
// Where the help of every setting begins, unless its name reaches past it.
constexpr std::size_t kHelpColumn = 25;

// Appends `words` to `text`, wrapped to kUsageWidth, continuation lines
// starting at kHelpColumn; `text` holds the line begun so far.
void AppendWrapped(std::string& text, std::string_view words) {
  // Without a newline rfind gives npos, and adding 1 wraps to 0, the start of the text.
  std::size_t line_start = text.rfind('\n') + 1;
  while (!words.empty()) {
    // The last word has no space after it; min then turns npos into the length of what is left.
    const std::size_t end = std::min(words.find(' '), words.size());
    const std::string_view word = words.substr(0, end);
    // The extra 1 drops the space after the word. After the last word there is none, and removing
    // more than the view holds is undefined.
    words.remove_prefix(std::min(end + 1, words.size()));
    // The 1 counts the space put before the word. A line of 75 characters takes a word of 4,
    // reaching exactly 80, but one of 5 wraps. Words are not split, so a very long one may overrun
    // its line.
    if (text.size() - line_start + 1 + word.size() > kUsageWidth) {
      text += '\n';
      line_start = text.size();
      // One space fewer than the column, since the space added before each word supplies the last.
      text.append(kHelpColumn - 1, ' ');
    }
    text += ' ';
    text += word;
  }
  text += '\n';
}

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const Setting> Settings() { return kSettings; }

const Setting& SettingOf(std::string Config::*field) {
  // The result is dereferenced unchecked: the assertions above give each field of Config a row, so
  // any pointer but a null one finds its match.
  return *std::find_if(std::begin(kSettings), std::end(kSettings),
                       [field](const Setting& s) { return s.field == field; });
}

std::string SettingsUsage() {
  std::string usage = "Settings (environment variables; an empty one counts as unset):\n";
  for (const Setting& setting : kSettings) {
    usage += "  ";
    usage += setting.name;
    const std::size_t line_start = usage.rfind('\n') + 1;
    // max keeps resize from cutting a long name. "  MCP_PORT" is padded from 10 characters to 24,
    // while MCP_MAX_CONNECTIONS_PER_ADDRESS already takes 33 with its indent and is left alone,
    // its help following after one space.
    usage.resize(std::max(usage.size(), line_start + kHelpColumn - 1), ' ');
    const std::string_view shown = setting.default_value.empty() ? "none" : setting.default_value;
    // The default is joined to the help before wrapping, so it counts towards the line width. The
    // temporary string lives until the call returns, long enough for the view taken of it.
    AppendWrapped(usage, std::string(setting.help) + " (" + std::string(shown) + ")");
  }
  return usage;
}

}  // namespace quillmar
