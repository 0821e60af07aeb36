// Helpers shared by the application tests: one-call messaging through
// handleMessage, and a scoped TZ.
#ifndef QUILLMAR_TESTS_APP_APP_TEST_UTIL_H_
#define QUILLMAR_TESTS_APP_APP_TEST_UTIL_H_

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/mcp/server/server.h"

namespace quillmar::testing {

// Sends one request with id "1"; `params` is raw JSON, or empty for none.
inline std::string Send(mcp::Server& server, std::string_view method, std::string_view params) {
  std::string message = R"({"jsonrpc":"2.0","id":"1","method":")" + std::string(method) + '"';
  if (!params.empty()) message += R"(,"params":)" + std::string(params);
  message += '}';
  return server.handleMessage(mcp::RequestContext{}, message);
}

// Sets the process's local zone for one scope and restores the previous TZ,
// including its absence, afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* previous = std::getenv("TZ"); previous != nullptr) previous_ = previous;
    Apply(zone);
  }
  ~ScopedTimeZone() { Apply(previous_ ? previous_->c_str() : nullptr); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  static void Apply(const char* zone) {
    if (zone == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", zone, /*overwrite=*/1);
    }
    tzset();
  }

  std::optional<std::string> previous_;
};

}  // namespace quillmar::testing

#endif  // QUILLMAR_TESTS_APP_APP_TEST_UTIL_H_
