#include "app/config/config.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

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

}  // namespace

Config loadConfig() {
  Config config;
  config.Port = ReadKey("port", "3001");
  config.MetricsPort = ReadKey("metrics_port", "9090");
  config.AuthSecret = ReadKey("auth_secret", "");
  config.LogLevel = ReadKey("log_level", "info");
  return config;
}

}  // namespace quillmar
