// The standard dialect over HTTP and WebSocket, seen from a client of the
// real server: which requests are answered, refused or accepted without a
// body, and how.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace quillmar::testing {
namespace {

using ::testing::HasSubstr;

// Sends hand-written requests to freshly started servers and compares status, headers and exact
// body bytes. HttpRequest builds the text, WithUpgrade and Upgrade turn it into a WebSocket
// handshake, and Batch repeats one message into a JSON array. The table of HttpCase rows shares a
// single server for its suite, so its rows must not depend on one another. The tests after it
// start their own servers, because each needs different environment settings.
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// An empty `host` leaves the Host line out altogether, which the no_host row relies on.
// `head_lines` is copied as it stands, so each line in it must bring its own CRLF. Content-Length
// is written only for a non-empty body, and the blank line that ends the head always follows.
std::string HttpRequest(std::string_view method, std::string_view target, std::string_view host,
                        std::string_view head_lines = "", std::string_view body = "") {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) request.append("Host: ").append(host).append("\r\n");
  request += head_lines;
  if (!body.empty())
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  return request.append("\r\n").append(body);
}

// The last line ends in CRLF too, so WithUpgrade can append further header lines directly behind
// it.
constexpr std::string_view kUpgradeLines =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

std::string WithUpgrade(std::string_view head_lines) {
  return std::string(kUpgradeLines) + std::string(head_lines);
}

// A row's `name` becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores. The request is the full text to send, which lets a row such as
// http10_without_host bypass HttpRequest.
struct HttpCase {
  const char* name;
  std::string request;
  int status;
  std::string body;  // exact, when the status has one
};

// A request the host check refuses.
HttpCase HostRefused(const char* name, std::string request) {
  // Refusals over Host, Origin, the absolute target and CONNECT all expect this same body, so the
  // answer does not tell which of them failed.
  return {name, std::move(request), 403, "Forbidden: host not allowed\n"};
}

// Every row runs against one server configured here. With sessions off, GET and DELETE on /mcp are
// expected to get 405, and no reply may carry a session id.
class StandardHttpTest : public ::testing::TestWithParam<HttpCase> {
 protected:
  static void SetUpTestSuite() {
    // The blanks around docs.example are deliberate: the rows that use that name pass only if the
    // list's entries are trimmed.
    server_ =
        ServerProcess::StartOnFreePort({{"MCP_DIALECT", "standard"},
                                        {"MCP_ALLOWED_HOSTS", " docs.example , other.example"},
                                        {"MCP_HTTP_SESSIONS", "off"}});
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<ServerProcess> server_;
};

std::unique_ptr<ServerProcess> StandardHttpTest::server_;

TEST_P(StandardHttpTest, AnswersAsExpected) {
  // A failed start leaves the pointer null, and a failure during suite set-up is not enough to
  // keep the rows from running, so each one checks before using it.
  ASSERT_NE(server_, nullptr);
  const HttpResponse response = Roundtrip(server_->port(), GetParam().request);
  EXPECT_EQ(response.status, GetParam().status) << response.body;
  // Skips the comparison only for a 200 whose row gives no body, as in health_open_to_every_host.
  // An empty body with 202 or 101 is still compared, so there it means that nothing may be sent.
  if (GetParam().status != 200 || !GetParam().body.empty()) {
    EXPECT_EQ(response.body, GetParam().body);
  }
  // Only a refused method names the one that is allowed.
  EXPECT_EQ(response.Header("Allow"),
            response.status == 405 ? std::optional<std::string>("POST") : std::nullopt);
  // Holds for the session_id_ignored row as well: an id sent by the client is not echoed back.
  EXPECT_EQ(response.Header("Mcp-Session-Id"), std::nullopt);
}

// Carries the id 1 of kPing, so the two must change together. The batch test also repeats it to
// build its expected reply.
const std::string kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";

// The host rows mostly change one thing from a request that passes. DOCS.example:8443 matches the
// entry docs.example because case and port do not count, while [::1]evil.example fails for the
// text after the bracket. In two_hosts, HttpRequest writes the first Host line and `head_lines`
// adds the second, so one acceptable value does not make up for a foreign one. A missing Host is
// refused under HTTP/1.1 but accepted under HTTP/1.0.
INSTANTIATE_TEST_SUITE_P(
    Http, StandardHttpTest,
    ::testing::Values(
        HttpCase{"request", HttpRequest("POST", "/mcp", "localhost:3001", "", kPing), 200, kPong},
        HttpCase{"notification_only", HttpRequest("POST", "/mcp", "localhost", "", kInitialized),
                 202, ""},
        HttpCase{
            "response_only",
            HttpRequest("POST", "/mcp", "localhost", "", R"({"jsonrpc":"2.0","id":9,"result":{}})"),
            202, ""},
        HttpCase{
            "batch_of_notifications",
            HttpRequest(
                "POST", "/mcp", "localhost", "",
                std::string("[").append(kInitialized).append(",").append(kInitialized).append("]")),
            202, ""},
        HttpCase{"session_id_ignored",
                 HttpRequest("POST", "/mcp", "127.0.0.1:1", "Mcp-Session-Id: abc\r\n", kPing), 200,
                 kPong},
        HttpCase{
            "supported_version_header",
            HttpRequest("POST", "/mcp", "[::1]:80", "MCP-Protocol-Version: 2025-06-18\r\n", kPing),
            200, kPong},
        HttpCase{
            "unsupported_version_header",
            HttpRequest("POST", "/mcp", "localhost", "MCP-Protocol-Version: 1999-01-01\r\n", kPing),
            400, "Bad Request: unsupported MCP-Protocol-Version\n"},
        HttpCase{"set_log_level",
                 HttpRequest("POST", "/mcp", "localhost", "",
                             R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel",)"
                             R"("params":{"level":"warning"}})"),
                 200, R"({"jsonrpc":"2.0","id":3,"result":{}})"},
        HttpCase{"tool_arguments_checked_against_the_schema",
                 HttpRequest("POST", "/mcp", "localhost", "",
                             R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
                             R"({"name":"quillmar/analyze","arguments":{"filePath":4}}})"),
                 200,
                 R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"Invalid arguments: )"
                 R"(/filePath: must be of type string","type":"text"}],"isError":true}})"},
        HttpCase{"get", HttpRequest("GET", "/mcp", "localhost"), 405, "Method not allowed\n"},
        HttpCase{"delete", HttpRequest("DELETE", "/mcp", "localhost"), 405, "Method not allowed\n"},
        HostRefused("foreign_host", HttpRequest("POST", "/mcp", "evil.example", "", kPing)),
        HostRefused("foreign_origin", HttpRequest("POST", "/mcp", "localhost",
                                                  "Origin: http://evil.example\r\n", kPing)),
        HttpCase{
            "loopback_origin",
            HttpRequest("POST", "/mcp", "localhost", "Origin: http://127.0.0.1:8080\r\n", kPing),
            200, kPong},
        HttpCase{"allowed_host_any_case_and_port",
                 HttpRequest("POST", "/mcp", "DOCS.example:8443",
                             "Origin: https://other.example\r\n", kPing),
                 200, kPong},
        HostRefused("foreign_host_websocket",
                    HttpRequest("GET", "/", "evil.example", WithUpgrade(""))),
        // An upgrade is held to the rule a POST is held to.
        HttpCase{
            "allowed_origin_websocket",
            HttpRequest("GET", "/", "localhost", WithUpgrade("Origin: https://other.example\r\n")),
            101, ""},
        HttpCase{"loopback_origin_websocket",
                 HttpRequest("GET", "/", "localhost:3001",
                             WithUpgrade("Origin: http://127.0.0.1:8080\r\n")),
                 101, ""},
        HostRefused("foreign_origin_websocket",
                    HttpRequest("GET", "/", "localhost",
                                WithUpgrade("Origin: http://evil.example\r\n"))),
        HostRefused("host_with_text_after_the_address",
                    HttpRequest("POST", "/mcp", "[::1]evil.example", "", kPing)),
        HostRefused("host_with_a_port_not_of_digits",
                    HttpRequest("POST", "/mcp", "localhost:evil.example", "", kPing)),
        HostRefused("no_host", HttpRequest("POST", "/mcp", "", "", kPing)),
        HttpCase{"http10_without_host",
                 "POST /mcp HTTP/1.0\r\nContent-Length: " + std::to_string(kPing.size()) +
                     "\r\n\r\n" + std::string(kPing),
                 200, kPong},
        HostRefused("two_hosts",
                    HttpRequest("POST", "/mcp", "localhost", "Host: evil.example\r\n", kPing)),
        HostRefused("two_origins",
                    HttpRequest("POST", "/mcp", "localhost",
                                "Origin: http://localhost\r\nOrigin: http://evil.example\r\n",
                                kPing)),
        HostRefused("absolute_target_naming_another_host",
                    HttpRequest("POST", "http://evil.example/mcp", "localhost", "", kPing)),
        HttpCase{"absolute_target_naming_an_allowed_host",
                 HttpRequest("POST", "http://docs.example:8443/mcp", "localhost", "", kPing), 200,
                 kPong},
        HostRefused("connect_naming_another_host",
                    HttpRequest("CONNECT", "evil.example:443", "localhost")),
        HttpCase{"health_open_to_every_host", HttpRequest("GET", "/health", "evil.example"), 200,
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// `protocols` is a complete header line with its CRLF, or empty to offer no subprotocol at all.
std::string Upgrade(std::string_view protocols) {
  return HttpRequest("GET", "/", "localhost", WithUpgrade(protocols));
}

// The official WebSocket client offers "mcp" and gives up without it; the
// core dialect names no subprotocol, whatever is offered.
TEST(StandardWebSocketTest, AgreesToTheMcpSubprotocolOnlyInTheStandardDialect) {
  struct Case {
    const char* dialect;
    std::string offer;
    // An empty optional means the header must be absent, which differs from being present with an
    // empty value.
    std::optional<std::string> agreed;
  };
  for (const Case& c : {Case{"standard", "Sec-WebSocket-Protocol: chat, mcp\r\n", "mcp"},
                        Case{"standard", "", std::nullopt},
                        Case{"standard", "Sec-WebSocket-Protocol: chat\r\n", std::nullopt},
                        Case{"core", "Sec-WebSocket-Protocol: mcp\r\n", std::nullopt}}) {
    // The dialect is given through the environment at launch, so each row needs a process of its
    // own.
    auto server = ServerProcess::StartOnFreePort({{"MCP_DIALECT", c.dialect}});
    ASSERT_NE(server, nullptr);
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.Send(Upgrade(c.offer)));
    // A 101 has no body and the connection stays open after it, so the response is read like the
    // answer to a HEAD request, by its head alone.
    const HttpResponse response = connection.ReadResponse(/*head_request=*/true);
    EXPECT_EQ(response.status, 101) << c.dialect << " " << c.offer;
    EXPECT_EQ(response.Header("Sec-WebSocket-Protocol"), c.agreed) << c.dialect << " " << c.offer;
  }
}

// Sends the same ping twice, the second time with the bearer header, so only that header can
// account for the different outcome. The refusal has a null id although the ping's id is 1.
TEST(StandardAuthTest, SecretGuardsTheStandardDialectWithAStandardError) {
  auto server =
      ServerProcess::StartOnFreePort({{"MCP_DIALECT", "standard"}, {"MCP_AUTH_SECRET", "s3"}});
  ASSERT_NE(server, nullptr);
  const HttpResponse refused =
      Roundtrip(server->port(), HttpRequest("POST", "/mcp", "localhost", "", kPing));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Unauthorized"}})");
  const HttpResponse allowed =
      Roundtrip(server->port(),
                HttpRequest("POST", "/mcp", "localhost", "Authorization: Bearer s3\r\n", kPing));
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, kPong);
}

// Joins `count` copies with commas and no blanks: a count of 3 gives [m,m,m]. The same function
// builds both requests and expected replies, so it has to match the server's compact JSON byte for
// byte.
std::string Batch(std::string_view message, std::size_t count) {
  std::string batch = "[";
  for (std::size_t i = 0; i < count; ++i) batch.append(i == 0 ? "" : ",").append(message);
  return batch.append("]");
}

// Past the bound on its messages a batch gets one error and none of its
// messages is answered; a batch whose reply the memory budget cannot hold
// (100 catalogues of about 2 KiB, in 200 kB), likewise.
TEST(StandardBatchTest, OversizedBatchesGetOneErrorWithANullId) {
  // Only the start of the expected error. Each row that uses it adds the limit and the closing
  // quote and braces, such as 3 messages"}}.
  const std::string too_many =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a batch may hold at most )";
  const std::string over_budget =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error: the batch's reply would pass the server's memory budget; send fewer messages at once"}})";
  const std::string list_tools = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  struct Case {
    std::size_t max_messages;  // 0: the default
    std::string batch;
    std::string reply;
  };
  // Each bound is tried at its edge: 3 and 4 messages with the limit set to 3, then 1000 and 1001
  // with the default. The 1000 pongs of 36 bytes, with 999 commas and two brackets, make 37001
  // bytes, well within the 200000 budget. The 100 catalogue requests are far below the message
  // limit, so their refusal comes from the size of the reply.
  for (const Case& c : {
           Case{3, Batch(kPing, 3), Batch(kPong, 3)},
           Case{3, Batch(kPing, 4), too_many + "3 messages\"}}"},
           Case{0, Batch(list_tools, 100), over_budget},
           Case{0, Batch(kPing, 1000), Batch(kPong, 1000)},
           Case{0, Batch(kPing, 1001), too_many + "1000 messages\"}}"},
       }) {
    Environment environment = {{"MCP_DIALECT", "standard"}, {"MCP_MAX_BUFFERED_BYTES", "200000"}};
    // With 0 the variable is left unset rather than set to "0", so that the server's own default
    // is what gets tested.
    if (c.max_messages != 0) environment["MCP_MAX_BATCH_MESSAGES"] = std::to_string(c.max_messages);
    auto server = ServerProcess::StartOnFreePort(environment);
    ASSERT_NE(server, nullptr);
    const HttpResponse response =
        Roundtrip(server->port(), HttpRequest("POST", "/mcp", "localhost", "", c.batch));
    // Refused batches also come with 200: the failure is told in the JSON-RPC error, not in the
    // HTTP status.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.reply) << c.max_messages << " " << c.batch.substr(0, 80);
  }
}

// Two things in the reply show that the core dialect is in force: a foreign Host is answered
// instead of getting 403, and the keys come as id, error, jsonrpc, where the standard dialect puts
// jsonrpc first.
TEST(StandardConfigTest, UnknownDialectLogsOnceAndKeepsCore) {
  auto server = ServerProcess::StartOnFreePort({{"MCP_DIALECT", "fancy"}});
  ASSERT_NE(server, nullptr);
  EXPECT_THAT(server->Log(), HasSubstr("Ignoring MCP_DIALECT \"fancy\""));
  const HttpResponse response =
      Roundtrip(server->port(), HttpRequest("POST", "/mcp", "evil.example", "",
                                            R"({"jsonrpc":"2.0","id":"1","method":"nope"})"));
  EXPECT_EQ(
      response.body,
      R"({"id":"1","error":{"code":-32601,"message":"Method nope not found"},"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace quillmar::testing
