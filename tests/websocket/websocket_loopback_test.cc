// The endpoint over real loopback sockets, driven frame by frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "tests/websocket/websocket_test_peer.h"
#include "transport/websocket_frame.h"

namespace mcp::testing {
namespace {

constexpr char kToolsList[] = R"({"jsonrpc":"2.0","id":"1","method":"tools/list"})";

// The parts are pasted in without escaping, so id and method must not contain quotes, backslashes
// or control characters.
std::string Request(const std::string& id, const std::string& method) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"("})";
}

// The same holds for the blob. Its size is all that comes back, which keeps the reply short
// however large the request is.
std::string SizeRequest(const std::string& blob) {
  return R"({"jsonrpc":"2.0","id":"big","method":"test/size","params":{"blob":")" + blob + R"("}})";
}

// Problems come back as marker texts rather than failures, so a comparison with the expected id
// fails and prints what was wrong. JSON that is not an object also counts as not JSON.
std::string IdOf(const std::string& json) {
  Result<Value> value = ReadJson(json);
  if (!value.ok() || !value->is_map()) return "<not JSON>";
  const Value* id = value->as_map().find("id");
  return std::string(id != nullptr && id->is_string() ? id->as_string() : "<no id>");
}

class WebSocketLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = std::make_unique<WebSocketTestServer>(max_message_bytes_);
    // The handler uses the blob without checking that it is there, so a test that calls test/size
    // must send params with a string under that name.
    server().RegisterHandler("test/size", [](const RequestContext&, const Value& params) {
      return Result<Value>(Value::Map{{"size", params.as_map().find("blob")->as_string().size()}});
    });
  }

  Server& server() { return endpoint_->server(); }

  // A client past the handshake.
  std::unique_ptr<RawClient> Connect() {
    // The checks are EXPECT because ASSERT can only be used in functions that return void. A
    // failed handshake therefore still hands back a client, and the test runs on with it.
    auto client = std::make_unique<RawClient>(endpoint_->port());
    EXPECT_TRUE(client->connected());
    EXPECT_TRUE(client->Upgrade().starts_with("HTTP/1.1 101 "));
    return client;
  }

  // The reply the endpoint must send for `request`: whatever the dispatch gives.
  std::string ReplyTo(std::string_view request) { return server().handleMessage({}, request); }

  void ExpectTextFrame(RawClient& client, const std::string& payload) {
    const std::optional<Frame> frame = client.ReadFrame();
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(frame.has_value());
    // 0x81 is a final text frame: the FIN bit 0x80 plus opcode 1.
    EXPECT_EQ(frame->first_byte, 0x81);
    EXPECT_EQ(frame->payload, payload);
  }

  // The server ended the connection and dropped it from the registry.
  void ExpectConnectionEnded(RawClient& client) {
    EXPECT_TRUE(client.ReadsEndOfStream());
    // This waits for the server to have no connections at all, so it suits only tests whose other
    // clients are already gone.
    EXPECT_TRUE(Eventually([&] { return server().connectionCount() == 0; }));
  }

  // SetUp reads this when it builds the endpoint. A derived fixture must change it in its
  // constructor, which runs before SetUp; a change in the test body comes too late.
  std::size_t max_message_bytes_ = kDefaultMaxMessageBytes;
  // Declared before the endpoint and so destroyed after it: the capture is still there while the
  // server shuts down.
  LogCapture log_;
  std::unique_ptr<WebSocketTestServer> endpoint_;
};

TEST_F(WebSocketLoopbackTest, HandshakeIsExactAndTheConnectionIsRegisteredAndLogged) {
  RawClient client(endpoint_->port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.Upgrade(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The handshake reply can reach the client before the server has registered the connection,
  // hence the polling.
  EXPECT_TRUE(Eventually([&] { return server().connectionCount() == 1; }));
  // The connection is registered first and logged right after.
  EXPECT_TRUE(
      Eventually([&] { return log_.Contains("New WebSocket connection from 127.0.0.1:"); }));
  client.Close();
  EXPECT_TRUE(Eventually([&] { return server().connectionCount() == 0; }));
  // A peer that drops the connection without a close frame is not reported as an error.
  EXPECT_FALSE(log_.Contains("WebSocket error"));
}

TEST_F(WebSocketLoopbackTest, DataSentBeforeTheHandshakeReplyIsRefused) {
  RawClient client(endpoint_->port());
  ASSERT_TRUE(client.connected());
  // The frame goes out with the upgrade request, ahead of any reply. The server must then send
  // nothing at all, not even an HTTP error, so the text read is empty.
  EXPECT_EQ(client.Upgrade(RawClient::EncodeFrame(0x81, kToolsList)), "");
  EXPECT_TRUE(Eventually([&] {
    return log_.Contains(
        "WebSocket upgrade error: websocket: client sent data before handshake is complete\n");
  }));
  // Checked only after the refusal has been logged, when the server has made its decision.
  EXPECT_FALSE(log_.Contains("New WebSocket connection"));
  EXPECT_EQ(server().connectionCount(), 0u);
}

TEST_F(WebSocketLoopbackTest, TextAndBinaryRequestsGetOneTextFrameEach) {
  std::unique_ptr<RawClient> client = Connect();
  client->SendText(kToolsList);
  ExpectTextFrame(*client, ReplyTo(kToolsList));
  // 0x82 is a binary frame. It is dispatched like text, and the answer is still a text frame.
  client->SendFrame(0x82, kToolsList);
  ExpectTextFrame(*client, ReplyTo(kToolsList));
}

TEST_F(WebSocketLoopbackTest, BackToBackRequestsAndNonJsonAreAnsweredInOrder) {
  std::unique_ptr<RawClient> client = Connect();
  // Text that is not JSON, an unknown method and an empty message each get one reply too. Skipping
  // any of them would shift the later replies and fail the comparison.
  const std::vector<std::string> requests = {Request("a", "tools/list"), "not json at all",
                                             Request("b", "nope"), "", Request("c", "initialize")};
  std::string burst;
  for (const std::string& request : requests) burst += RawClient::EncodeFrame(0x81, request);
  // All five frames leave in one write, so the server has to find the frame borders itself and
  // keep the order.
  client->Send(burst);
  for (const std::string& request : requests) ExpectTextFrame(*client, ReplyTo(request));
}

TEST_F(WebSocketLoopbackTest, FragmentsAreJoinedAndPingsBetweenThemAnswered) {
  std::unique_ptr<RawClient> client = Connect();
  const std::string request = Request("frag", "tools/list");
  client->SendFrame(0x01, request.substr(0, 10));
  client->SendFrame(0x89, "abc");
  const std::optional<Frame> pong = client->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->first_byte, 0x8a);
  EXPECT_EQ(pong->payload, "abc");
  // The message continues with five bytes, an unrequested pong, an empty fragment and the final
  // rest. Neither the pong nor the empty fragment may end the message or cause an answer, so the
  // next frame read is the reply to the joined request.
  client->Send(RawClient::EncodeFrame(0x00, request.substr(10, 5)) +
               RawClient::EncodeFrame(0x8a, "unasked pong") + RawClient::EncodeFrame(0x00, "") +
               RawClient::EncodeFrame(0x80, request.substr(15)));
  ExpectTextFrame(*client, ReplyTo(request));
}

TEST_F(WebSocketLoopbackTest, ClosesAreEchoedAndLoggedUnlessGoingAway) {
  for (const CloseCase& c : CloseCases()) {
    SCOPED_TRACE(c.logged);
    // The log keeps growing over all cases, so its length before the connection marks where this
    // case begins.
    const std::string log_before = log_.Text();
    std::unique_ptr<RawClient> client = Connect();
    client->SendFrame(0x88, c.payload);
    const std::optional<Frame> echo = client->ReadFrame();
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->first_byte, 0x88);
    EXPECT_EQ(echo->payload, c.echo);
    ExpectConnectionEnded(*client);
    const std::string logged = log_.Text().substr(log_before.size());
    // The first new line reports the connection itself and is cut off; the remainder must match
    // exactly, which also shows when a close is logged that should not be. The text is read only
    // after the connection has ended.
    EXPECT_EQ(logged.substr(logged.find('\n') + 1), c.logged);
  }
}

TEST_F(WebSocketLoopbackTest, ConnectionsThatOpenAfterTheHubWentAwayGoAwayAtOnce) {
  // The handshake still succeeds after this call. The first frame from the server is then a close
  // with code 1001, 0x03e9.
  endpoint_->hub().GoAway();
  const std::unique_ptr<RawClient> client = Connect();
  const std::optional<Frame> close = client->ReadFrame();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->first_byte, 0x88);
  EXPECT_EQ(close->payload, std::string("\x03\xe9", 2));
}

TEST_F(WebSocketLoopbackTest, ProtocolProblemsGetClose1002WithTheirTextAndNoLog) {
  struct Case {
    std::vector<std::string> frames;
    std::string reason;
  };
  // None of these messages may reach the dispatch: the first frame that comes back has to be the
  // close.
  const std::string hello = R"({"jsonrpc":"2.0"})";
  // The first byte carries the fault in many cases: 0xb1 is FIN, RSV2, RSV3 and opcode 1. The
  // false argument leaves the mask out. "data before FIN" takes two frames, one that opens a
  // message and one that starts another before the first is finished. In the last case 0xc3 calls
  // for a continuation byte, which 0x28 is not.
  const std::vector<Case> cases = {
      {{RawClient::EncodeFrame(0xc1, hello)}, "RSV1 set"},
      {{RawClient::EncodeFrame(0xb1, hello)}, "RSV2 set, RSV3 set"},
      {{RawClient::EncodeFrame(0x83, hello)}, "bad opcode 3"},
      {{RawClient::EncodeFrame(0x81, hello, false)}, "bad MASK"},
      {{RawClient::EncodeFrame(0x89, std::string(126, 'p'))}, "len > 125 for control"},
      {{RawClient::EncodeFrame(0x09, "abc")}, "FIN not set on control"},
      {{RawClient::EncodeFrame(0x80, hello)}, "continuation after FIN"},
      {{RawClient::EncodeFrame(0x01, hello), RawClient::EncodeFrame(0x81, hello)},
       "data before FIN"},
      {{RawClient::EncodeFrame(0x88, "\x03\xec")}, "bad close code 1004"},
      {{RawClient::EncodeFrame(0x88, "\x03\xe8\xc3\x28")}, "invalid utf8 payload in close frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::unique_ptr<RawClient> client = Connect();
    for (const std::string& frame : c.frames) client->Send(frame);
    const std::optional<Frame> close = client->ReadFrame();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->first_byte, 0x88);
    // 0x03ea is 1002, followed by the problem text as the reason.
    EXPECT_EQ(close->payload, std::string("\x03\xea", 2) + c.reason);
    ExpectConnectionEnded(*client);
  }
  EXPECT_FALSE(log_.Contains("WebSocket error"));
}

TEST_F(WebSocketLoopbackTest, DroppedTransportEndsSilently) {
  // The client leaves either between frames or in the middle of a header: 0xfe announces two
  // length bytes and a mask key, but only one length byte arrives. Both must end without a log
  // entry.
  for (const std::string& last_words : {std::string(), std::string("\x81\xfe\x01", 3)}) {
    std::unique_ptr<RawClient> client = Connect();
    // Without this wait the count could be zero because the connection was not registered yet, and
    // the check after the close would prove nothing.
    ASSERT_TRUE(Eventually([&] { return server().connectionCount() == 1; }));
    client->Send(last_words);
    client->Close();
    EXPECT_TRUE(Eventually([&] { return server().connectionCount() == 0; }));
  }
  EXPECT_FALSE(log_.Contains("WebSocket error"));
  EXPECT_FALSE(log_.Contains("WebSocket write error"));
}

TEST_F(WebSocketLoopbackTest, MessagesOfSeveralMegabytesAreReadWhole) {
  std::unique_ptr<RawClient> client = Connect();
  const std::string request = SizeRequest(std::string(5 << 20, 'x'));
  client->SendText(request);
  ExpectTextFrame(*client, ReplyTo(request));
  // The ping sits between two fragments of 3 MiB and a little over 2 MiB. Its pong must come
  // first, since the message is complete only with the last frame.
  client->Send(RawClient::EncodeFrame(0x01, request.substr(0, 3 << 20)) +
               RawClient::EncodeFrame(0x89, "still there?") +
               RawClient::EncodeFrame(0x80, request.substr(3 << 20)));
  const std::optional<Frame> pong = client->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->payload, "still there?");
  ExpectTextFrame(*client, ReplyTo(request));
}

// Broadcasts the peer never reads fill the kernel's buffers, so that nothing
// more can be written.
void Jam(Server& server, int megabytes) {
  // Each round sends one string of 1 MiB to every connection.
  for (int i = 0; i < megabytes; ++i) server.Broadcast(std::string(1 << 20, 'j'));
}

TEST_F(WebSocketLoopbackTest, AnswerThatCannotLeaveWithinASecondBreaksWriting) {
  std::unique_ptr<RawClient> client = Connect();
  ASSERT_TRUE(Eventually([&] { return server().connectionCount() == 1; }));
  // The amount matters. 8 MiB has to fill the buffers while the connection survives, so that the
  // pong and the reply are what fail to leave; the 24 MiB of the next test are enough to drop the
  // peer on their own.
  Jam(server(), 8);
  client->SendFrame(0x89, "abc");
  client->SendText(kToolsList);
  EXPECT_TRUE(Eventually([&] { return server().connectionCount() == 0; }));
  EXPECT_TRUE(log_.Contains("WebSocket write error: Connection timed out\n"));
}

TEST_F(WebSocketLoopbackTest, PeerThatDoesNotReadItsBroadcastsIsDropped) {
  std::unique_ptr<RawClient> client = Connect();
  ASSERT_TRUE(Eventually([&] { return server().connectionCount() == 1; }));
  Jam(server(), 24);
  EXPECT_TRUE(Eventually([&] { return server().connectionCount() == 0; }));
  // Dropping a peer that is too slow is not logged as a WebSocket error, unlike the failed write
  // above, which has its own message.
  EXPECT_FALSE(log_.Contains("WebSocket error"));
}

TEST_F(WebSocketLoopbackTest, IndependentClientIsServed) {
  const Result<Value> seen = RunIndependentClient(endpoint_->port());
  ASSERT_TRUE(seen.ok()) << seen.failure().message();
  const auto text_of = [&](std::string_view key) { return TextOf(*seen, key); };

  // No subprotocol is agreed on.
  EXPECT_TRUE(seen->as_map().find("subprotocol")->is_null());
  // Each name serves both as the key in the client's results and as the id of the request it sent.
  for (const std::string id : {"text", "binary", "fragments"}) {
    EXPECT_EQ(text_of(id), ReplyTo(Request(id, "tools/list")));
  }
  EXPECT_EQ(text_of("not_json"), ReplyTo("not json"));
  EXPECT_EQ(text_of("big"), ReplyTo(SizeRequest(std::string(5 << 20, 'x'))));
  EXPECT_EQ(seen->as_map().find("close_code")->as_double(), 1000);
  // The echoed close carries the code without the reason; the client's own reason, "done", shows
  // up only in the server's log.
  EXPECT_EQ(text_of("close_reason"), "");
  EXPECT_TRUE(Eventually(
      [&] { return log_.Contains("WebSocket error: websocket: close 1000 (normal): done\n"); }));
}

class SmallMessageBoundTest : public WebSocketLoopbackTest {
 protected:
  SmallMessageBoundTest() { max_message_bytes_ = 1000; }
};

TEST_F(SmallMessageBoundTest, BoundCountsAllFragmentsOfOneMessage) {
  std::unique_ptr<RawClient> client = Connect();
  // A message of exactly 1000 bytes is still accepted. The two fragments after it are each within
  // the bound but add up to 1001, so the count has to run over the whole message and not restart
  // with each frame.
  client->SendText(std::string(1000, ' '));
  ExpectTextFrame(*client, ReplyTo(std::string(1000, ' ')));
  client->SendFrame(0x01, std::string(600, ' '));
  client->SendFrame(0x80, std::string(401, ' '));
  const std::optional<Frame> close = client->ReadFrame();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->first_byte, 0x88);
  // 0x03f1 is 1009.
  EXPECT_EQ(close->payload,
            "\x03\xf1"
            "message too big");
  ExpectConnectionEnded(*client);
  EXPECT_FALSE(log_.Contains("WebSocket error"));
}

TEST_F(WebSocketLoopbackTest, ManyConnectionsAtOnce) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(Connect());
  // All connections are open before the first request is sent, and each must get back the reply
  // with its own id.
  EXPECT_TRUE(Eventually([&] { return server().connectionCount() == 64; }));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i]->SendText(Request(std::to_string(i), "tools/list"));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ExpectTextFrame(*clients[i], ReplyTo(Request(std::to_string(i), "tools/list")));
  }
  // Destroying the clients closes their sockets, and the server has to notice all 64.
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return server().connectionCount() == 0; }));
}

TEST_F(WebSocketLoopbackTest, BroadcastReachesEveryConnectionWithoutSplittingReplies) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect());
  ASSERT_TRUE(Eventually([&] { return server().connectionCount() == 3; }));

  constexpr int kRounds = 200;
  const std::string padding(20000, 'p');  // long enough to need several writes
  // The broadcasts run on their own thread while the server answers the burst, so both kinds of
  // frame compete for the first connection.
  std::thread broadcaster([&] {
    for (int i = 0; i < kRounds; ++i) {
      server().Broadcast(Value::Map{{"id", "note" + std::to_string(i)}, {"padding", padding}});
    }
  });
  std::string burst;
  for (int i = 0; i < kRounds; ++i)
    burst += RawClient::EncodeFrame(0x81, Request(std::to_string(i), "tools/list"));
  clients[0]->Send(burst);
  // No client reads before this point, so about 4 MB of broadcasts (200 times 20000 bytes) pile up
  // for each. Raising either number a lot would run into the limit at which slow peers are
  // dropped.
  broadcaster.join();

  for (std::size_t c = 0; c < clients.size(); ++c) {
    int replies = 0;
    int notes = 0;
    const int expected_replies = c == 0 ? kRounds : 0;
    // Replies and notes may interleave in any way, so the loop counts them separately and ends
    // when both are complete. Within each kind the order is strict. A frame written into the
    // middle of another would show as a wrong first byte or an id that cannot be read.
    while (replies < expected_replies || notes < kRounds) {
      const std::optional<Frame> frame = clients[c]->ReadFrame();
      ASSERT_TRUE(frame.has_value());
      ASSERT_EQ(frame->first_byte, 0x81);
      const std::string id = IdOf(frame->payload);
      if (id.starts_with("note")) {
        ASSERT_EQ(id, "note" + std::to_string(notes++));
      } else {
        ASSERT_EQ(id, std::to_string(replies++));
      }
    }
  }
}

TEST_F(WebSocketLoopbackTest, BroadcastOfAnUnencodableValueSendsNothing) {
  std::unique_ptr<RawClient> client = Connect();
  ASSERT_TRUE(Eventually([&] { return server().connectionCount() == 1; }));
  // Infinity has no JSON form, so this value cannot be encoded. The next frame the client sees
  // must be the one for "after", which shows that nothing was sent for it, not even an empty
  // frame, and that the connection stayed usable.
  server().Broadcast(Value::Map{{"x", std::numeric_limits<double>::infinity()}});
  server().Broadcast("after");
  ExpectTextFrame(*client, R"("after")");
}

}  // namespace
}  // namespace mcp::testing
