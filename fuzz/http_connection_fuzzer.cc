// Raw bytes from a client through the protocol listener's real connection
// code: the HTTP connection task, the cross-origin layer, the routes, the
// JSON-RPC and health endpoints and, after an upgrade, the WebSocket
// connection, all answering for the Quillmar server.
//
// The input is what the client sends, in parts separated by kPartBreak. The
// client writes a part, lets the server run until it waits for input again
// (so an upgrade is answered before the frames that follow it arrive), and
// writes the next. After the last part it shuts its side down: the server
// must then end every task of the connection within kTimeLimit. Whatever the
// server sends is read and dropped.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include "app/quillmar_server.h"
#include "fuzz/require.h"
#include "quillmar/mcp/transport/detail/connection_registry.h"
#include "quillmar/mcp/transport/event_loop.h"
#include "quillmar/mcp/transport/protocol_transport.h"
#include "transport/connection.h"

namespace {

namespace asio = boost::asio;
namespace transport = mcp::transport;
using quillmar::fuzz::Require;

constexpr std::string_view kPartBreak = "\n#next#\n";
constexpr std::chrono::seconds kTimeLimit{5};

// The Quillmar server behind its protocol transport with the default options,
// on a loop that this target runs itself, one connection at a time.
struct Listener {
  std::unique_ptr<mcp::Server> server = quillmar::NewQuillmarServer();
  transport::EventLoop loop{1};
  transport::ProtocolTransport protocol{loop, *server, mcp::TransportOptions{}};
  transport::ConnectionSettings settings{
      .handler = [this](transport::Exchange& exchange) { return protocol.Handle(exchange); }};
  transport::ConnectionRegistry registry;
};

// Reads and drops what the server has sent so far; false when there was
// nothing to read.
bool Drain(int fd) {
  char scratch[16 << 10];
  bool read_any = false;
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) read_any = true;
  return read_any;
}

// Runs the server's ready work until it waits for the client.
void Settle(asio::io_context& io, int fd) {
  while (io.poll() > 0 || Drain(fd)) {
  }
}

// Sends `part` whole, letting the server run whenever the socket is full.
void Send(asio::io_context& io, int fd, std::string_view part) {
  while (!part.empty()) {
    const ssize_t sent = ::send(fd, part.data(), part.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      part.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EINTR) {
      io.run_one_for(std::chrono::milliseconds(10));
      Drain(fd);
    } else {
      return;  // the server has closed the connection
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Listener* const listener = new Listener;
  asio::io_context& io = listener->loop.context();
  io.restart();

  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair opens");
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(boost::asio::ip::tcp::v4(), fds[0], ec);
  Require(!ec, "the server's end becomes a socket");
  // As the listener leaves every accepted socket: reads and writes are tried
  // without waiting first.
  socket.non_blocking(true, ec);
  const int client = fds[1];

  asio::co_spawn(io,
                 transport::ServeConnection(std::move(socket), listener->registry.Enter(fds[0]),
                                            listener->settings),
                 [](std::exception_ptr failure) {
                   Require(failure == nullptr, "a connection task throws nothing");
                 });

  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (;;) {
    Settle(io, client);
    const std::size_t end = input.find(kPartBreak);
    Send(io, client, input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + kPartBreak.size());
  }
  ::shutdown(client, SHUT_WR);

  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
    Settle(io, client);
    io.run_one_for(std::chrono::milliseconds(10));
  }
  Require(io.stopped(), "every task of a connection ends once its client has shut down");
  ::close(client);
  return 0;
}
