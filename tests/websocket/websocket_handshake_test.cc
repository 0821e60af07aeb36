/*
 * Checks, on requests built in memory, how an HTTP upgrade is judged and answered.
 * CheckWebSocketUpgrade returns a variant that holds either a refusal, with its status and text,
 * or an acceptance with the key for the reply. Many cases start from one valid set of headers and
 * change a single one, so that the outcome can be traced to that change. The origin comparison and
 * the reply text are also tested on their own.
 */
#include "quillmar/mcp/transport/detail/websocket_handshake.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <string>
#include <utility>
#include <vector>

namespace mcp {
namespace {

namespace http = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The key is the sample from RFC 6455, whose accept value is known; the tests below compare with
// that value.
const Headers kValidUpgrade = {
    {"Host", "localhost:3001"},
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

http::request_header<> MakeRequest(std::string method, const Headers& headers) {
  http::request_header<> request;
  // Setting the method as text keeps its case, which the lower-case get case depends on.
  request.method_string(method);
  request.target("/");
  // insert adds a line even when the name is already there, so a request can carry the same header
  // twice.
  for (const auto& [name, value] : headers) request.insert(name, value);
  return request;
}

// The valid upgrade with one header replaced (or removed, for an empty value)
// and others added.
Headers ValidUpgradeWith(const std::string& name, const std::string& value,
                         const Headers& extra = {}) {
  Headers headers;
  for (const auto& header : kValidUpgrade) {
    // The match is exact, so a name spelled in another case would leave the valid header in place
    // and add a second one. A name that is not in the valid set, such as Origin, is simply added.
    if (header.first != name) headers.push_back(header);
  }
  if (!value.empty()) headers.emplace_back(name, value);
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

constexpr char kNoUpgradeToken[] =
    "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
    "'Connection' header";
constexpr char kNoWebSocketToken[] =
    "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
    "'Upgrade' header";
constexpr char kNotGet[] =
    "websocket: the client is not using the websocket protocol: request method is not GET";
// The text spells the header name with a small s in Websocket, unlike the header itself, and the
// comparison is exact.
constexpr char kBadVersion[] =
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
constexpr char kBadOrigin[] = "websocket: request origin not allowed";
constexpr char kBadKey[] =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
    "value of 16-byte in length";

struct RefusalCase {
  std::string name;
  std::string method;
  Headers headers;
  http::status status;
  std::string description;
};

// Several cases break more than one rule to pin the order of the checks: Connection, Upgrade,
// method, version, then origin. A POST without Upgrade is told about the Upgrade header, a POST
// with version 8 about its method, and a missing version is reported ahead of a foreign origin.
// Reordering the checks changes both status and text for such requests.
TEST(CheckWebSocketUpgradeTest, RefusesByTheFirstFailingCheck) {
  // Tokens must match whole, so "upgrades" does not count as "upgrade". A key of 16 bytes is 24
  // characters of standard Base64 ending in two padding signs; other lengths and the URL-safe
  // alphabet are refused.
  const std::vector<RefusalCase> cases = {
      {"browser GET",
       "GET",
       {{"Host", "localhost:3001"}},
       http::status::bad_request,
       kNoUpgradeToken},
      {"keep-alive only", "GET", ValidUpgradeWith("Connection", "keep-alive"),
       http::status::bad_request, kNoUpgradeToken},
      {"upgrade token inside another", "GET", ValidUpgradeWith("Connection", "upgrades"),
       http::status::bad_request, kNoUpgradeToken},
      {"no Upgrade, POST", "POST", ValidUpgradeWith("Upgrade", ""), http::status::bad_request,
       kNoWebSocketToken},
      {"Upgrade h2c", "GET", ValidUpgradeWith("Upgrade", "h2c"), http::status::bad_request,
       kNoWebSocketToken},
      {"POST, bad version", "POST", ValidUpgradeWith("Sec-WebSocket-Version", "8"),
       http::status::method_not_allowed, kNotGet},
      {"lower-case get", "get", kValidUpgrade, http::status::method_not_allowed, kNotGet},
      {"version 8", "GET", ValidUpgradeWith("Sec-WebSocket-Version", "8"),
       http::status::bad_request, kBadVersion},
      {"no version, bad origin", "GET",
       ValidUpgradeWith("Sec-WebSocket-Version", "", {{"Origin", "http://evil.example"}}),
       http::status::bad_request, kBadVersion},
      {"other host", "GET", ValidUpgradeWith("Origin", "http://evil.example"),
       http::status::forbidden, kBadOrigin},
      {"other port", "GET", ValidUpgradeWith("Origin", "http://localhost:3002"),
       http::status::forbidden, kBadOrigin},
      {"null origin, bad key", "GET",
       ValidUpgradeWith("Origin", "null", {{"Sec-WebSocket-Key", "short"}}),
       http::status::forbidden, kBadOrigin},
      {"no key", "GET", ValidUpgradeWith("Sec-WebSocket-Key", ""), http::status::bad_request,
       kBadKey},
      {"key of 15 bytes", "GET", ValidUpgradeWith("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"),
       http::status::bad_request, kBadKey},
      {"key of 17 bytes", "GET", ValidUpgradeWith("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAA="),
       http::status::bad_request, kBadKey},
      {"key not base64", "GET", ValidUpgradeWith("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ*=="),
       http::status::bad_request, kBadKey},
      {"key url-safe base64", "GET",
       ValidUpgradeWith("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ_=="), http::status::bad_request,
       kBadKey},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WebSocketUpgradeDecision decision =
        CheckWebSocketUpgrade(MakeRequest(c.method, c.headers));
    const auto* refusal = std::get_if<WebSocketRefusal>(&decision);
    // get_if gives null when the request was accepted. The assertion then leaves the test before
    // the pointer is used, and the trace names the case.
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->description, c.description);
  }
}

TEST(CheckWebSocketUpgradeTest, AcceptsTokensInAnyCaseAmongOthers) {
  // Header names and tokens are matched without regard to case, tokens may stand in a
  // comma-separated list with spaces or tabs around them, and a later line of the same header
  // counts as well. The plain case has no Origin header and passes: the origin is only held
  // against a request that sends one.
  const std::vector<std::pair<std::string, Headers>> cases = {
      {"plain", kValidUpgrade},
      {"token lists and case",
       {{"Host", "localhost:3001"},
        {"connection", "keep-alive ,\tUPGRADE"},
        {"UPGRADE", "h2c, WebSocket"},
        {"sec-websocket-version", "8, 13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}},
      {"tokens in a later header line",
       ValidUpgradeWith("Connection", "keep-alive", {{"Connection", "upgrade"}})},
      {"same origin", ValidUpgradeWith("Origin", "http://LocalHost:3001")},
      {"subprotocol and compression asked for",
       ValidUpgradeWith("Sec-WebSocket-Protocol", "mcp",
                        {{"Sec-WebSocket-Extensions", "permessage-deflate"}})},
  };
  for (const auto& [name, headers] : cases) {
    SCOPED_TRACE(name);
    const WebSocketUpgradeDecision decision = CheckWebSocketUpgrade(MakeRequest("GET", headers));
    const auto* acceptance = std::get_if<WebSocketAcceptance>(&decision);
    ASSERT_NE(acceptance, nullptr);
    // Each case sends the same key, so nothing else in the request may influence the accept value.
    EXPECT_EQ(acceptance->accept_key, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  }
}

TEST(CheckWebSocketUpgradeTest, UsesTheServersOriginRule) {
  // This rule replaces the default comparison with the Host header. The same origin gets a 403 in
  // the refusal cases above, where no upgrader is passed.
  const WebSocketUpgrader accept_any{[](std::string_view, std::string_view) { return true; },
                                     /*subprotocol=*/{}};
  const WebSocketUpgradeDecision decision = CheckWebSocketUpgrade(
      MakeRequest("GET", ValidUpgradeWith("Origin", "http://evil.example")), accept_any);
  EXPECT_TRUE(std::holds_alternative<WebSocketAcceptance>(decision));
}

TEST(IsSameOriginTest, ComparesTheUrlHostWithItsPort) {
  struct Case {
    std::string origin;
    std::string host;
    bool same;
  };
  // Only host and port are compared, without regard to case; scheme, user info, path and query
  // play no part. No default port is filled in, so example.com and example.com:80 differ. An
  // origin that does not parse is never the same, even where its host text matches, as with the
  // bad escape in /%zz or the scheme that starts with a digit. The case with an empty host makes
  // sure that a failed parse is not taken for an empty host that matches. Escapes in a host are
  // decoded for é but refused for the plain letter %41.
  const std::vector<Case> cases = {
      {"http://localhost:3001", "localhost:3001", true},
      {"https://LOCALHOST:3001/path?q#f", "localhost:3001", true},
      {"http://user:pw@localhost:3001", "localhost:3001", true},
      {"http://[::1]:3001", "[::1]:3001", true},
      {"ws://example.com", "EXAMPLE.com", true},
      {"//example.com", "example.com", true},
      {"http://%C3%A9.example", "\xC3\xA9.example", true},
      {"http://example.com", "example.com:80", false},
      {"http://localhost:3002", "localhost:3001", false},
      {"http://evil.example", "localhost:3001", false},
      {"null", "localhost:3001", false},
      {"", "localhost:3001", false},
      {"mailto:localhost:3001", "localhost:3001", false},
      {"http://localhost:30x1", "localhost:30x1", false},
      {"http://local host:3001", "local host:3001", false},
      {"http://%41.example", "A.example", false},
      {"http://[::1:3001", "[::1:3001", false},
      {"://localhost:3001", "", false},
      {"http://localhost:3001/%zz", "localhost:3001", false},
      {"1http://localhost:3001", "localhost:3001", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSameOrigin(c.origin, c.host), c.same) << c.origin << " on " << c.host;
  }
}

TEST(HandshakeReplyTest, HoldsExactlyTheThreeHeaders) {
  // Comparing the whole text fixes the order of the headers, rules out further ones and requires
  // the blank line that ends the head; the client reads frames right after it.
  EXPECT_EQ(HandshakeReply(ComputeAcceptKey("dGhlIHNhbXBsZSBub25jZQ==")),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
}

}  // namespace
}  // namespace mcp
