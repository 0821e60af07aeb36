// Streamable HTTP against real servers: a POST answered with JSON or with an
// event stream, the sessions a client that initializes is issued (their id,
// stream, replay, end, expiry and cap), and the form without sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace quillmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Tools that send before they answer (see session_fixture_server.cc).
constexpr char kFixture[] = QUILLMAR_BINARY_DIR "/tests/session_fixture_server";

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":)"
    R"("2025-11-25","capabilities":{"roots":{}},"clientInfo":{"name":"t","version":"1"}}})";
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

std::string Call(int id, std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
         R"(","arguments":{},"_meta":{"progressToken":"p"}}})";
}

std::string Request(std::string_view method, std::string_view session = "",
                    std::string_view body = "", std::string_view extra = "") {
  std::string request = std::string(method) + " /mcp HTTP/1.1\r\nHost: localhost\r\n";
  request += "Accept: application/json, text/event-stream\r\n";
  if (!session.empty()) request.append("Mcp-Session-Id: ").append(session).append("\r\n");
  request += extra;
  if (!body.empty()) {
    request += "Content-Type: application/json\r\n";
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  return request.append("\r\n").append(body);
}

HttpResponse Post(int port, std::string_view body, std::string_view session = "") {
  return Roundtrip(port, Request("POST", session, body));
}

// Initializes a session and says so; its id.
std::string OpenSession(int port) {
  const HttpResponse response = Post(port, kInitialize);
  const std::string id = response.Header("Mcp-Session-Id").value_or("");
  EXPECT_EQ(Post(port, kInitialized, id).status, 202);
  return id;
}

// An event stream opened with GET, read as it comes.
class Stream {
 public:
  Stream(int port, std::string_view session, std::string_view extra = "") : connection_(port) {
    connection_.Send(Request("GET", session, "", extra));
    head_ = connection_.ReadUntil("\r\n\r\n").value_or("");
  }
  const std::string& head() const { return head_; }
  std::optional<std::string> Until(std::string_view marker) {
    return connection_.ReadUntil(marker);
  }

 private:
  RawConnection connection_;
  std::string head_;
};

class FixtureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const int port = FreePort();
    server_ = ServerProcess::Spawn({{"MCP_PORT", std::to_string(port)}}, kFixture);
    if (!server_->WaitUntilListening(port)) server_.reset();
    port_ = port;
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<ServerProcess> server_;
  static int port_;
};

std::unique_ptr<ServerProcess> FixtureTest::server_;
int FixtureTest::port_ = 0;

TEST_F(FixtureTest, AnswersWithJsonUnlessTheHandlerSendsFirst) {
  ASSERT_NE(server_, nullptr);
  const HttpResponse json = Post(port_, kPing);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  EXPECT_EQ(json.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(json.Header("Mcp-Session-Id"), std::nullopt);

  const HttpResponse streamed = Post(port_, Call(2, "chatty"));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(streamed.Header("X-Accel-Buffering"), "no");
  const std::size_t progress = streamed.body.find("notifications/progress");
  const std::size_t reply = streamed.body.find(R"("id":2,"result")");
  ASSERT_NE(progress, std::string::npos) << streamed.body;
  ASSERT_NE(reply, std::string::npos) << streamed.body;
  EXPECT_LT(progress, reply);
  EXPECT_THAT(streamed.body, MatchesRegex("(event: message\ndata: [^\n]+\n\n)+"));
}

TEST_F(FixtureTest, ASessionIsIssuedStreamedToAndEnded) {
  ASSERT_NE(server_, nullptr);
  const std::string id = OpenSession(port_);
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(OpenSession(port_), id);

  // A POST of the session that streams is resumable: a priming event, ids.
  const HttpResponse chatty = Post(port_, Call(3, "chatty"), id);
  EXPECT_THAT(chatty.body, HasSubstr("retry: 1000\ndata: \n\n"));
  EXPECT_THAT(chatty.body, MatchesRegex("(id: [0-9]+-[0-9]+\n(retry: 1000\n|event: message\n)"
                                        "data: [^\n]*\n\n)+"));
  // Named by its priming event, that POST's stream is replayed, reply and
  // all, and ends.
  const std::string priming = chatty.body.substr(4, chatty.body.find('\n') - 4);
  const HttpResponse replayed =
      Roundtrip(port_, Request("GET", id, "", "Last-Event-ID: " + priming + "\r\n"));
  EXPECT_EQ(replayed.status, 200);
  EXPECT_EQ(replayed.body, chatty.body.substr(chatty.body.find("\n\n") + 2));

  {
    Stream stream(port_, id);
    EXPECT_THAT(stream.head(), HasSubstr("Content-Type: text/event-stream"));
    ASSERT_TRUE(stream.Until("retry: 1000"));
    // A second stream for the same session is refused while this one is open.
    EXPECT_EQ(Roundtrip(port_, Request("GET", id)).status, 409);
    // Another client's call broadcasts; this session's stream carries it.
    EXPECT_EQ(Post(port_, Call(4, "broadcast")).status, 200);
    ASSERT_TRUE(stream.Until(R"("method":"notifications/message")"));
  }
  // Reconnecting from the priming event replays what followed it, once the
  // server has seen the first stream's client leave.
  std::unique_ptr<Stream> resumed;
  for (int attempt = 0; attempt < 50; ++attempt) {
    resumed = std::make_unique<Stream>(port_, id, "Last-Event-ID: 0-0\r\n");
    if (resumed->head().find(" 409 ") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::optional<std::string> replay = resumed->Until(R"("method":"notifications/message")");
  ASSERT_TRUE(replay);
  EXPECT_THAT(*replay, MatchesRegex("(.|\n)*id: 0-[0-9]+\nevent: message\ndata: (.|\n)*"));

  EXPECT_EQ(Roundtrip(port_, Request("DELETE", id)).status, 200);
  EXPECT_EQ(Post(port_, kPing, id).status, 404);
  EXPECT_EQ(Roundtrip(port_, Request("GET", id)).status, 404);
  EXPECT_EQ(Roundtrip(port_, Request("DELETE", id)).status, 404);
  EXPECT_EQ(Roundtrip(port_, Request("GET")).status, 400);
}

TEST_F(FixtureTest, AClientsPostedResponseCompletesTheServersRequest) {
  ASSERT_NE(server_, nullptr);
  const std::string id = OpenSession(port_);
  RawConnection call(port_);
  call.Send(Request("POST", id, Call(5, "ask")));
  const std::optional<std::string> asked = call.ReadUntil(R"("method":"roots/list")");
  ASSERT_TRUE(asked);
  const std::size_t request_id = asked->rfind(R"("id":)");
  ASSERT_NE(request_id, std::string::npos);
  const std::string number =
      asked->substr(request_id + 5, asked->find(',', request_id) - request_id - 5);
  const std::string response =
      R"({"jsonrpc":"2.0","id":)" + number + R"(,"result":{"roots":[{"uri":"file:///tmp/r"}]}})";
  EXPECT_EQ(Post(port_, response, id).status, 202);
  ASSERT_TRUE(call.ReadUntil(R"("id":5,"result")"));
  const std::optional<std::string> answered = call.ReadUntil("\n\n");
  ASSERT_TRUE(answered);
  EXPECT_THAT(*answered, HasSubstr("file:///tmp/r"));
}

TEST(CoreServerSessionsTest, ExpireAndAreCapped) {
  const auto server = ServerProcess::StartOnFreePort(
      {{"MCP_DIALECT", "standard"}, {"MCP_MAX_SESSIONS", "2"}, {"MCP_SESSION_IDLE_TIMEOUT", "1"}});
  ASSERT_NE(server, nullptr);
  const std::string first = OpenSession(server->port());
  const std::string second = OpenSession(server->port());
  EXPECT_EQ(Post(server->port(), kInitialize).status, 503);
  EXPECT_EQ(Post(server->port(), kPing, second).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(Post(server->port(), kPing, first).status, 404);
  EXPECT_FALSE(OpenSession(server->port()).empty());
}

// An open stream is idle between events: an orderly stop closes it and the
// process ends long before its grace would.
TEST(CoreServerSessionsTest, AnOrderlyStopEndsOpenStreams) {
  const auto server =
      ServerProcess::StartOnFreePort({{"MCP_DIALECT", "standard"}, {"MCP_SHUTDOWN_GRACE", "60"}});
  ASSERT_NE(server, nullptr);
  Stream stream(server->port(), OpenSession(server->port()));
  ASSERT_TRUE(stream.Until("retry: 1000"));
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  EXPECT_EQ(server->WaitForExit(std::chrono::seconds(15)), 0);
}

TEST(CoreServerSessionsTest, WithoutSessionsEveryPostStandsAlone) {
  const auto server =
      ServerProcess::StartOnFreePort({{"MCP_DIALECT", "standard"}, {"MCP_HTTP_SESSIONS", "off"}});
  ASSERT_NE(server, nullptr);
  const HttpResponse initialized = Post(server->port(), kInitialize);
  EXPECT_EQ(initialized.status, 200);
  EXPECT_EQ(initialized.Header("Mcp-Session-Id"), std::nullopt);
  for (const std::string_view method : {"GET", "DELETE"}) {
    const HttpResponse refused = Roundtrip(server->port(), Request(method, "abc"));
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.Header("Allow"), "POST");
  }
  EXPECT_EQ(Post(server->port(), kPing, "abc").status, 200);
}

// Without sessions the POSTs of one connection may share what serves them,
// but none sees what an earlier one set: its log level, or that it was
// initialized (which would let a broadcast reach it).
TEST(FixtureWithoutSessionsTest, APostSeesNothingOfTheOnesBeforeIt) {
  const int port = FreePort();
  const auto server = ServerProcess::Spawn(
      {{"MCP_PORT", std::to_string(port)}, {"MCP_HTTP_SESSIONS", "off"}}, kFixture);
  ASSERT_TRUE(server->WaitUntilListening(port));
  const std::string set_level =
      R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"debug"}})";
  const std::string initialized_batch =
      "[" + std::string(kInitialize) + "," + std::string(kInitialized) + "]";
  const struct {
    const char* name;
    std::string earlier;
    std::string later;
    bool streams;      // whether `later` is answered with an event stream
    const char* sent;  // what the answer to `later` holds (or not)
    bool holds;
  } cases[] = {
      {"log level", set_level, Call(2, "chatty"), true, "notifications/message", false},
      {"initialized", initialized_batch, Call(3, "broadcast"), false, "notifications/message",
       false},
      {"late answer",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":)"
       R"({"name":"sleep","arguments":{"ms":50}}})",
       Call(5, "chatty"), true, "notifications/progress", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port);
    ASSERT_TRUE(connection.Send(Request("POST", "", c.earlier)));
    EXPECT_EQ(connection.ReadResponse().status, 200);
    ASSERT_TRUE(connection.Send(Request("POST", "", c.later)));
    const HttpResponse later = connection.ReadResponse();
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.Header("Content-Type"),
              std::string(c.streams ? "text/event-stream" : "application/json"));
    EXPECT_EQ(later.body.find(c.sent) != std::string::npos, c.holds) << later.body;
  }
  // What one POST sets its own later messages see.
  const HttpResponse both = Post(port, "[" + set_level + "," + Call(6, "chatty") + "]");
  EXPECT_THAT(both.body, HasSubstr("notifications/message"));
  // A client that leaves while its answer is awaited: the answer comes once
  // the session is gone, and lands nowhere.
  {
    RawConnection connection(port);
    ASSERT_TRUE(connection.Send(Request("POST", "", Call(7, "ask"))));
    ASSERT_TRUE(connection.ReadUntil("roots/list"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Post(port, kPing).status, 200);
}

}  // namespace
}  // namespace quillmar::testing
