// The WebSocket endpoint of the real core server, reached through its HTTP
// layer over loopback sockets: refusals, the handshake, messages, closes and
// the two settings that bear on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"
#include "tests/websocket/websocket_test_peer.h"

namespace mcp::testing {
namespace {

using quillmar::testing::Environment;
using quillmar::testing::HttpResponse;
using quillmar::testing::ServerProcess;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the core server as a separate process and checks what its WebSocket endpoint sends and
// logs, byte for byte. The fixture starts a fresh server for each test, with environment settings
// that derived fixtures override. Raw clients then connect to it, and expected replies are mostly
// fetched from the same server over HTTP, so the two transports are compared with each other.
// Tests that check for log lines or open descriptors record a starting point first and look only
// at what came after, so the order of connecting, measuring and acting matters.
constexpr char kToolsList[] = R"({"jsonrpc":"2.0","id":"1","method":"tools/list"})";
// The Sec-WebSocket-Accept value in kHandshakeReply is derived from this key, so the two must
// change together. RawClient::kUpgradeRequest carries the same key, which lets Connect compare
// against the same reply.
constexpr char kUpgradeHeaders[] =
    "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
constexpr char kHandshakeReply[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Id and method are pasted in without escaping, so they must hold no quotes, backslashes or
// control characters. The id is always sent as a JSON string, even when a test passes a number
// such as "17".
std::string Call(const std::string& id, const std::string& method) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"("})";
}

// Each line in head_lines must bring its own line ending; only the empty line that closes the head
// is added here. With empty head_lines the Host line is followed directly by that empty line. No
// body or Content-Length is written, not even for POST.
std::string HttpRequest(std::string_view method, std::string_view target, std::string_view host,
                        std::string_view head_lines) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + std::string(head_lines) + "\r\n";
}

// The messages logged after the first `skip` bytes of `log`, without their
// date and time, one per line.
std::string MessagesAfter(const std::string& log, std::size_t skip) {
  // The skip must be a log size taken earlier from the same server: substr throws when the start
  // lies beyond the end.
  std::istringstream lines(log.substr(skip));
  std::string messages;
  for (std::string line; std::getline(lines, line);) {
    // The cut is capped at the line's length because substr would throw on a line shorter than the
    // log header. Such a line becomes an empty one instead of disappearing, so a test expecting no
    // output still notices it.
    messages.append(line.substr(std::min(line.size(), LogHeader().size()))).append("\n");
  }
  return messages;
}

// GoogleTest builds a new fixture for each test, so log contents, descriptors and budgets never
// carry over from one test to another. SetUp asks the virtual ServerEnvironment for the settings,
// which works because the object is fully constructed by then; the same call from a constructor of
// this class would miss the overrides.
class WebSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ServerProcess::StartOnFreePort(ServerEnvironment());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use server_
    // without checking it for null.
    ASSERT_NE(server_, nullptr) << "the core server did not start";
  }

  virtual Environment ServerEnvironment() const { return {}; }

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_->port()); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  HttpResponse Send(const std::string& request) const {
    return quillmar::testing::Roundtrip(server_->port(), request);
  }

  // What the server answers to `message` over HTTP: the same bytes its
  // WebSocket endpoint must send back.
  std::string ReplyTo(std::string_view message) const {
    // The length is counted from the message itself, so bodies of several megabytes and ones that
    // are not JSON go through unchanged. No Authorization header is sent.
    return Send("POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(message.size()) + "\r\n\r\n" + std::string(message))
        .body;
  }

  // A client past the handshake, with the log up to its "New WebSocket
  // connection" line written.
  std::unique_ptr<RawClient> Connect() {
    // The checks here are EXPECT and not ASSERT because the ASSERT macros need a function
    // returning void. Waiting for the log line matters to callers: a log size they take afterwards
    // already includes it, so it cannot turn up among the messages they compare. The client's port
    // ties the line to this very connection.
    auto client = std::make_unique<RawClient>(port());
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->Upgrade(), kHandshakeReply);
    EXPECT_TRUE(server_->WaitForLog(
        "New WebSocket connection from 127.0.0.1:" + std::to_string(client->LocalPort()) + "\n"));
    return client;
  }

  // The first byte 0x81 is the final-fragment bit 0x80 plus opcode 1 for text, so a reply that is
  // fragmented, compressed or binary fails here. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  void ExpectTextFrame(RawClient& client, const std::string& payload) {
    const std::optional<Frame> frame = client.ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->first_byte, 0x81);
    EXPECT_EQ(frame->payload, payload);
  }

  // The first byte 0x88 is the final-fragment bit plus opcode 8 for close. The payload is empty,
  // or a two-byte code with the high byte first and then the reason: 0x03 0xe8 is 3 * 256 + 232 =
  // 1000.
  void ExpectCloseFrame(RawClient& client, const std::string& payload) {
    const std::optional<Frame> frame = client.ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->first_byte, 0x88);
    EXPECT_EQ(frame->payload, payload);
  }

  // The descriptors the server holds: one more for each open connection.
  // Compared with "at most": the connection by which the server was seen to
  // be up may still be open when a test starts counting.
  std::size_t OpenFiles() const {
    // Linux lists one entry per open descriptor here. The entries change while the server works,
    // so tests poll this count through Eventually instead of reading it once after a close.
    const auto fds =
        std::filesystem::directory_iterator("/proc/" + std::to_string(server_->pid()) + "/fd");
    return static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator()));
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(WebSocketServerTest, RequestWithoutUpgradeHeadersGetsTheStepOneRefusal) {
  const HttpResponse response = Send(HttpRequest("GET", "/", "x", ""));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "Bad Request\n");
  // Copying into a sorted multimap makes the comparison independent of header order while still
  // failing on an extra or missing header. Date changes from run to run, and Content-Length only
  // follows from the body checked above, so both are removed.
  std::multimap<std::string, std::string> headers(response.headers.begin(), response.headers.end());
  headers.erase("Date");
  headers.erase("Content-Length");
  EXPECT_EQ(headers,
            (std::multimap<std::string, std::string>{{"Content-Type", "text/plain; charset=utf-8"},
                                                     {"Sec-Websocket-Version", "13"},
                                                     {"Vary", "Origin"},
                                                     {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_TRUE(server_->WaitForLog(
      "WebSocket upgrade error: websocket: the client is not using the websocket protocol: "
      "'upgrade' token not found in 'Connection' header\n"));
}

TEST_F(WebSocketServerTest, RefusalsAnswerWithTheirStatusAndLogTheirReason) {
  struct Case {
    std::string method;
    std::string head_lines;
    int status;
    std::string body;
    std::string logged;
  };
  const std::string upgrade = kUpgradeHeaders;
  const std::string version8 =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The origin cases are measured against the Host that host() returns: the first differs in
  // address only, the second in port only, and the third names no host at all. The logged field is
  // a fragment to search for, not the whole line.
  const std::vector<Case> cases = {
      {"POST", upgrade, 405, "Method Not Allowed\n",
       "websocket: the client is not using the websocket protocol: request method is not GET"},
      {"GET", version8, 400, "Bad Request\n",
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"GET", "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n", 400, "Bad Request\n",
       "websocket: the client is not using the websocket protocol: 'websocket' token not found "
       "in 'Upgrade' header"},
      {"GET", upgrade + "Origin: http://127.0.0.2:" + std::to_string(port()) + "\r\n", 403,
       "Forbidden\n", "origin"},
      {"GET", upgrade + "Origin: http://127.0.0.1:1\r\n", 403, "Forbidden\n", "origin"},
      {"GET", upgrade + "Origin: null\r\n", 403, "Forbidden\n", "origin"},
      {"GET",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: c2hvcnQ=\r\n",
       400, "Bad Request\n",
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
       "value of 16-byte in length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head_lines);
    const std::size_t log_before = server_->Log().size();
    const HttpResponse response = Send(HttpRequest(c.method, "/", host(), c.head_lines));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.Header("Sec-Websocket-Version"), "13");
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
    // The cross-origin headers are expected only when the request names an origin; for the other
    // cases nothing is asserted about them.
    if (c.head_lines.find("Origin:") != std::string::npos) {
      EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(response.Header("Access-Control-Allow-Credentials"), "true");
    }
    // Since the slice begins at the size taken before this request, StartsWith also shows that
    // nothing else was logged ahead of the refusal.
    const std::string logged = MessagesAfter(server_->Log(), log_before);
    EXPECT_THAT(logged, ::testing::StartsWith("WebSocket upgrade error: websocket: "));
    EXPECT_THAT(logged, HasSubstr(c.logged));
    EXPECT_THAT(logged, Not(HasSubstr("New WebSocket connection")));
  }
}

TEST_F(WebSocketServerTest, SameOriginAndNoOriginAreAccepted) {
  // The last origin differs from the Host in scheme, letter case and an added path, and must still
  // be accepted: only host and port count, without regard to case. Its Host header is switched to
  // localhost to match, while the socket still connects to 127.0.0.1.
  for (const std::string& origin :
       {std::string(), "Origin: http://127.0.0.1:" + std::to_string(port()) + "\r\n",
        "Origin: HTTPS://LocalHost:" + std::to_string(port()) + "/page\r\n"}) {
    SCOPED_TRACE(origin);
    RawClient client(port());
    const std::string request_host = origin.find("LocalHost") != std::string::npos
                                         ? "localhost:" + std::to_string(port())
                                         : host();
    EXPECT_EQ(client.Handshake(HttpRequest("GET", "/", request_host, kUpgradeHeaders + origin)),
              kHandshakeReply);
  }
}

TEST_F(WebSocketServerTest, HandshakeReplyIsExactWhateverTheClientOffers) {
  RawClient client(port());
  // Comparing the whole reply shows that the offered subprotocols and compression are left
  // unanswered, as accepting either would add a header line. The message afterwards confirms that
  // frames then travel uncompressed.
  const std::string offers = std::string(kUpgradeHeaders) + "Origin: http://" + host() +
                             "\r\nSec-WebSocket-Protocol: mcp, chat\r\n"
                             "Sec-WebSocket-Extensions: permessage-deflate; "
                             "client_max_window_bits\r\n";
  EXPECT_EQ(client.Handshake(HttpRequest("GET", "/", host(), offers)), kHandshakeReply);
  client.SendText(kToolsList);
  ExpectTextFrame(client, ReplyTo(kToolsList));
}

TEST_F(WebSocketServerTest, EveryUnmatchedPathUpgradesButMcpAndHealthNever) {
  // These targets are near misses of the two reserved paths: a trailing slash, other letter case,
  // a query on the root. They show that the reserved paths are matched exactly and with regard to
  // case.
  for (const std::string target : {"/ws", "/a/b/", "/health/", "/MCP", "/?x=1"}) {
    SCOPED_TRACE(target);
    RawClient client(port());
    EXPECT_EQ(client.Handshake(HttpRequest("GET", target, host(), kUpgradeHeaders)),
              kHandshakeReply);
  }
  const HttpResponse mcp = Send(HttpRequest("GET", "/mcp", host(), kUpgradeHeaders));
  EXPECT_EQ(mcp.status, 405);
  // The lower-case wording tells this answer apart from the upgrade refusal, whose 405 body reads
  // "Method Not Allowed".
  EXPECT_EQ(mcp.body, "Method not allowed\n");
  const HttpResponse health = Send(HttpRequest("GET", "/health", host(), kUpgradeHeaders));
  EXPECT_EQ(health.status, 200);
  EXPECT_THAT(health.body, HasSubstr(R"("status":"healthy")"));
}

TEST_F(WebSocketServerTest, NewConnectionIsLoggedWithTheClientsAddress) {
  const std::unique_ptr<RawClient> client = Connect();
  EXPECT_THAT(server_->Log(), HasSubstr("New WebSocket connection from 127.0.0.1:" +
                                        std::to_string(client->LocalPort()) + "\n"));
}

TEST_F(WebSocketServerTest, MessagesAreAnsweredInOrderAsText) {
  const std::unique_ptr<RawClient> client = Connect();
  client->SendText(kToolsList);
  ExpectTextFrame(*client, ReplyTo(kToolsList));
  // The first byte 0x82 marks a binary message. It is handled like text, and the reply is still a
  // text frame.
  client->SendFrame(0x82, kToolsList);
  ExpectTextFrame(*client, ReplyTo(kToolsList));

  const std::vector<std::string> burst_of = {Call("a", "tools/list"), "not json",
                                             Call("b", "no/such"), Call("c", "prompts/list")};
  // All four frames go out in one write, so the server may find several messages in a single read.
  // The replies must keep the order sent, and the message that is not JSON must get its error
  // reply without ending the connection.
  std::string burst;
  for (const std::string& message : burst_of) burst += RawClient::EncodeFrame(0x81, message);
  client->Send(burst);
  for (const std::string& message : burst_of) ExpectTextFrame(*client, ReplyTo(message));

  const std::string fragmented = Call("frag", "resources/list");
  // 0x01 opens a text message without finishing it, and 0x80 is the continuation that ends it. The
  // ping (0x89) in between must be answered at once by a pong (0x8a) with the same payload,
  // without disturbing the 12 bytes already collected.
  client->SendFrame(0x01, fragmented.substr(0, 12));
  client->SendFrame(0x89, "abc");
  const std::optional<Frame> pong = client->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->first_byte, 0x8a);
  EXPECT_EQ(pong->payload, "abc");
  client->SendFrame(0x80, fragmented.substr(12));
  ExpectTextFrame(*client, ReplyTo(fragmented));
}

TEST_F(WebSocketServerTest, MessageOfFiveMegabytesIsAnswered) {
  const std::unique_ptr<RawClient> client = Connect();
  // 5 << 20 is 5,242,880 characters of padding, well past 65,535, so the frame uses the eight-byte
  // length field.
  const std::string big = R"({"jsonrpc":"2.0","id":"big","method":"tools/list","params":{"x":")" +
                          std::string(5 << 20, 'x') + R"("}})";
  client->SendText(big);
  ExpectTextFrame(*client, ReplyTo(big));
}

// A reply far larger than the socket's buffers, to a client that reads only
// later, is written in part at once and in part once the client reads; the
// next reply still comes after it, whole.
TEST_F(WebSocketServerTest, ReplyLargerThanTheSocketBuffersArrivesWholeAndInOrder) {
  const std::unique_ptr<RawClient> client = Connect();
  const std::string big =
      R"({"jsonrpc":"2.0","id":"1","method":"tools/call","params":{"name":"quillmar/generate",)"
      R"("arguments":{"filePath":")" +
      std::string(4 << 20, 'p') + R"("}}})";
  const std::string small = R"({"jsonrpc":"2.0","id":"2","method":"ping"})";
  const std::string big_reply = ReplyTo(big);
  // Guards the premise of the test: 12 << 20 is 12,582,912 bytes, more than three times the 4 MiB
  // path sent. With a much smaller reply the socket buffers could take it whole and the partial
  // write would not be exercised.
  ASSERT_GT(big_reply.size(), std::size_t{12} << 20);
  client->SendText(big);
  client->SendText(small);
  // Gives the server time to fill the socket buffers while nobody reads. The expected result does
  // not depend on this delay, only how surely the partial write is reached.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ExpectTextFrame(*client, big_reply);
  ExpectTextFrame(*client, ReplyTo(small));
}

TEST_F(WebSocketServerTest, ClosesAreEchoedAndLoggedUnlessGoingAway) {
  for (const CloseCase& c : CloseCases()) {
    SCOPED_TRACE(c.logged);
    const std::unique_ptr<RawClient> client = Connect();
    const std::size_t log_before = server_->Log().size();
    client->SendFrame(0x88, c.payload);
    // Only the code comes back, not the reason: the 4000 case sends "bye" after the code and
    // expects just the two bytes 0x0f 0xa0. An empty close gets an empty echo, though it is logged
    // as 1005.
    ExpectCloseFrame(*client, c.echo);
    EXPECT_TRUE(client->ReadsEndOfStream());
    EXPECT_EQ(MessagesAfter(server_->Log(), log_before), c.logged);
  }
}

TEST_F(WebSocketServerTest, ProtocolProblemsGetClose1002AndNoLog) {
  struct Case {
    std::string frame;
    std::string reason;
  };
  // Each frame breaks one framing rule. 0xc1 is 0x81 with the reserved bit 0x40 added, 0x03 0xec
  // is 3 * 256 + 236 = 1004, and the final 0x80 continues a message that was never begun.
  const std::vector<Case> cases = {
      {RawClient::EncodeFrame(0x81, kToolsList, false), "bad MASK"},
      {RawClient::EncodeFrame(0xc1, kToolsList), "RSV1 set"},
      {RawClient::EncodeFrame(0x88, "\x03\xec"), "bad close code 1004"},
      {RawClient::EncodeFrame(0x88, "\x03"), "bad close payload of 1 byte"},
      {RawClient::EncodeFrame(0x80, kToolsList), "continuation after FIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::unique_ptr<RawClient> client = Connect();
    const std::size_t log_before = server_->Log().size();
    client->Send(c.frame);
    ExpectCloseFrame(*client, std::string("\x03\xea", 2) + c.reason);
    EXPECT_TRUE(client->ReadsEndOfStream());
    EXPECT_EQ(MessagesAfter(server_->Log(), log_before), "");
  }
}

TEST_F(WebSocketServerTest, DroppedConnectionIsClosedSilently) {
  const std::size_t idle_files = OpenFiles();
  // The first client leaves without a word, the second in the middle of a frame header: 0xfe is
  // the mask bit plus 126, which announces a two-byte length, but only one of those bytes follows.
  for (const std::string& last_words : {std::string(), std::string("\x81\xfe\x01", 3)}) {
    const std::unique_ptr<RawClient> client = Connect();
    const std::size_t log_before = server_->Log().size();
    client->Send(last_words);
    client->Close();
    // The descriptor count falling back shows that the server has let go of the connection.
    // Checking the log only after that keeps a late message from being missed.
    EXPECT_TRUE(Eventually([&] { return OpenFiles() <= idle_files; }));
    EXPECT_EQ(MessagesAfter(server_->Log(), log_before), "");
  }
}

TEST_F(WebSocketServerTest, DataSentBeforeTheHandshakeReplyIsRefused) {
  RawClient client(port());
  // The frame travels in the same write as the upgrade request, so it arrives before any reply
  // could. An empty string means the connection ended, or stayed silent, without a single reply
  // byte.
  EXPECT_EQ(client.Upgrade(RawClient::EncodeFrame(0x81, kToolsList)), "");
  EXPECT_TRUE(server_->WaitForLog(
      "WebSocket upgrade error: websocket: client sent data before handshake is complete\n"));
  EXPECT_THAT(server_->Log(), Not(HasSubstr("New WebSocket connection")));
}

TEST_F(WebSocketServerTest, ManyConnectionsAtOnce) {
  const std::size_t idle_files = OpenFiles();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<RawClient>(port()));
    ASSERT_EQ(clients.back()->Upgrade(), kHandshakeReply);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // Every client sends before any reads, and each uses its index as the id, so a reply delivered
    // to the wrong connection shows up as a mismatch below.
    clients[i]->SendText(Call(std::to_string(i), "tools/list"));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ExpectTextFrame(*clients[i], ReplyTo(Call(std::to_string(i), "tools/list")));
  }
  // Destroying the clients closes their sockets without a close frame, so the server has to clean
  // up 200 dropped connections.
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return OpenFiles() <= idle_files; }));
}

TEST_F(WebSocketServerTest, IndependentClientIsServed) {
  const Result<Value> seen = RunIndependentClient(port());
  ASSERT_TRUE(seen.ok()) << seen.failure().message();
  const auto text_of = [&](std::string_view key) { return TextOf(*seen, key); };

  // Each name serves both as the key in the client's report and as the id of the message it sent.
  // TextOf yields "<missing>" for an absent key, which then fails the comparison.
  for (const std::string id : {"text", "binary", "fragments"}) {
    EXPECT_EQ(text_of(id), ReplyTo(Call(id, "tools/list")));
  }
  EXPECT_EQ(text_of("not_json"), ReplyTo("not json"));
  EXPECT_THAT(text_of("big"), HasSubstr(R"("id":"big")"));
  EXPECT_EQ(seen->as_map().find("close_code")->as_double(), 1000);
  EXPECT_TRUE(server_->WaitForLog("WebSocket error: websocket: close 1000 (normal): done\n"));
}

constexpr std::string_view kSecret = "s3cret-Token";

class AuthSecretTest : public WebSocketServerTest {
 protected:
  Environment ServerEnvironment() const override {
    return {{"MCP_AUTH_SECRET", std::string(kSecret)}};
  }
};

TEST_F(AuthSecretTest, UpgradeWithoutTheSecretGets401) {
  // The origin matches the Host, so the origin check passes and only the credentials can cause the
  // refusal. The second credential is the secret with one character added, which a prefix
  // comparison would let through.
  const std::string origin = "Origin: http://" + host() + "\r\n";
  for (const std::string credentials : {"", "Authorization: Bearer s3cret-Token2\r\n",
                                        "Authorization: Basic czNjcmV0LVRva2Vu\r\n"}) {
    SCOPED_TRACE(credentials);
    const HttpResponse response =
        Send(HttpRequest("GET", "/", host(), kUpgradeHeaders + origin + credentials));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, "Unauthorized\n");
    std::multimap<std::string, std::string> headers(response.headers.begin(),
                                                    response.headers.end());
    headers.erase("Date");
    headers.erase("Content-Length");
    EXPECT_EQ(headers, (std::multimap<std::string, std::string>{
                           {"Access-Control-Allow-Credentials", "true"},
                           {"Access-Control-Allow-Origin", "*"},
                           {"Content-Type", "text/plain; charset=utf-8"},
                           {"Vary", "Origin"},
                           {"WWW-Authenticate", "Bearer"},
                           {"X-Content-Type-Options", "nosniff"}}));
  }
  EXPECT_TRUE(server_->WaitForLog("WebSocket upgrade error: websocket: unauthorized"));
  // One refused credential contains the whole secret, so logging the Authorization header would
  // fail this check too.
  EXPECT_THAT(server_->Log(), Not(HasSubstr(std::string(kSecret))));
  EXPECT_THAT(server_->Log(), Not(HasSubstr("New WebSocket connection")));
}

TEST_F(AuthSecretTest, ProtocolRefusalsComeFirstAndTheSecretOpensTheEndpoint) {
  // Neither request carries the secret, yet they get 400 and 405 and not 401, which shows that the
  // protocol checks run before the credentials are looked at.
  EXPECT_EQ(Send(HttpRequest("GET", "/", host(), "")).status, 400);
  EXPECT_EQ(Send(HttpRequest("POST", "/", host(), kUpgradeHeaders)).status, 405);
  RawClient client(port());
  EXPECT_EQ(client.Handshake(HttpRequest(
                "GET", "/", host(),
                kUpgradeHeaders + ("Authorization: Bearer " + std::string(kSecret) + "\r\n"))),
            kHandshakeReply);
  client.SendText(kToolsList);
  // The reply is matched by its content because ReplyTo sends no Authorization header.
  const std::optional<Frame> reply = client.ReadFrame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(reply->payload, HasSubstr(R"("id":"1","result")"));
}

class MessageBoundTest : public WebSocketServerTest {
 protected:
  Environment ServerEnvironment() const override { return {{"MCP_MAX_MESSAGE_BYTES", "64"}}; }
};

TEST_F(MessageBoundTest, MessageOverTheBoundGetsClose1009) {
  const std::unique_ptr<RawClient> client = Connect();
  const std::size_t log_before = server_->Log().size();
  // Exactly 64 bytes must pass and 65 must not, so the bound is inclusive. Spaces are enough,
  // because the size alone decides; the first message is still answered just as over HTTP.
  client->SendText(std::string(64, ' '));
  ExpectTextFrame(*client, ReplyTo(std::string(64, ' ')));
  client->SendText(std::string(65, ' '));
  // 0x03 0xf1 is 1009. The hex escape ends at the "m" because that is no hex digit; a reason
  // beginning with a to f would be drawn into the escape and would need a separate literal.
  ExpectCloseFrame(*client, "\x03\xf1message too big");
  EXPECT_TRUE(client->ReadsEndOfStream());
  EXPECT_EQ(MessagesAfter(server_->Log(), log_before), "");
}

class MemoryBudgetTest : public WebSocketServerTest {
 protected:
  Environment ServerEnvironment() const override { return {{"MCP_MAX_BUFFERED_BYTES", "1000"}}; }
};

TEST_F(MemoryBudgetTest, AMessageThatWouldPassTheBudgetGetsClose1013) {
  const std::unique_ptr<RawClient> client = Connect();
  client->SendText(kToolsList);
  ExpectTextFrame(*client, ReplyTo(kToolsList));
  // 5000 bytes exceed the budget of 1000 but lie far below the default message bound, so the close
  // code is 1013 (0x03 0xf5) and not 1009.
  client->SendText(std::string(5000, ' '));
  ExpectCloseFrame(*client, "\x03\xf5server is busy");
  EXPECT_TRUE(client->ReadsEndOfStream());
}

// Room for two messages of 4 MiB, or for none beside one that claims 8.
class ClaimedLengthTest : public WebSocketServerTest {
 protected:
  Environment ServerEnvironment() const override {
    return {{"MCP_MAX_BUFFERED_BYTES", std::to_string(8 << 20)}};
  }

  // The start of a masked text message of `claimed` bytes that is not its
  // last fragment, followed by a few bytes of it.
  static std::string FrameClaiming(std::uint64_t claimed) {
    // 0x01 is a text frame that is not final, and 0xff is the mask bit plus 127, which announces
    // an eight-byte length. The loop writes that length high byte first: 4 << 20 becomes five zero
    // bytes, then 0x40 and two more zero bytes.
    std::string frame = "\x01\xff";
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(claimed >> shift);
    return frame + "\x01\x02\x03\x04" + "     ";
  }
};

TEST_F(ClaimedLengthTest, FramesClaimingHugeMessagesTakeNoBudgetFromOthers) {
  std::vector<std::unique_ptr<RawClient>> claimers;
  // Eight claims of 4 MiB add up to 32 MiB against a budget of 8 MiB, while only 40 payload bytes
  // really arrive. Were the claimed length charged up front, two of these connections would use up
  // everything. The vector keeps them all open to the end of the test.
  for (int i = 0; i < 8; ++i) {
    claimers.push_back(Connect());
    claimers.back()->Send(FrameClaiming(std::uint64_t{4} << 20));
  }
  const std::unique_ptr<RawClient> client = Connect();
  // Leading whitespace is valid JSON, so a message of just over 1 MiB must get the same reply as
  // the bare call. The HTTP request below repeats this while the claims are still pending.
  client->SendFrame(0x01, std::string(1 << 20, ' '));
  client->SendFrame(0x80, kToolsList);
  ExpectTextFrame(*client, ReplyTo(kToolsList));
  const std::string padded_call = std::string(1 << 20, ' ') + kToolsList;
  EXPECT_EQ(ReplyTo(padded_call), ReplyTo(kToolsList));
}

class OrderlyStopTest : public WebSocketServerTest {
 protected:
  Environment ServerEnvironment() const override { return {{"MCP_SHUTDOWN_GRACE", "10"}}; }
};

TEST_F(OrderlyStopTest, PeersGetClose1001AndTheProcessEndsWithZero) {
  const std::unique_ptr<RawClient> client = Connect();
  client->SendText(kToolsList);
  ExpectTextFrame(*client, ReplyTo(kToolsList));
  // The exchange above shows that the connection is being served when the signal comes. The server
  // opens the close itself with 1001 (0x03 0xe9) and no reason; the client's answering close
  // completes the handshake before the end of stream and the exit status are checked.
  server_->Signal(SIGTERM);
  ExpectCloseFrame(*client, "\x03\xe9");
  client->SendFrame(0x88, "\x03\xe9");
  EXPECT_TRUE(client->ReadsEndOfStream());
  EXPECT_EQ(server_->WaitForExit(), 0);
}

}  // namespace
}  // namespace mcp::testing
