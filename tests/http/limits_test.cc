// The decisions beyond the bare protocol: a bearer secret on JSON-RPC posts
// and a bound on the size of one message.
#include <chrono>
#include <string>
#include <thread>

#include "tests/http/http_test_util.h"

namespace quillmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::string_literals;

// Shared by the fixture, the accepted requests and the search of the log, so the three cannot
// drift apart. The near misses below are spelled out by hand and must be changed along with it.
constexpr std::string_view kSecret = "s3cret-Token";

class AuthTest : public ServerTest {
 protected:
  // SetUp calls this before it starts the server, so the secret is in place from the first
  // request.
  Environment ServerEnvironment() const override {
    return {{"MCP_AUTH_SECRET", std::string(kSecret)}};
  }
};

TEST_F(AuthTest, PostsWithoutTheSecretAreRefused) {
  const std::string origin = "Origin: https://client.example\r\n";
  // No credentials, a wrong token, the secret with one character more, the secret in another case,
  // another scheme, and the secret with no scheme. The longer token would pass a comparison that
  // looked only at the secret's length.
  for (const std::string& credentials :
       {std::string(), "Authorization: Bearer nope\r\n"s,
        "Authorization: Bearer s3cret-Token2\r\n"s, "Authorization: Bearer s3cret-token\r\n"s,
        "Authorization: Basic czNjcmV0LVRva2Vu\r\n"s, "Authorization: s3cret-Token\r\n"s}) {
    const HttpResponse response = Send(Request("POST", "/mcp", origin + credentials, kAnalyzeCall));
    EXPECT_EQ(response.status, 401) << credentials;
    // The id is empty although the request carries "7": a refusal does not echo the id.
    EXPECT_EQ(response.body,
              R"({"id":"","error":{"code":-32001,"message":"Unauthorized"},"jsonrpc":"2.0"})");
    std::multimap<std::string, std::string> headers = HeadersWithoutDate(response);
    // The length follows from the body, which is compared above. The remaining headers must match
    // exactly, so an additional one fails the test.
    headers.erase("Content-Length");
    EXPECT_EQ(headers,
              (std::multimap<std::string, std::string>{{"Access-Control-Allow-Credentials", "true"},
                                                       {"Access-Control-Allow-Origin", "*"},
                                                       {"Content-Type", "application/json"},
                                                       {"Vary", "Origin"},
                                                       {"WWW-Authenticate", "Bearer"}}));
  }
  // Two of the refused headers contain the secret too, so this covers credentials that arrive in
  // requests as well as the configured value.
  EXPECT_THAT(server_->Log(), Not(HasSubstr(std::string(kSecret))));
}

TEST_F(AuthTest, TheSecretOpensMcpAndTheRestStaysOpen) {
  // The scheme matches in either case, while the test above shows that the case of the token
  // counts.
  for (const std::string scheme : {"Bearer", "bearer"}) {
    const HttpResponse response = Send(
        Request("POST", "/mcp", "Authorization: " + scheme + " " + std::string(kSecret) + "\r\n",
                kAnalyzeCall));
    EXPECT_EQ(response.status, 200);
    EXPECT_THAT(response.body, StartsWith(R"({"id":"7","result")"));
  }
  EXPECT_EQ(Send(Request("GET", "/health")).status, 200);
  // Browsers send a preflight without credentials, so demanding the secret here would block
  // cross-origin callers before their real request.
  EXPECT_EQ(Send(Request("OPTIONS", "/mcp",
                         "Origin: https://a.example\r\nAccess-Control-Request-Method: POST\r\n"))
                .status,
            204);
  // Without the secret, a GET is answered with 405 and not 401.
  EXPECT_EQ(Send(Request("GET", "/mcp")).status, 405);
}

class SizeBoundTest : public ServerTest {
 protected:
  // A small bound lets the tests build bodies of exactly 64 and 65 bytes.
  Environment ServerEnvironment() const override { return {{"MCP_MAX_MESSAGE_BYTES", "64"}}; }
};

TEST_F(SizeBoundTest, BodiesOverTheBoundAreRefusedAndTheConnectionEnds) {
  // The bound is inclusive: 64 bytes pass. Spaces hold no JSON-RPC message, yet the status is 200,
  // so the status here tells only that the size was accepted.
  EXPECT_EQ(Send(Request("POST", "/mcp", "", std::string(64, ' '))).status, 200);

  // Only the head is sent: the answer must not wait for the declared body.
  RawConnection declared(server_->port());
  declared.Send("POST /mcp HTTP/1.1\r\nHost: test\r\nContent-Length: 65\r\n\r\n");
  const HttpResponse refused = declared.ReadResponse();
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Request Entity Too Large\n");
  EXPECT_EQ(refused.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(refused.Header("Connection"), "close");
  // The declared body was never read, so a later request on this connection could not be told
  // apart from it.
  EXPECT_TRUE(declared.ClosedByPeer());

  RawConnection chunked(server_->port());
  // Chunk sizes are hexadecimal: 20 is 32 bytes and 21 is 33. Neither chunk exceeds 64 alone, but
  // together they make 65, so the bound must apply to the running total.
  chunked.Send(
      "POST /mcp HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "20\r\n" +
      std::string(32, ' ') + "\r\n21\r\n" + std::string(33, ' ') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.ReadResponse().status, 413);
  EXPECT_TRUE(chunked.ClosedByPeer());

  // The part of the body that came with the head counts toward the bound
  // when the rest comes later.
  RawConnection split(server_->port());
  split.Send("POST /mcp HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" +
             std::string(32, ' ') + "\r\n");
  // The pause makes it likely that the head and first chunk are read by themselves. Sent at once,
  // the two parts could arrive together and repeat the case above.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  split.Send("21\r\n" + std::string(33, ' ') + "\r\n0\r\n\r\n");
  EXPECT_EQ(split.ReadResponse().status, 413);
}

class UnusableSizeBoundTest : public ServerTest {
 protected:
  Environment ServerEnvironment() const override { return {{"MCP_MAX_MESSAGE_BYTES", "64k"}}; }
};

TEST_F(UnusableSizeBoundTest, KeepsTheDefaultAndSaysSo) {
  // 100000 bytes is more than 64 and also more than 64 * 1024 = 65536, so the request passes only
  // if "64k" was dropped altogether and not read as either number.
  EXPECT_EQ(Send(Request("POST", "/mcp", "", std::string(100000, ' '))).status, 200);
  EXPECT_THAT(server_->Log(),
              HasSubstr("Ignoring MCP_MAX_MESSAGE_BYTES \"64k\": not a positive whole number of "
                        "bytes; using 16777216\n"));
}

}  // namespace
}  // namespace quillmar::testing
