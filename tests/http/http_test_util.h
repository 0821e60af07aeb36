// Requests and matchers shared by the HTTP suites.
#ifndef QUILLMAR_TESTS_HTTP_HTTP_TEST_UTIL_H_
#define QUILLMAR_TESTS_HTTP_HTTP_TEST_UTIL_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace quillmar::testing {

inline constexpr std::string_view kAnalyzeCall =
    R"({"jsonrpc":"2.0","id":"7","method":"tools/call","params":{"name":"quillmar/analyze","arguments":{"filePath":"main.go"}}})";

// A request with the given head lines (each ending in CRLF) and body; a
// Content-Length is added when there is a body.
inline std::string Request(std::string_view method, std::string_view target,
                           std::string_view head_lines = "", std::string_view body = "") {
  std::string request =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  request += head_lines;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  return request;
}

// The headers of `response` other than "Date", by name as spelled.
inline std::multimap<std::string, std::string> HeadersWithoutDate(const HttpResponse& response) {
  std::multimap<std::string, std::string> headers;
  for (const auto& [name, value] : response.headers) {
    if (name != "Date") headers.emplace(name, value);
  }
  return headers;
}

// Starts one core server per test with the fixture's environment.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ServerProcess::StartOnFreePort(ServerEnvironment());
    ASSERT_NE(server_, nullptr) << "the core server did not start";
  }

  virtual Environment ServerEnvironment() const { return {}; }

  HttpResponse Send(std::string_view request, bool head_request = false) const {
    return Roundtrip(server_->port(), request, head_request);
  }

  std::unique_ptr<ServerProcess> server_;
};

}  // namespace quillmar::testing

#endif  // QUILLMAR_TESTS_HTTP_HTTP_TEST_UTIL_H_
