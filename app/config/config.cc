#include "app/config/config.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "pkg/mcp/protocol/text.h"
#include "pkg/mcp/server/log.h"
#include "pkg/mcp/transport/transport_options.h"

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

constexpr std::string_view kCoreDialect = "core";
constexpr std::string_view kStandardDialect = "standard";

}  // namespace

Config loadConfig() {
  Config config;
  config.Port = ReadKey("port", "3001");
  config.MetricsPort = ReadKey("metrics_port", "9090");
  config.AuthSecret = ReadKey("auth_secret", "");
  config.LogLevel = ReadKey("log_level", "info");
  config.MaxMessageBytes =
      ReadKey("max_message_bytes", std::to_string(mcp::kDefaultMaxMessageBytes));
  config.Dialect = ReadKey("dialect", kCoreDialect);
  config.AllowedHosts = ReadKey("allowed_hosts", "");
  return config;
}

std::size_t maxMessageBytes(const Config& config) {
  const std::string& text = config.MaxMessageBytes;
  std::size_t bytes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || bytes == 0) {
    mcp::Logf(
        "Ignoring MCP_MAX_MESSAGE_BYTES \"%s\": not a positive whole number of bytes; using %d",
        text, mcp::kDefaultMaxMessageBytes);
    return mcp::kDefaultMaxMessageBytes;
  }
  return bytes;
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
