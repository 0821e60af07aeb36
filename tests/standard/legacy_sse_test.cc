// The older HTTP+SSE transport against the real server: the stream names
// where to POST, each POST there gets 202 and its reply comes as a
// "message" event, and the session ends with its stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Plays a client with one long-lived GET that stays open for the inner block and a separate round
// trip for each POST. The path read from the first event is carried into the later POSTs, so the
// announcement has to be read before the initialize message can be sent. When the block ends the
// stream closes, and the same path is then posted to until the server refuses it.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":)"
    R"("2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

std::string PostTo(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(LegacySseTest, PostsAreAnsweredOnTheStreamThatNamedThem) {
  const auto server = ServerProcess::StartOnFreePort({{"MCP_DIALECT", "standard"}});
  ASSERT_NE(server, nullptr);
  // Declared outside the block because the path is still needed after the stream has been
  // destroyed.
  std::string endpoint;
  {
    RawConnection stream(server->port());
    stream.Send("GET /sse HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n");
    const std::optional<std::string> head = stream.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_THAT(*head, HasSubstr("Content-Type: text/event-stream"));
    const std::optional<std::string> announced = stream.ReadUntil("\n\n");
    ASSERT_TRUE(announced);
    EXPECT_THAT(*announced,
                MatchesRegex("event: endpoint\ndata: /messages\\?sessionId=[0-9a-f]{32}\n\n"));
    endpoint = announced->substr(announced->find("/messages"));
    // Cuts the event's trailing blank line, leaving 52 characters: the 20 of
    // "/messages?sessionId=" and 32 hex digits. A line feed left in would break the request line
    // built by PostTo.
    endpoint.resize(endpoint.find('\n'));

    const HttpResponse accepted = Roundtrip(server->port(), PostTo(endpoint, kInitialize));
    EXPECT_EQ(accepted.status, 202);
    const std::optional<std::string> reply = stream.ReadUntil("\n\n");
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, HasSubstr("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"init\""));
    EXPECT_THAT(*reply, HasSubstr(R"("protocolVersion":"2024-11-05")"));

    // The first stream is still open here, so the 404 is due to the unknown id alone.
    EXPECT_EQ(Roundtrip(server->port(), PostTo("/messages?sessionId=0123", kInitialize)).status,
              404);
  }
  // Once the stream is gone, so is its session.
  int status = 0;
  // The server learns of the closed connection in its own time, hence up to 50 tries 20 ms apart,
  // about a second of sleeping in all.
  for (int attempt = 0; attempt < 50 && status != 404; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = Roundtrip(server->port(), PostTo(endpoint, kInitialize)).status;
  }
  EXPECT_EQ(status, 404);
}

}  // namespace
}  // namespace quillmar::testing
