// Both ends of a loopback WebSocket connection for the tests: a tiny stand-in
// for the HTTP layer that hands upgrades to the endpoint, a raw frame client
// that writes and reads bytes exactly, and a capture of the process log.
#ifndef TESTS_WEBSOCKET_WEBSOCKET_TEST_PEER_H_
#define TESTS_WEBSOCKET_WEBSOCKET_TEST_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/server/log.h"
#include "quillmar/mcp/server/server.h"
#include "quillmar/mcp/transport/detail/websocket_hub.h"
#include "quillmar/mcp/transport/transport_options.h"
#include "transport/websocket.h"

namespace mcp::testing {

inline constexpr std::chrono::seconds kPatience{10};

// Polls `done` until it holds or the patience runs out.
inline bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Sends standard error (where the log goes) to a temporary file while alive.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~LogCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured lines without their date and time, once every line logged
  // so far has been written.
  std::string Text() const {
    mcp::FlushLog(std::chrono::seconds(2));
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    std::istringstream lines(text);
    std::string messages;
    for (std::string line; std::getline(lines, line);) {
      messages.append(line.substr(std::min(line.size(), LogHeader().size()))).append("\n");
    }
    return messages;
  }

  bool Contains(std::string_view line) const { return Text().find(line) != std::string::npos; }

 private:
  std::FILE* file_;
  int saved_;
};

// Accepts connections on 127.0.0.1, reads each request head with Beast and
// hands accepted upgrades to `ServeWebSocket`, as the HTTP layer does. The
// server broadcasts and counts through the hub of those connections.
class WebSocketTestServer {
 public:
  explicit WebSocketTestServer(std::size_t max_message_bytes = kDefaultMaxMessageBytes)
      : server_(NewServer({"websocket-test", "1.0.0"})),
        hub_(*server_, max_message_bytes),
        hub_transport_(hub_),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    server_->AttachTransport(hub_transport_);
    boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WebSocketTestServer() {
    // Connections whose clients have just gone may still be winding down;
    // stopping the loop under them would strand their last operations.
    for (int i = 0; i < 300 && server_->connectionCount() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
    thread_.join();
  }

  Server& server() { return *server_; }
  WebSocketHub& hub() { return hub_; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> acceptLoop() {
    while (true) {
      tcp::socket socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, serveOne(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serveOne(tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, boost::asio::use_awaitable);
    WebSocketUpgradeDecision decision = CheckWebSocketUpgrade(request);
    if (auto* refusal = std::get_if<WebSocketRefusal>(&decision)) {
      Logf("WebSocket upgrade error: %v", refusal->description);
      co_return;
    }
    const tcp::endpoint peer = socket.remote_endpoint();
    RequestContext ctx{peer.address().to_string() + ":" + std::to_string(peer.port())};
    co_await ServeWebSocket(hub_, std::move(socket), boost::beast::buffers_to_string(buffer.data()),
                            std::get<WebSocketAcceptance>(std::move(decision)), std::move(ctx));
  }

  // Serves nothing itself: the test server accepts on its own.
  class HubTransport : public Transport {
   public:
    explicit HubTransport(WebSocketHub& hub) : hub_(hub) {}
    Result<void> Serve(std::string_view) override { return Failure("served by the test"); }
    void Broadcast(std::string json) override { hub_.Broadcast(json); }
    std::size_t connectionCount() const override { return hub_.size(); }

   private:
    WebSocketHub& hub_;
  };

  // The loop outlives the server, whose connections hold sockets bound to it.
  boost::asio::io_context io_;
  std::unique_ptr<Server> server_;
  WebSocketHub hub_;
  HubTransport hub_transport_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A frame as the server sent it.
struct Frame {
  std::uint8_t first_byte = 0;  // FIN, RSV and opcode
  std::string payload;
};

// A blocking client that writes frames exactly as told, masked with a fixed
// key unless told otherwise; every read gives up after the patience.
class RawClient {
 public:
  static constexpr char kUpgradeRequest[] =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int no_delay = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // The client's own port, as the server sees it.
  std::uint16_t LocalPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  // Sends the upgrade request (and `extra` in the same write); returns the
  // reply head, up to and including its empty line.
  std::string Upgrade(const std::string& extra = "") { return Handshake(kUpgradeRequest + extra); }

  // Sends `request` as is; returns the reply head, up to and including its
  // empty line.
  std::string Handshake(std::string_view request) {
    Send(request);
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      std::optional<std::string> byte = Receive(1);
      if (!byte) break;
      head += *byte;
    }
    return head;
  }

  // The bytes of one client frame: masked with key 1 2 3 4 unless `masked` is
  // false; the 7-bit length field is chosen by the payload size.
  static std::string EncodeFrame(std::uint8_t first_byte, std::string_view payload,
                                 bool masked = true) {
    static constexpr std::uint8_t kKey[4] = {1, 2, 3, 4};
    std::string frame(1, static_cast<char>(first_byte));
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
      frame += static_cast<char>(mask_bit | payload.size());
    } else if (payload.size() <= 0xffff) {
      frame += static_cast<char>(mask_bit | 126);
      for (int shift : {8, 0}) frame += static_cast<char>(payload.size() >> shift);
    } else {
      frame += static_cast<char>(mask_bit | 127);
      for (int shift = 56; shift >= 0; shift -= 8)
        frame += static_cast<char>(payload.size() >> shift);
    }
    if (!masked) return frame.append(payload);
    frame.append(reinterpret_cast<const char*>(kKey), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      frame += static_cast<char>(payload[i] ^ kKey[i % 4]);
    return frame;
  }

  void SendFrame(std::uint8_t first_byte, std::string_view payload, bool masked = true) {
    Send(EncodeFrame(first_byte, payload, masked));
  }
  void SendText(std::string_view payload) { SendFrame(0x81, payload); }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Exactly `size` bytes, or nothing when the connection ends or stays silent.
  std::optional<std::string> Receive(std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t have = 0;
    while (have < size) {
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(kPatience.count() * 1000)) != 1)
        return std::nullopt;
      const ssize_t n = ::recv(fd_, bytes.data() + have, size - have, 0);
      if (n <= 0) return std::nullopt;
      have += static_cast<std::size_t>(n);
    }
    return bytes;
  }

  std::optional<Frame> ReadFrame() {
    std::optional<std::string> start = Receive(2);
    if (!start) return std::nullopt;
    const auto second = static_cast<std::uint8_t>((*start)[1]);
    std::uint64_t length = second & 0x7f;
    if (second & 0x80) return std::nullopt;  // servers never mask
    if (length >= 126) {
      std::optional<std::string> extended = Receive(length == 126 ? 2 : 8);
      if (!extended) return std::nullopt;
      length = 0;
      for (char c : *extended) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    std::optional<std::string> payload = Receive(length);
    if (!payload) return std::nullopt;
    return Frame{static_cast<std::uint8_t>((*start)[0]), std::move(*payload)};
  }

  // Whether the server ends the connection with nothing more sent.
  bool ReadsEndOfStream() {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(kPatience.count() * 1000)) != 1) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A close from the client, what the server echoes and what it logs.
struct CloseCase {
  std::string payload;
  std::string echo;
  std::string logged;  // empty: nothing logged
};

inline std::vector<CloseCase> CloseCases() {
  return {
      {std::string("\x03\xe8", 2), std::string("\x03\xe8", 2),
       "WebSocket error: websocket: close 1000 (normal)\n"},
      {std::string("\x03\xe9", 2), std::string("\x03\xe9", 2), ""},
      {"", "", "WebSocket error: websocket: close 1005 (no status)\n"},
      {std::string("\x0f\xa0", 2) + "bye", std::string("\x0f\xa0", 2),
       "WebSocket error: websocket: close 4000: bye\n"},
  };
}

// Runs websockets_client.py against `port`; what it saw, as a map, or a
// failure holding its output.
inline Result<Value> RunIndependentClient(std::uint16_t port) {
  const std::string command = "/usr/bin/python3 " QUILLMAR_SOURCE_DIR
                              "/tests/websocket/websockets_client.py " +
                              std::to_string(port);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return Failure("cannot run " + command);
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  Result<Value> seen = ReadJson(output);
  if (::pclose(pipe) != 0 || !seen.ok() || !seen->is_map()) return Failure(output);
  return seen;
}

// The string under `key` in `seen`, or "<missing>".
inline std::string TextOf(const Value& seen, std::string_view key) {
  const Value* value = seen.as_map().find(key);
  return std::string(value != nullptr && value->is_string() ? value->as_string() : "<missing>");
}

}  // namespace mcp::testing

#endif  // TESTS_WEBSOCKET_WEBSOCKET_TEST_PEER_H_
