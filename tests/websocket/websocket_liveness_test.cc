// The running core server against WebSocket peers that hold on without doing
// their part: idle ones at the connection cap, one that never reads its
// reply, one that does not answer pings; and the per-address limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"
#include "tests/websocket/websocket_test_peer.h"

namespace mcp::testing {
namespace {

using quillmar::testing::Environment;
using quillmar::testing::HttpResponse;
using quillmar::testing::RawConnection;
using quillmar::testing::ServerProcess;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kHandshakeReply[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
constexpr char kToolsList[] = R"({"jsonrpc":"2.0","id":"1","method":"tools/list"})";
constexpr std::uint8_t kPing = 0x89;
constexpr std::uint8_t kPong = 0x8a;

std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string Post(std::string_view body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

class LivenessTest : public ::testing::Test {
 protected:
  void Start(const Environment& environment) {
    server_ = ServerProcess::StartOnFreePort(environment);
    ASSERT_NE(server_, nullptr) << "the core server did not start";
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_->port()); }

  std::unique_ptr<RawClient> Connect() {
    auto client = std::make_unique<RawClient>(port());
    EXPECT_EQ(client->Upgrade(), kHandshakeReply);
    return client;
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(LivenessTest, AtTheCapIdleWebSocketsMakeRoomForHealthAndMcp) {
  Start({{"MCP_MAX_CONNECTIONS", "20"}});
  std::vector<std::unique_ptr<RawClient>> idle;
  // The first two begin waiting well apart from the others: connections on
  // different loops that begin within a moment of each other may do so in
  // either order, and the test needs to know which has waited longest.
  for (int i = 0; i < 20; ++i) {
    idle.push_back(Connect());
    if (i < 2) std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(300ms);  // all of them wait for their next message

  // Answered on its first attempt: the longest idle WebSocket made room.
  EXPECT_EQ(quillmar::testing::Roundtrip(port(), Get("/health")).status, 200);
  EXPECT_TRUE(idle[0]->ReadsEndOfStream());
  idle.push_back(Connect());  // the cap is full again
  std::this_thread::sleep_for(300ms);
  const HttpResponse call = quillmar::testing::Roundtrip(port(), Post(kToolsList));
  EXPECT_EQ(call.status, 200);
  EXPECT_THAT(call.body, HasSubstr(R"("id":"1")"));
  EXPECT_TRUE(idle[1]->ReadsEndOfStream());
  // The most recent ones were left alone.
  idle.back()->SendText(kToolsList);
  const std::optional<Frame> reply = idle.back()->ReadFrame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(reply->payload, HasSubstr(R"("id":"1")"));
}

TEST_F(LivenessTest, AtTheCapWithNoneIdleTheReserveStillAnswersHealthAlone) {
  Start({{"MCP_MAX_CONNECTIONS", "4"}});
  std::vector<std::unique_ptr<RawConnection>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawConnection>(port()));
    busy.back()->Send("POST /mcp HTTP/1.1\r\nHost: x\r\n");  // a head that does not end
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(quillmar::testing::Roundtrip(port(), Get("/health")).status, 200);
  const HttpResponse call = quillmar::testing::Roundtrip(port(), Post(kToolsList));
  EXPECT_EQ(call.status, 503);
  EXPECT_EQ(call.Header("Connection"), "close");
}

TEST_F(LivenessTest, APeerThatDoesNotTakeItsReplyIsCutWithinTheDeadline) {
  Start({{"MCP_BODY_TIMEOUT", "2"}});
  // The reply repeats the id: far more than the socket buffers of both ends
  // take while the client reads nothing.
  std::unique_ptr<RawClient> stalled = Connect();
  const std::string id(12 << 20, 'i');
  stalled->SendText(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/list"})");
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->WaitForLog("cut off: the peer did not take a reply within 2 s\n", 8s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 8s);
  // Connections that read are served on.
  std::unique_ptr<RawClient> reading = Connect();
  reading->SendText(kToolsList);
  ASSERT_TRUE(reading->ReadFrame().has_value());
}

TEST_F(LivenessTest, APeerThatAnswersPingsStaysOneThatDoesNotIsCut) {
  Start({{"MCP_WS_PING_INTERVAL", "1"}, {"MCP_WS_PONG_TIMEOUT", "1"}});
  std::unique_ptr<RawClient> answering = Connect();
  std::unique_ptr<RawClient> silent = Connect();
  std::unique_ptr<RawClient> stuck = Connect();
  stuck->Send("\x81");  // a frame header that never ends

  const auto until = std::chrono::steady_clock::now() + 5s;
  int pings = 0;
  while (std::chrono::steady_clock::now() < until) {
    const std::optional<Frame> frame = answering->ReadFrame();
    ASSERT_TRUE(frame.has_value()) << "after " << pings << " pings";
    ASSERT_EQ(frame->first_byte, kPing);
    answering->SendFrame(kPong, frame->payload);
    ++pings;
  }
  EXPECT_GE(pings, 2);
  answering->SendText(kToolsList);
  const std::optional<Frame> reply = answering->ReadFrame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(reply->payload, HasSubstr(R"("id":"1")"));

  for (RawClient* cut : {silent.get(), stuck.get()}) {
    const std::optional<Frame> ping = cut->ReadFrame();
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->first_byte, kPing);
    EXPECT_TRUE(cut->ReadsEndOfStream());
  }
  EXPECT_TRUE(server_->WaitForLog("cut off: no frame within 1 s of a ping\n"));
}

// A ping whose 40 KB id its reply echoes: over HTTP the body, still held,
// and the reply together pass a budget of 60 kB.
std::string PingWithALongId() {
  return R"({"jsonrpc":"2.0","id":")" + std::string(40000, 'i') + R"(","method":"ping"})";
}

// A batch of 1,000 invalid requests: 2 KB that the standard dialect answers
// with about 110 KB.
std::string AmplifyingBatch() {
  std::string batch = "[1";
  for (int i = 1; i < 1000; ++i) batch += ",1";
  return batch + "]";
}

TEST_F(LivenessTest, AReplyThatWouldPassTheMemoryBudgetIsRefusedNotHeld) {
  Start({{"MCP_DIALECT", "standard"}, {"MCP_MAX_BUFFERED_BYTES", "60000"}});
  const HttpResponse refused = quillmar::testing::Roundtrip(port(), Post(PingWithALongId()));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(refused.Header("Connection"), "close");

  // A batch's reply is held as it is built, so the batch is refused there,
  // with one error, before any of it waits to be written.
  std::unique_ptr<RawClient> client = Connect();
  client->SendText(AmplifyingBatch());
  const std::optional<Frame> refusal = client->ReadFrame();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->first_byte, 0x81);
  EXPECT_THAT(refusal->payload, HasSubstr(R"("id":null,"error":{"code":-32603)"));

  // Replies that fit the budget are sent, over HTTP and WebSocket alike.
  EXPECT_EQ(quillmar::testing::Roundtrip(port(), Post(kToolsList)).status, 200);
  std::unique_ptr<RawClient> next = Connect();
  next->SendText(kToolsList);
  const std::optional<Frame> reply = next->ReadFrame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->first_byte, 0x81);
}

TEST_F(LivenessTest, ConnectionsPastThePerAddressLimitAreClosedAtOnce) {
  Start({{"MCP_MAX_CONNECTIONS_PER_ADDRESS", "2"}});
  auto first = std::make_unique<RawConnection>(port());
  RawConnection second(port());
  first->Send(Get("/health"));
  ASSERT_EQ(first->ReadResponse().status, 200);
  second.Send(Get("/health"));
  ASSERT_EQ(second.ReadResponse().status, 200);
  RawConnection third(port());
  EXPECT_TRUE(third.ClosedByPeer());

  first.reset();
  HttpResponse reply;
  for (int attempt = 0; attempt < 100 && reply.status == 0; ++attempt) {
    reply = quillmar::testing::Roundtrip(port(), Get("/health"));
    if (reply.status == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(reply.status, 200);
}

}  // namespace
}  // namespace mcp::testing
