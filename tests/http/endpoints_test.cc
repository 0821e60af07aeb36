// The protocol listener seen from a client: the three routes, the router's
// own answers and the cross-origin layer, over real connections.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "tests/http/http_test_util.h"

namespace quillmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using Headers = std::multimap<std::string, std::string>;

// The fields of the plain-text 400, 404 and 405 replies checked below; tests that expect more add
// to a copy. The length is blank because ExpectHeaders blanks the real one before it compares.
const Headers kPlainErrorHeaders = {{"Content-Length", ""},
                                    {"Content-Type", "text/plain; charset=utf-8"},
                                    {"Vary", "Origin"},
                                    {"X-Content-Type-Options", "nosniff"}};

// Compares header sets, "Content-Length" by presence alone.
void ExpectHeaders(const HttpResponse& response, Headers expected) {
  // The date changes from reply to reply, so it is left out of the comparison and counted
  // separately at the end.
  Headers actual = HeadersWithoutDate(response);
  // Blanking the value keeps the entry, so a length that is missing, or present where none is
  // expected, still fails.
  if (auto length = actual.find("Content-Length"); length != actual.end()) length->second.clear();
  // A multimap keeps entries of the same name in the order they were inserted, and equality
  // respects that order, so repeated fields must agree in sequence too.
  EXPECT_EQ(actual, expected) << response.status_line;
  EXPECT_EQ(response.Headers("Date").size(), 1u);
}

using EndpointsTest = ServerTest;

// An Origin adds the two Access-Control fields and changes nothing else. Vary is there in both
// replies, because a cache has to know that the answer depends on Origin even when the request had
// none.
TEST_F(EndpointsTest, PostToMcpAnswersWithTheJsonRpcReply) {
  const HttpResponse with_origin =
      Send(Request("POST", "/mcp", "Origin: https://client.example\r\n", kAnalyzeCall));
  EXPECT_EQ(with_origin.status, 200);
  ExpectHeaders(with_origin, {{"Access-Control-Allow-Credentials", "true"},
                              {"Access-Control-Allow-Origin", "*"},
                              {"Content-Length", ""},
                              {"Content-Type", "application/json"},
                              {"Vary", "Origin"}});
  EXPECT_THAT(with_origin.body, StartsWith(R"({"id":"7","result":{"content":[)"));
  EXPECT_THAT(with_origin.body, HasSubstr("main.go"));

  const HttpResponse without_origin = Send(Request("POST", "/mcp", "", kAnalyzeCall));
  ExpectHeaders(without_origin,
                {{"Content-Length", ""}, {"Content-Type", "application/json"}, {"Vary", "Origin"}});
  EXPECT_EQ(without_origin.body, with_origin.body);
}

// The same call is sent in two chunks and again as HTTP/1.0 with a length; both must give the body
// that the ordinary request gave.
TEST_F(EndpointsTest, McpReadsEveryBodyFraming) {
  const std::string expected = Send(Request("POST", "/mcp", "", kAnalyzeCall)).body;
  const std::string half(kAnalyzeCall.substr(0, 40));
  const std::string rest(kAnalyzeCall.substr(40));
  // Chunk sizes are written in hexadecimal: the first half, 40 bytes long, is announced as "28".
  auto hex = [](std::size_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  // The chunk of size 0 and the empty line after it end the body; without them the server would go
  // on waiting for more.
  const std::string chunked =
      "POST /mcp HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(half.size()) +
      "\r\n" + half + "\r\n" + hex(rest.size()) + "\r\n" + rest + "\r\n0\r\n\r\n";
  const std::string http10 =
      "POST /mcp HTTP/1.0\r\nContent-Length: " + std::to_string(kAnalyzeCall.size()) + "\r\n\r\n" +
      std::string(kAnalyzeCall);
  for (const std::string& request : {chunked, http10}) {
    const HttpResponse response = Send(request);
    EXPECT_EQ(response.status, 200) << request;
    EXPECT_EQ(response.body, expected) << request;
  }

  // An empty body is no HTTP error: the reply is a 200 whose JSON-RPC error is -32700, a parse
  // error, with an empty id because none could be read.
  const HttpResponse empty = Send(Request("POST", "/mcp"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_THAT(empty.body, StartsWith(R"({"id":"","error":{"code":-32700,)"));
}

// A body whose end the server cannot know is refused, and what follows it is
// never read as a request of its own.
TEST_F(EndpointsTest, TransferCodingsNotEndingInChunkedGet400AndClose) {
  // HTTP/1.0 has no chunked coding, so this head is refused although its coding would be accepted
  // in HTTP/1.1.
  const std::string http10 = "POST /mcp HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& head :
       {Request("POST", "/mcp", "Transfer-Encoding: gzip\r\n"),
        Request("POST", "/mcp", "Transfer-Encoding: identity\r\n"),
        Request("POST", "/mcp", "Transfer-Encoding: chunked, identity\r\n"),
        Request("POST", "/mcp", "Transfer-Encoding: chunked, chunked\r\n"),
        Request("POST", "/mcp", "Transfer-Encoding: \r\n"), http10}) {
    // Each head needs a fresh connection, since the server closes the one it refuses on.
    RawConnection connection(server_->port());
    // The GET goes out in the same write as the refused head. If the server took the bytes after
    // that head for a new request, it would answer this one instead of closing.
    connection.Send(head + Request("GET", "/health"));
    const HttpResponse refused = connection.ReadResponse();
    EXPECT_EQ(refused.status, 400) << head;
    EXPECT_EQ(refused.body, "Bad Request\n") << head;
    EXPECT_EQ(refused.Header("Connection"), "close") << head;
    EXPECT_TRUE(connection.ClosedByPeer()) << head;
  }
}

// Method names are case-sensitive, so "post" is refused like GET and PUT, even with a valid call
// as its body.
TEST_F(EndpointsTest, McpAnswersOtherMethodsWith405) {
  // A full WebSocket handshake makes no difference on /mcp: the method is still GET and the answer
  // is still 405.
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const std::string& request :
       {Request("GET", "/mcp"), Request("GET", "/mcp", upgrade), Request("PUT", "/mcp", "", "{}"),
        Request("post", "/mcp", "", std::string(kAnalyzeCall))}) {
    const HttpResponse response = Send(request);
    EXPECT_EQ(response.status, 405) << request;
    EXPECT_EQ(response.body, "Method not allowed\n");
    ExpectHeaders(response, kPlainErrorHeaders);
  }

  // Without Access-Control-Request-Method an OPTIONS request is no preflight. It passes through
  // the cross-origin layer to the route, which refuses the method, and the reply still carries the
  // cross-origin fields.
  const HttpResponse options = Send(Request("OPTIONS", "/mcp", "Origin: https://a.example\r\n"));
  EXPECT_EQ(options.status, 405);
  Headers with_cross_origin = kPlainErrorHeaders;
  with_cross_origin.emplace("Access-Control-Allow-Origin", "*");
  with_cross_origin.emplace("Access-Control-Allow-Credentials", "true");
  ExpectHeaders(options, with_cross_origin);
}

// A refused preflight gets the same 204 as an allowed one; the refusal shows in the missing
// Access-Control fields. The answer comes before routing, so an unknown path and the unclean
// "//mcp" are allowed too, with neither a 400 nor a redirect.
TEST_F(EndpointsTest, PreflightsAreAnsweredByTheCrossOriginLayer) {
  const std::string vary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";
  const Headers allowed_post = {{"Access-Control-Allow-Credentials", "true"},
                                {"Access-Control-Allow-Methods", "POST"},
                                {"Access-Control-Allow-Origin", "*"},
                                {"Vary", vary}};
  // The requested names come back in canonical case: "content-type, x-foo" becomes "Content-Type,
  // X-Foo".
  Headers with_names = allowed_post;
  with_names.emplace("Access-Control-Allow-Headers", "Content-Type, X-Foo");
  // Names that arrive in canonical case on two lines are returned as two lines, not joined into
  // one.
  Headers with_lines = allowed_post;
  with_lines.emplace("Access-Control-Allow-Headers", "X-One");
  with_lines.emplace("Access-Control-Allow-Headers", "X-Two");
  // Names that need rewriting are joined into one line. From "x-one" and ",x-two , x two" come
  // X-One, an empty element for the leading comma, X-Two, and "x two", which keeps its case
  // because a name cannot contain a space.
  Headers with_odd_names = allowed_post;
  with_odd_names.emplace("Access-Control-Allow-Headers", "X-One, , X-Two, x two");
  // What a refused preflight gets: no Origin, a method that is not allowed, or an allowed one in
  // lower case.
  const Headers vary_only = {{"Vary", vary}};

  const std::string origin = "Origin: https://client.example\r\n";
  const struct {
    std::string target;
    std::string head_lines;
    Headers expected;
  } cases[] = {
      {"/mcp", origin + "Access-Control-Request-Method: POST\r\n", allowed_post},
      {"/mcp",
       origin + "Access-Control-Request-Method: POST\r\n"
                "Access-Control-Request-Headers: content-type, x-foo\r\n",
       with_names},
      {"/no/such/path", origin + "Access-Control-Request-Method: POST\r\n", allowed_post},
      {"//mcp", origin + "Access-Control-Request-Method: POST\r\n", allowed_post},
      {"*", origin + "Access-Control-Request-Method: POST\r\n", {}},
      {"/mcp",
       origin +
           "Access-Control-Request-Method: POST\r\n"
           "Access-Control-Request-Headers: X-One\r\nAccess-Control-Request-Headers: X-Two\r\n",
       with_lines},
      {"/mcp",
       origin + "Access-Control-Request-Method: POST\r\n"
                "Access-Control-Request-Headers: x-one\r\n"
                "Access-Control-Request-Headers: ,x-two , x two\r\n",
       with_odd_names},
      {"/mcp", "Access-Control-Request-Method: POST\r\n", vary_only},
      {"/mcp", origin + "Access-Control-Request-Method: PATCH\r\n", vary_only},
      {"/mcp", origin + "Access-Control-Request-Method: HEAD\r\n", vary_only},
      {"/mcp", origin + "Access-Control-Request-Method: get\r\n", vary_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + "\n" + c.head_lines);
    const HttpResponse response = Send(Request("OPTIONS", c.target, c.head_lines));
    if (c.target == "*") {
      // The server answers "OPTIONS *" before the cross-origin layer.
      EXPECT_EQ(response.status, 200);
      ExpectHeaders(response, {{"Content-Length", ""}});
      // ExpectHeaders checks a length by presence alone, so its value is checked here.
      EXPECT_EQ(response.Header("Content-Length"), "0");
      continue;
    }
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(response.body, "");
    ExpectHeaders(response, c.expected);
  }
}

// GET, POST and DELETE are allowed, and HEAD is not, although it resembles GET. The origin "null"
// counts as an origin, while an empty one counts as none.
TEST_F(EndpointsTest, ActualRequestsAreAllowedByExactMethod) {
  const std::string origin = "Origin: null\r\n";
  const struct {
    std::string method;
    std::string head_lines;
    bool allowed;
  } cases[] = {
      {"GET", origin, true},   {"POST", origin, true},         {"DELETE", origin, true},
      {"HEAD", origin, false}, {"PATCH", origin, false},       {"get", origin, false},
      {"GET", "", false},      {"GET", "Origin: \r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.head_lines);
    // The flag tells the reader that no body follows; a HEAD reply may announce a length all the
    // same.
    const HttpResponse response =
        Send(Request(c.method, "/health", c.head_lines), c.method == "HEAD");
    // The layer does not block a request it disallows. The route answers as usual, and the missing
    // fields leave it to the browser to withhold the reply.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Headers("Vary"), std::vector<std::string>{"Origin"});
    EXPECT_EQ(response.Header("Access-Control-Allow-Origin").has_value(), c.allowed);
    EXPECT_EQ(response.Header("Access-Control-Allow-Credentials").has_value(), c.allowed);
  }
}

// The method, the query and the body have no influence on this route.
TEST_F(EndpointsTest, HealthReportsTheCatalogueToAnyMethod) {
  for (const std::string& request :
       {Request("GET", "/health"), Request("POST", "/health?verbose=1", "", "ignored body")}) {
    const HttpResponse response = Send(request);
    EXPECT_EQ(response.status, 200) << request;
    ExpectHeaders(
        response,
        {{"Content-Length", ""}, {"Content-Type", "application/json"}, {"Vary", "Origin"}});
    // MatchesRegex must cover the whole body, so the line break before the closing parenthesis is
    // part of the expected text. The counts are those of the catalogue: adding a prompt, a
    // resource or a tool means changing them here.
    EXPECT_THAT(response.body,
                MatchesRegex(R"(\{"prompts":3,"resources":4,"server":"quillmar-core",)"
                             R"("status":"healthy","timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T)"
                             R"([0-9]{2}:[0-9]{2}:[0-9]{2}Z","tools":8,"version":"1.0.0"\}
)"));
  }
  const HttpResponse head = Send(Request("HEAD", "/health"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
}

TEST_F(EndpointsTest, UncleanPathsAreRedirectedPermanently) {
  const struct {
    std::string method;
    std::string target;
    std::string location;
    // Whether a Content-Type is expected: GET and HEAD have one, though HEAD has no body; POST and
    // DELETE get neither.
    bool typed;
    std::string body;
  } cases[] = {
      {"GET", "//mcp", "/mcp", true, "<a href=\"/mcp\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/../mcp", "/mcp", true, "<a href=\"/mcp\">Moved Permanently</a>.\n\n"},
      {"POST", "//mcp?x=1", "/mcp?x=1", false, ""},
      {"HEAD", "/./health", "/health", true, ""},
      {"DELETE", "/a/./b/", "/a/b/", false, ""},
      {"GET", "/a%20b//c?p=1&q=<2>", "/a%20b/c?p=1&q=<2>", true,
       "<a href=\"/a%20b/c?p=1&amp;q=&lt;2&gt;\">Moved Permanently</a>.\n\n"},
      {"GET", "http://test", "/", true, "<a href=\"/\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse response = Send(Request(c.method, c.target), c.method == "HEAD");
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(response.Header("Location"), c.location);
    // "none" stands for an absent field, so one comparison covers both kinds of reply.
    EXPECT_EQ(response.Header("Content-Type").value_or("none"),
              c.typed ? "text/html; charset=utf-8" : "none");
    EXPECT_EQ(response.body, c.body);
    // The redirect passes through the cross-origin layer as well, which is what adds this field.
    EXPECT_EQ(response.Header("Vary"), "Origin");
  }
}

// Routes match exactly, so a trailing slash or another case misses them. CONNECT with "//mcp" is
// not redirected as GET is, and its uncleaned path ends up here too.
TEST_F(EndpointsTest, UnmatchedPathsReachTheCatchAllRoute) {
  const std::vector<std::string> requests = {
      Request("POST", "/mcp/", "", std::string(kAnalyzeCall)),
      Request("GET", "/health/"),
      Request("GET", "/MCP"),
      Request("GET", "/"),
      Request("GET", "/ws?x=1"),
      Request("CONNECT", "//mcp")};
  for (const std::string& request : requests) {
    const HttpResponse response = Send(request);
    EXPECT_EQ(response.status, 400) << request;
    EXPECT_EQ(response.body, "Bad Request\n");
    Headers expected = kPlainErrorHeaders;
    // The catch-all route attempts a WebSocket upgrade, and its refusal names the protocol version
    // it speaks.
    expected.emplace("Sec-Websocket-Version", "13");
    ExpectHeaders(response, expected);
  }
  const std::string line =
      "WebSocket upgrade error: websocket: the client is not using the websocket protocol: "
      "'upgrade' token not found in 'Connection' header\n";
  // The log is awaited before it is read, because a client can have its reply before the line can
  // be seen there.
  ASSERT_TRUE(server_->WaitForLog(line));
  const std::string log = server_->Log();
  std::size_t count = 0;
  // Starting one past the last hit moves the search on; each of the requests must have left
  // exactly one such line.
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
    ++count;
  EXPECT_EQ(count, requests.size());
}

// A star target with a method other than OPTIONS gets an empty 400 and loses its connection, yet
// the cross-origin fields are there, unlike in the reply to "OPTIONS *".
TEST_F(EndpointsTest, RouterAnswersStarTargetsAndConnect) {
  RawConnection star(server_->port());
  star.Send(Request("GET", "*", "Origin: https://a.example\r\n"));
  const HttpResponse bad = star.ReadResponse();
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "");
  ExpectHeaders(bad, {{"Access-Control-Allow-Credentials", "true"},
                      {"Access-Control-Allow-Origin", "*"},
                      {"Connection", "close"},
                      {"Content-Length", ""},
                      {"Vary", "Origin"}});
  EXPECT_TRUE(star.ClosedByPeer());

  // An authority target has no path for a route to match, hence the 404 instead of the catch-all's
  // 400. With a path, as in the last request, CONNECT reaches the /mcp route and is refused there
  // for its method.
  const HttpResponse authority = Send(Request("CONNECT", "example.com:443"));
  EXPECT_EQ(authority.status, 404);
  EXPECT_EQ(authority.body, "404 page not found\n");
  ExpectHeaders(authority, kPlainErrorHeaders);

  EXPECT_EQ(Send(Request("CONNECT", "/mcp")).status, 405);
}

TEST_F(EndpointsTest, ConnectionsPersistAndKeepRequestsInOrder) {
  RawConnection connection(server_->port());
  // Three requests go out in one write, and the replies must come in the same order. The last is a
  // 400 from the catch-all route, which leaves the connection open, as the request after it shows.
  connection.Send(Request("GET", "/health") + Request("POST", "/mcp", "", kAnalyzeCall) +
                  Request("GET", "/nowhere"));
  EXPECT_EQ(connection.ReadResponse().status, 200);
  EXPECT_THAT(connection.ReadResponse().body, StartsWith(R"({"id":"7","result")"));
  EXPECT_EQ(connection.ReadResponse().status, 400);
  connection.Send(Request("GET", "/health"));
  EXPECT_EQ(connection.ReadResponse().status, 200);

  RawConnection keep_alive(server_->port());
  // HTTP/1.0 closes by default, so the connection stays open only when the client asks for it. The
  // second request does not ask, and the server closes after answering it.
  keep_alive.Send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const HttpResponse first = keep_alive.ReadResponse();
  EXPECT_EQ(first.Header("Connection"), "keep-alive");
  keep_alive.Send("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(keep_alive.ReadResponse().status, 200);
  EXPECT_TRUE(keep_alive.ClosedByPeer());
}

// The head of every reply: its status line, then the handler's fields in the
// order they were set, then the date, the connection's fate where the
// version does not imply it, and the length where a body may follow.
TEST_F(EndpointsTest, ReplyHeadsLayTheirFieldsOutInOrder) {
  struct Case {
    std::string request;
    bool head_request;
    std::string status_line;
    std::vector<std::string> names;
  };
  // A 204 has no body and so no length. The malformed request is refused before the cross-origin
  // layer, which is why its reply lacks Vary, and it is answered as HTTP/1.1 although it named no
  // version.
  const std::vector<Case> cases = {
      {Request("POST", "/mcp", "", kAnalyzeCall),
       false,
       "HTTP/1.1 200 OK",
       {"Vary", "Content-Type", "Date", "Content-Length"}},
      {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       false,
       "HTTP/1.0 200 OK",
       {"Vary", "Content-Type", "Date", "Connection", "Content-Length"}},
      {"HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       true,
       "HTTP/1.1 200 OK",
       {"Vary", "Content-Type", "Date", "Connection", "Content-Length"}},
      {Request("OPTIONS", "/mcp",
               "Origin: https://a.example\r\nAccess-Control-Request-Method: POST\r\n"),
       false,
       "HTTP/1.1 204 No Content",
       {"Vary", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
        "Access-Control-Allow-Credentials", "Date"}},
      {"BAD\r\n\r\n",
       false,
       "HTTP/1.1 400 Bad Request",
       {"Content-Type", "X-Content-Type-Options", "Date", "Connection", "Content-Length"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Some of these replies end their connection, so no case can reuse the one before it.
    RawConnection connection(server_->port());
    connection.Send(c.request);
    const HttpResponse reply = connection.ReadResponse(c.head_request);
    EXPECT_EQ(reply.status_line, c.status_line);
    // This compares the sequence of names, which ExpectHeaders cannot see because its map sorts
    // them.
    EXPECT_EQ(reply.HeaderNames(), c.names);
  }
}

// A reply far larger than the socket's buffers, to a client that reads only
// later, arrives whole, and the next reply after it.
TEST_F(EndpointsTest, ReplyLargerThanTheSocketBuffersArrivesWholeAndInOrder) {
  // 4 << 20 is 4194304 characters. The generated reply repeats the path three times, once in the
  // message and twice in the documentation, and so exceeds 12 million bytes.
  const std::string path(4 << 20, 'p');
  const std::string call =
      R"({"jsonrpc":"2.0","id":"1","method":"tools/call","params":{"name":"quillmar/generate",)"
      R"("arguments":{"filePath":")" +
      path + R"("}}})";
  RawConnection connection(server_->port());
  connection.Send(Request("POST", "/mcp", "", call) + Request("GET", "/health"));
  // Gives the server time to fill the socket buffers while nothing is read, so that it has to keep
  // the rest of the reply and send it later. The health reply queued behind it must wait for that
  // rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const HttpResponse reply = connection.ReadResponse();
  EXPECT_EQ(reply.status, 200);
  mcp::Result<mcp::Value> json = mcp::ReadJson(reply.body);
  // The next line dereferences the result, so a failed parse has to stop the test here.
  ASSERT_TRUE(json.ok());
  EXPECT_EQ((*json)["result"]["content"].as_list().at(0)["text"].as_string(),
            "📝 Documentation generated for " + path);
  EXPECT_EQ(connection.ReadResponse().status, 200);
}

TEST_F(EndpointsTest, ListensOnIpv6AndIpv4) {
  RawConnection v6(server_->port(), "::1");
  // A machine without IPv6 loopback says nothing about the server, so the test is skipped there.
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback here";
  v6.Send(Request("GET", "/health"));
  EXPECT_EQ(v6.ReadResponse().status, 200);
  RawConnection v4(server_->port(), "127.0.0.1");
  v4.Send(Request("GET", "/health"));
  EXPECT_EQ(v4.ReadResponse().status, 200);
}

TEST_F(EndpointsTest, BoundsTheRequestHead) {
  // Twenty fields of about 50,000 bytes make a head of roughly 1,000,000 bytes, which is still
  // accepted.
  std::string fields;
  for (int i = 0; i < 20; ++i)
    fields += "X-Filler-" + std::to_string(i) + ": " + std::string(50000, 'a') + "\r\n";
  EXPECT_EQ(Send(Request("GET", "/health", fields)).status, 200);

  // Two separate bounds are exceeded: the doubled fields reach about 2,000,000 bytes in total,
  // while the single field of 70,000 bytes is too long by itself in a head far smaller than the
  // one accepted above.
  for (const std::string& oversized :
       {fields + fields, "X-Filler: " + std::string(70000, 'a') + "\r\n"}) {
    RawConnection connection(server_->port());
    connection.Send(Request("GET", "/health", oversized));
    const HttpResponse response = connection.ReadResponse();
    EXPECT_EQ(response.status, 431);
    EXPECT_EQ(response.body, "Request Header Fields Too Large\n");
    EXPECT_TRUE(connection.ClosedByPeer());
  }
  // The refusals cost no more than their own connections: a new one is served as before.
  EXPECT_EQ(Send(Request("GET", "/health")).status, 200);
}

TEST_F(EndpointsTest, ContinuesAWaitingClient) {
  RawConnection connection(server_->port());
  // The head goes out alone, and the body is held back until the server answers it. A server that
  // waited silently for the body would leave both sides waiting.
  connection.Send("POST /mcp HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: " +
                  std::to_string(kAnalyzeCall.size()) + "\r\n\r\n");
  EXPECT_EQ(connection.ReadResponse().status, 100);
  connection.Send(kAnalyzeCall);
  // The interim 100 does not count as the answer; the final reply follows it on the same
  // connection.
  const HttpResponse response = connection.ReadResponse();
  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(response.body, StartsWith(R"({"id":"7","result")"));
}

}  // namespace
}  // namespace quillmar::testing
