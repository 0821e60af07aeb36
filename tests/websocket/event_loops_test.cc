// The protocol transport on several event loops at once: WebSocket and HTTP
// connections come and go on every loop while broadcasts reach them from
// another thread, and an orderly stop ends them all. Built with
// ThreadSanitizer, this is where a step taken on the wrong loop shows.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/event_loop.h"
#include "quillmar/mcp/transport/protocol_transport.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"
#include "tests/websocket/websocket_test_peer.h"

namespace mcp::testing {
namespace {

constexpr int kLoops = 4;
constexpr int kWebSocketClients = 6;
constexpr int kHttpClients = 2;
constexpr int kAsksPerConnection = 5;
constexpr int kAnswersBeforeStop = 2000;
constexpr char kRequest[] = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

constexpr std::uint8_t kCloseOpcode = 0x8;

// Reads past any broadcasts to the answer; false when the server closed
// first (it is stopping).
bool ReadAnswer(RawClient& client) {
  for (;;) {
    const std::optional<Frame> frame = client.ReadFrame();
    if (!frame || (frame->first_byte & 0x0f) == kCloseOpcode) return false;
    if (frame->payload.find(R"("id":1)") != std::string::npos) return true;
  }
}

// Upgrades, asks a few times and closes; false when the server did not
// answer. A connection that lives across broadcasts has its loop writing
// them while the next are queued for it, which is where a broadcast that
// touches it from the wrong thread shows.
bool AskOverWebSocket(int port) {
  RawClient client(static_cast<std::uint16_t>(port));
  if (client.Upgrade().find(" 101 ") == std::string::npos) return false;
  for (int ask = 0; ask < kAsksPerConnection; ++ask) {
    client.SendText(kRequest);
    if (!ReadAnswer(client)) return false;
  }
  client.Close();
  return true;
}

bool AskOverHttp(int port) {
  std::string request = "POST /mcp HTTP/1.1\r\nHost: test\r\nContent-Length: ";
  request.append(std::to_string(sizeof kRequest - 1)).append("\r\n\r\n").append(kRequest);
  return quillmar::testing::Roundtrip(port, request).status == 200;
}

TEST(EventLoopsTest, ConnectionsComeAndGoOnEveryLoopUnderBroadcastsUntilAnOrderlyStop) {
  const int port = quillmar::testing::FreePort();
  transport::EventLoop loop(kLoops);
  const std::unique_ptr<Server> server = NewServer({"loops-test", "1.0.0"});
  transport::ProtocolTransport transport(loop, *server, TransportOptions{});
  server->AttachTransport(transport);
  const std::string addr = std::string(":").append(std::to_string(port));
  std::thread serving([&] { (void)server->Start(addr); });
  ASSERT_TRUE(Eventually([&] { return AskOverHttp(port); }));

  std::atomic<bool> stopping{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kWebSocketClients + kHttpClients; ++i) {
    const bool websocket = i < kWebSocketClients;
    clients.emplace_back([&, websocket] {
      while (!stopping.load()) {
        if (!(websocket ? AskOverWebSocket(port) : AskOverHttp(port))) return;
        answered.fetch_add(1);
      }
    });
  }
  std::thread broadcasting([&] {
    while (!stopping.load()) {
      server->Broadcast(Value::Map{{"method", "note"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(Eventually([&] { return answered.load() >= kAnswersBeforeStop; }));

  std::promise<void> stopped;
  boost::asio::post(loop.context(), [&] {
    transport.Stop(std::chrono::seconds(0), std::chrono::seconds(5), [&] { stopped.set_value(); });
  });
  EXPECT_EQ(stopped.get_future().wait_for(kPatience), std::future_status::ready);
  stopping.store(true);
  for (std::thread& client : clients) client.join();
  broadcasting.join();
  EXPECT_EQ(transport.connectionCount(), 0u);
  loop.Stop();
  serving.join();
}

}  // namespace
}  // namespace mcp::testing
