// A WebSocket load generator for our server and its anchors. Every connection
// runs a closed loop: send one request, wait for the whole reply, repeat.
//
//   ws_load load PORT CONNECTIONS SECONDS REQUEST_FILE
//       prints "msgs_per_s=... p50_us=... p99_us=..." for the measured
//       seconds, after one second of warm-up.
//   ws_load idle PORT CONNECTIONS
//       opens CONNECTIONS upgraded connections, prints "ready", and holds them
//       silently until its standard input ends.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Drives a WebSocket server on the loopback address, either to measure throughput and latency or
// to hold many idle connections open. Both modes connect and upgrade through the same coroutine,
// with an Inbox collecting the received bytes and cutting handshake replies and frames from them.
// All coroutines of a run share one io_context run by one thread, so they use common counters and
// result slots without locks. The main thread reads those results only after the loop has run out
// of work.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kWarmUp{1};
// Upgrades in flight at once while opening idle connections, so the server's
// listen backlog never overflows.
constexpr int kOpeningAtOnce = 64;

std::string UpgradeRequest(std::uint16_t port) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// One final, masked text frame: what a client must send.
std::string ClientTextFrame(std::string_view payload) {
  static constexpr std::uint8_t kKey[4] = {0x12, 0x34, 0x56, 0x78};
  // 0x81 is the final-fragment bit together with opcode 1, text.
  std::string frame(1, '\x81');
  // The second byte holds the mask bit and either the length itself, up to 125, or a marker: 126
  // for a two-byte length, 127 for an eight-byte one, high byte first. A payload of 300 bytes
  // gives 0xFE, 0x01, 0x2C.
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift : {8, 0}) frame += static_cast<char>(payload.size() >> shift);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>(payload.size() >> shift);
  }
  frame.append(reinterpret_cast<const char*>(kKey), 4);
  // The key repeats every four bytes; a leading 'A' (0x41) goes out as 0x41 ^ 0x12 = 0x53. Load
  // builds the frame once for all connections, so masking costs nothing during the run.
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ kKey[i % 4]);
  return frame;
}

// Received bytes of one connection; a frame is taken from the front once whole.
class Inbox {
 public:
  // Only a reference is kept, so the socket must outlive the Inbox and stay in place while it
  // reads.
  explicit Inbox(tcp::socket& socket) : socket_(socket) {}

  // Reads until the handshake reply's empty line; whether it was a 101.
  asio::awaitable<bool> ReadHandshake() {
    std::size_t end;
    while ((end = bytes_.find("\r\n\r\n")) == std::string::npos) {
      if (!co_await Fill()) co_return false;
    }
    const bool switched = bytes_.starts_with("HTTP/1.1 101 ");
    // Only the reply head is removed; bytes that arrived behind it belong to the first frame and
    // stay for ReadTextFrame.
    bytes_.erase(0, end + 4);
    co_return switched;
  }

  // Reads one whole server frame and drops it; whether it was a text frame.
  asio::awaitable<bool> ReadTextFrame() {
    while (bytes_.size() < 2) {
      if (!co_await Fill()) co_return false;
    }
    const auto opcode = static_cast<std::uint8_t>(bytes_[0]) & 0x0f;
    // The top bit is the mask flag. Servers send unmasked frames, so no key is expected between
    // the length and the payload.
    std::uint64_t length = static_cast<std::uint8_t>(bytes_[1]) & 0x7f;
    std::size_t header = 2;
    if (length >= 126) {
      // The header grows to 4 or 10 bytes. The length is then reset, as it still holds the marker,
      // and rebuilt high byte first: 0x7E, 0x01, 0x2C gives (1 << 8) | 0x2C = 300, and the frame
      // is whole at 304 bytes.
      header += length == 126 ? 2 : 8;
      while (bytes_.size() < header) {
        if (!co_await Fill()) co_return false;
      }
      length = 0;
      for (std::size_t i = 2; i < header; ++i)
        length = (length << 8) | static_cast<std::uint8_t>(bytes_[i]);
    }
    while (bytes_.size() < header + length) {
      if (!co_await Fill()) co_return false;
    }
    bytes_.erase(0, header + length);
    // A ping or close frame also gives false here, and RunClosedLoop then counts the connection as
    // failed.
    co_return opcode == 1;
  }

 private:
  asio::awaitable<bool> Fill() {
    char chunk[16384];
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kNoThrow);
    // On an error n is 0, so nothing is appended. A close by the peer is reported as an error too,
    // which ends the waiting loops of the callers.
    bytes_.append(chunk, n);
    co_return !ec;
  }

  tcp::socket& socket_;
  std::string bytes_;
};

asio::awaitable<bool> ConnectAndUpgrade(tcp::socket& socket, Inbox& inbox, std::uint16_t port) {
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  if (auto [ec] = co_await socket.async_connect(server, kNoThrow); ec) co_return false;
  // This has to follow the connect, which is what opens the socket.
  socket.set_option(tcp::no_delay(true));
  const std::string request = UpgradeRequest(port);
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow); ec) {
    co_return false;
  }
  co_return co_await inbox.ReadHandshake();
}

struct LoadResult {
  std::vector<std::uint32_t> latencies_us;  // of replies inside the measured window
  bool failed = false;
};

asio::awaitable<void> RunClosedLoop(std::uint16_t port, const std::string& frame,
                                    Clock::time_point measure_from, Clock::time_point until,
                                    LoadResult& result) {
  tcp::socket socket(co_await asio::this_coro::executor);
  Inbox inbox(socket);
  if (!co_await ConnectAndUpgrade(socket, inbox, port)) {
    result.failed = true;
    co_return;
  }
  // The send time decides both whether another request goes out and whether it is counted. One
  // sent just before the end is still waited for and recorded, even if its reply comes later.
  for (Clock::time_point sent = Clock::now(); sent < until; sent = Clock::now()) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), kNoThrow);
    if (ec || !co_await inbox.ReadTextFrame()) {
      result.failed = true;
      co_return;
    }
    if (sent >= measure_from) {
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
      result.latencies_us.push_back(static_cast<std::uint32_t>(took.count()));
    }
  }
}

int Load(std::uint16_t port, int connections, int seconds, const std::string& request_file) {
  std::ifstream file(request_file, std::ios::binary);
  const std::string request((std::istreambuf_iterator<char>(file)), {});
  const std::string frame = ClientTextFrame(request);
  asio::io_context io(1);
  // The clock starts before any connection is opened, so connecting and upgrading use up part of
  // the warm-up.
  const Clock::time_point measure_from = Clock::now() + kWarmUp;
  const Clock::time_point until = measure_from + std::chrono::seconds(seconds);
  // The vector gets its full size now and is not resized later, because each coroutine holds a
  // reference to its element.
  std::vector<LoadResult> results(static_cast<std::size_t>(connections));
  for (LoadResult& result : results) {
    asio::co_spawn(io, RunClosedLoop(port, frame, measure_from, until, result), asio::detached);
  }
  io.run();
  std::vector<std::uint32_t> all;
  for (const LoadResult& result : results) {
    // One failed connection voids the whole run, so no figures are printed for a partial load.
    if (result.failed) {
      std::cerr << "a connection failed\n";
      return 1;
    }
    all.insert(all.end(), result.latencies_us.begin(), result.latencies_us.end());
  }
  // Besides reporting a run without samples, this protects percentile, where size() - 1 would wrap
  // around on an empty vector.
  if (all.empty()) return 1;
  std::sort(all.begin(), all.end());
  const auto percentile = [&](double p) {
    // The position is rounded down: with 1000 samples, p99 is 0.99 * 999 = 989.01, so element 989
    // of the sorted list.
    return all[static_cast<std::size_t>(p * (all.size() - 1))];
  };
  std::printf("msgs_per_s=%.0f p50_us=%u p99_us=%u\n", static_cast<double>(all.size()) / seconds,
              percentile(0.50), percentile(0.99));
  return 0;
}

asio::awaitable<void> OpenIdle(std::uint16_t port, std::vector<tcp::socket>& sockets, int& next,
                               int total, bool& failed) {
  const auto executor = co_await asio::this_coro::executor;
  while (next < total && !failed) {
    // The slot is claimed before the first suspension, so no two coroutines on this single thread
    // open the same one and the total is never exceeded.
    ++next;
    tcp::socket socket(executor);
    Inbox inbox(socket);
    if (!co_await ConnectAndUpgrade(socket, inbox, port)) {
      failed = true;
      co_return;
    }
    // The Inbox still refers to the local socket, but it is not used after the handshake. Moving
    // the socket into the caller's vector keeps the connection open once this coroutine goes on.
    sockets.push_back(std::move(socket));
  }
}

int Idle(std::uint16_t port, int connections) {
  asio::io_context io(1);
  std::vector<tcp::socket> sockets;
  sockets.reserve(static_cast<std::size_t>(connections));
  int next = 0;
  bool failed = false;
  // With fewer than 64 connections wanted, the surplus coroutines find nothing left to claim and
  // finish at once.
  for (int i = 0; i < kOpeningAtOnce; ++i) {
    asio::co_spawn(io, OpenIdle(port, sockets, next, connections, failed), asio::detached);
  }
  io.run();
  if (failed) {
    std::cerr << "opened only " << sockets.size() << " connections\n";
    return 1;
  }
  std::printf("ready %zu\n", sockets.size());
  // Output to a pipe is buffered in full, so without the flush a waiting script would not see the
  // line.
  std::fflush(stdout);
  // Blocks until end of input. The sockets are destroyed on return, which closes the connections.
  std::cin.ignore(std::numeric_limits<std::streamsize>::max());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is left out, so the mode word counts as the first argument: five for load,
  // three for idle.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "load") {
    return Load(static_cast<std::uint16_t>(std::stoi(args[1])), std::stoi(args[2]),
                std::stoi(args[3]), args[4]);
  }
  if (args.size() == 3 && args[0] == "idle") {
    return Idle(static_cast<std::uint16_t>(std::stoi(args[1])), std::stoi(args[2]));
  }
  std::cerr << "usage: ws_load load PORT CONNECTIONS SECONDS REQUEST_FILE\n"
               "       ws_load idle PORT CONNECTIONS\n";
  return 2;
}
