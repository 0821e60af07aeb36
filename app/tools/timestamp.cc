#include "app/tools/timestamp.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace quillmar {
namespace {

// localtime_r fails only for times the broken-down year cannot hold; such a
// time is then written in UTC rather than with garbage fields.
std::tm BrokenDownLocalTime(std::time_t seconds) {
  std::tm broken_down{};
  if (localtime_r(&seconds, &broken_down) == nullptr) gmtime_r(&seconds, &broken_down);
  return broken_down;
}

// RFC 3339 offsets have minute precision; the seconds of historical local
// mean time offsets are dropped.
void AppendOffset(long offset_seconds, std::string& out) {
  if (offset_seconds == 0) {
    out += 'Z';
    return;
  }
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long magnitude = std::labs(offset_seconds);
  char text[24];
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, magnitude / 3600, magnitude / 60 % 60);
  out += text;
}

}  // namespace

std::string LocalTimestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  const std::tm local = BrokenDownLocalTime(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string timestamp = text;
  AppendOffset(local.tm_gmtoff, timestamp);
  return timestamp;
}

}  // namespace quillmar
