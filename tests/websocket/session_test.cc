// Sessions as the transports carry them, against a fixture server whose
// tools talk to their clients (tests/support/session_fixture_server.cc):
// notifications reach the client whose request sent them and nobody else,
// a client's response completes a server request, a cancellation reaches the
// running handler, and a tool that blocks holds up no other request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/transport/connection_limits.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"
#include "tests/websocket/websocket_test_peer.h"

namespace mcp::testing {
namespace {

using quillmar::testing::ServerProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kFixture[] = QUILLMAR_BINARY_DIR "/tests/session_fixture_server";

constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":)"
    R"("2025-06-18","capabilities":{"roots":{}},"clientInfo":{"name":"t","version":"1"}}})";
constexpr char kInitialized[] = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
constexpr char kLogsAtInfo[] =
    R"({"jsonrpc":"2.0","id":"level","method":"logging/setLevel","params":{"level":"info"}})";

std::string Call(int id, std::string_view tool, std::string_view arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
         std::string(arguments) + R"(,"_meta":{"progressToken":"p)" + std::to_string(id) +
         R"("}}})";
}

std::string Ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}

// What a message is, for the tests to match: its method when it has one,
// else "reply <id>"; with the text of a tool result.
struct Seen {
  std::string kind;
  std::string text;
  Value message;
};

Seen Classify(std::string_view json) {
  Result<Value> read = ReadJson(json);
  if (!read.ok() || !read->is_map()) return {"unreadable", std::string(json), Value()};
  Seen seen{"", "", *read};
  if (const Value* method = read->find("method"); method != nullptr && method->is_string()) {
    seen.kind = std::string(method->as_string());
  } else if (const Value* id = read->find("id")) {
    seen.kind = "reply " + WriteJson(*id).value();
  }
  if (const Value* result = read->find("result"); result != nullptr && result->is_map()) {
    if (const Value* content = result->find("content");
        content != nullptr && content->is_list() && !content->as_list().empty()) {
      if (const Value* text = content->as_list()[0].find("text"); text && text->is_string()) {
        seen.text = std::string(text->as_string());
      }
    }
  }
  return seen;
}

// A standard client over one WebSocket, initialized and asking for logs
// unless told otherwise.
class WebSocketPeer {
 public:
  explicit WebSocketPeer(int port, bool initialize = true)
      : client_(static_cast<std::uint16_t>(port)) {
    const std::string head = client_.Handshake(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Protocol: mcp\r\n\r\n");
    EXPECT_THAT(head, StartsWith("HTTP/1.1 101 "));
    if (!initialize) return;
    Send(kInitialize);
    EXPECT_EQ(Next().kind, R"(reply "init")");
    Send(kInitialized);
    Send(kLogsAtInfo);
    EXPECT_EQ(Next().kind, R"(reply "level")");
  }

  void Send(std::string_view message) { client_.SendText(message); }
  // The next message but an announcement of the tools, which the fixture
  // adds as it starts and may announce to a client that came quickly.
  Seen Next() {
    for (;;) {
      std::optional<Frame> frame = client_.ReadFrame();
      if (!frame) return Seen{"nothing", "", Value()};
      Seen seen = Classify(frame->payload);
      if (seen.kind != "notifications/tools/list_changed") return seen;
    }
  }
  // The kinds of the messages up to and including the reply `kind`.
  std::vector<std::string> KindsUntil(const std::string& kind, Seen* last = nullptr) {
    std::vector<std::string> kinds;
    for (Seen seen = Next();; seen = Next()) {
      kinds.push_back(seen.kind);
      if (seen.kind == kind || seen.kind == "nothing") {
        if (last != nullptr) *last = seen;
        return kinds;
      }
    }
  }

 private:
  RawClient client_;
};

std::unique_ptr<ServerProcess> StartFixture(const std::vector<std::string>& args = {}) {
  const int port = quillmar::testing::FreePort();
  std::unique_ptr<ServerProcess> fixture =
      args.empty()
          ? ServerProcess::Spawn({{"MCP_PORT", std::to_string(port)}}, kFixture)
          : ServerProcess::SpawnPiped({{"MCP_PORT", std::to_string(port)}}, args, kFixture);
  EXPECT_NE(fixture, nullptr);
  if (fixture != nullptr) {
    EXPECT_TRUE(fixture->WaitUntilListening(port));
  }
  return fixture;
}

const std::vector<std::string> kChattyCall = {"notifications/progress", "notifications/message",
                                              "reply 1"};

TEST(WebSocketSessionTest, NotificationsReachOnlyTheirOwnClient) {
  const auto fixture = StartFixture();
  ASSERT_NE(fixture, nullptr);
  WebSocketPeer caller(fixture->port());
  WebSocketPeer bystander(fixture->port());
  caller.Send(Call(1, "chatty"));
  EXPECT_EQ(caller.KindsUntil("reply 1"), kChattyCall);
  // The bystander's first message after all that is its own reply.
  bystander.Send(Ping(2));
  EXPECT_EQ(bystander.Next().kind, "reply 2");
}

TEST(WebSocketSessionTest, TheClientsResponseCompletesTheServersRequest) {
  const auto fixture = StartFixture();
  ASSERT_NE(fixture, nullptr);
  WebSocketPeer client(fixture->port());
  client.Send(Call(1, "ask"));
  const Seen request = client.Next();
  ASSERT_EQ(request.kind, "roots/list");
  client.Send(R"({"jsonrpc":"2.0","id":)" + WriteJson(*request.message.find("id")).value() +
              R"(,"result":{"roots":[{"uri":"file:///from-the-client"}]}})");
  Seen reply;
  client.KindsUntil("reply 1", &reply);
  EXPECT_THAT(reply.text, HasSubstr("file:///from-the-client"));
}

TEST(WebSocketSessionTest, ACancelledRequestsHandlerSeesTheCancellation) {
  const auto fixture = StartFixture();
  ASSERT_NE(fixture, nullptr);
  WebSocketPeer client(fixture->port());
  client.Send(Call(1, "await_cancel"));
  client.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  // The cancelled request gets no reply; the count says its handler saw it.
  EXPECT_TRUE(Eventually([&] {
    client.Send(Call(2, "cancellations"));
    Seen reply;
    client.KindsUntil("reply 2", &reply);
    return reply.text == "1";
  }));
}

TEST(WebSocketSessionTest, ABlockingToolHoldsUpNoOtherRequest) {
  const auto fixture = StartFixture();
  ASSERT_NE(fixture, nullptr);
  WebSocketPeer sleeper(fixture->port());
  WebSocketPeer other(fixture->port());
  sleeper.Send(Call(1, "sleep"));
  sleeper.Send(Ping(2));
  other.Send(Ping(3));
  EXPECT_EQ(other.Next().kind, "reply 3");
  // On its own connection too, the ping is answered before the sleep ends.
  EXPECT_EQ(sleeper.KindsUntil("reply 1"), (std::vector<std::string>{"reply 2", "reply 1"}));
}

// With as many requests running as a session may have, the next message is
// read only once one of them is answered.
TEST(WebSocketSessionTest, PastTheRequestsInFlightReadingWaits) {
  const auto fixture = StartFixture();
  ASSERT_NE(fixture, nullptr);
  WebSocketPeer client(fixture->port());
  const int in_flight = static_cast<int>(transport::kMaxRequestsInFlight);
  for (int id = 1; id <= in_flight; ++id) client.Send(Call(id, "sleep", R"({"ms":20})"));
  client.Send(Ping(0));
  const std::vector<std::string> before_ping = client.KindsUntil("reply 0");
  EXPECT_GT(before_ping.size(), 1u);
  int answered = static_cast<int>(before_ping.size()) - 1;
  while (answered < in_flight && client.Next().kind != "nothing") ++answered;
  EXPECT_EQ(answered, in_flight);
}

TEST(WebSocketSessionTest, ABroadcastReachesOnlyInitializedClients) {
  const auto fixture = StartFixture();
  ASSERT_NE(fixture, nullptr);
  WebSocketPeer caller(fixture->port());
  WebSocketPeer listener(fixture->port());
  WebSocketPeer stranger(fixture->port(), /*initialize=*/false);
  caller.Send(Call(1, "broadcast"));
  EXPECT_EQ(caller.KindsUntil("reply 1"),
            (std::vector<std::string>{"notifications/message", "reply 1"}));
  EXPECT_EQ(listener.Next().kind, "notifications/message");
  stranger.Send(Ping(2));
  EXPECT_EQ(stranger.Next().kind, "reply 2");
}

// A POST's reply is its one message to the client: what its handler sends
// meanwhile is dropped, a request to the client fails at once, and a reply
// that comes late is waited for.
TEST(HttpSessionTest, APostCarriesItsReplyAlone) {
  const auto fixture = StartFixture();
  ASSERT_NE(fixture, nullptr);
  struct Case {
    const char* tool;
    const char* arguments;
    bool is_error;
  };
  for (const Case& c : {Case{"chatty", "{}", false}, Case{"ask", "{}", true},
                        Case{"sleep", R"({"ms":50})", false}}) {
    SCOPED_TRACE(c.tool);
    const std::string call = Call(1, c.tool, c.arguments);
    const quillmar::testing::HttpResponse response =
        quillmar::testing::Roundtrip(fixture->port(),
                                     "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                     "application/json\r\nContent-Length: " +
                                         std::to_string(call.size()) + "\r\n\r\n" + call);
    ASSERT_EQ(response.status, 200);
    const Seen reply = Classify(response.body);
    EXPECT_EQ(reply.kind, "reply 1");
    const Value* result = reply.message.find("result");
    ASSERT_NE(result, nullptr) << response.body;
    const Value* is_error = result->find("isError");
    EXPECT_EQ(is_error != nullptr && is_error->is_bool() && is_error->as_bool(), c.is_error)
        << response.body;
  }
}

TEST(StdioSessionTest, NotificationsAndServerRequestsGoToTheStream) {
  const auto fixture = StartFixture({"--stdio"});
  ASSERT_NE(fixture, nullptr);
  WebSocketPeer bystander(fixture->port());
  const auto next = [&] {
    std::optional<std::string> line = fixture->ReadOutputLine();
    return line ? Classify(*line) : Seen{"nothing", "", Value()};
  };
  for (const char* message : {kInitialize, kInitialized, kLogsAtInfo}) {
    ASSERT_TRUE(fixture->WriteInput(std::string(message) + "\n"));
  }
  EXPECT_EQ(next().kind, R"(reply "init")");
  EXPECT_EQ(next().kind, R"(reply "level")");
  ASSERT_TRUE(fixture->WriteInput(Call(1, "chatty") + "\n" + Call(2, "ask") + "\n"));
  for (const std::string& kind : kChattyCall) EXPECT_EQ(next().kind, kind);
  const Seen request = next();
  ASSERT_EQ(request.kind, "roots/list");
  ASSERT_TRUE(fixture->WriteInput(R"({"jsonrpc":"2.0","id":)" +
                                  WriteJson(*request.message.find("id")).value() +
                                  R"(,"result":{"roots":[{"uri":"file:///piped"}]}})" + "\n"));
  const Seen reply = next();
  EXPECT_EQ(reply.kind, "reply 2");
  EXPECT_THAT(reply.text, HasSubstr("file:///piped"));
  // A reply made on another thread, and one made at once meanwhile.
  ASSERT_TRUE(fixture->WriteInput(Call(3, "sleep", R"({"ms":50})") + "\n" + Ping(4) + "\n"));
  EXPECT_EQ(next().kind, "reply 4");
  EXPECT_EQ(next().kind, "reply 3");
  bystander.Send(Ping(5));
  EXPECT_EQ(bystander.Next().kind, "reply 5");
  fixture->CloseInput();
  EXPECT_EQ(fixture->WaitForExit(), 0);
}

}  // namespace
}  // namespace mcp::testing
