// The Boost.Beast anchor of the WebSocket benchmark: a minimal server, in the
// style of Beast's coroutine examples, that answers every message with the
// same fixed reply and does not look at what it received.
//
//   beast_ws_server PORT REPLY_FILE
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Accepts WebSocket connections on the loopback address and answers each message with the contents
// of a file read at startup. One coroutine accepts sockets and spawns a session coroutine for
// each, all on the single thread that runs the io_context. Sessions share the reply by reference,
// which works because it lives in main for as long as the loop runs. Errors arrive as values
// through kNoThrow rather than as exceptions, and a session ends at its first one.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> Session(tcp::socket socket, const std::string& reply) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  if (auto [ec] = co_await ws.async_accept(kNoThrow); ec) co_return;
  ws.text(true);
  beast::flat_buffer buffer;
  for (;;) {
    if (auto [ec, n] = co_await ws.async_read(buffer, kNoThrow); ec) co_return;
    // Beast appends each message to the buffer, so without this the buffer would grow with every
    // message received.
    buffer.consume(buffer.size());
    // The write is awaited before the next read, so a connection has at most one reply under way.
    if (auto [ec, n] = co_await ws.async_write(asio::buffer(reply), kNoThrow); ec) co_return;
  }
}

asio::awaitable<void> Listen(tcp::acceptor& acceptor, const std::string& reply) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), Session(std::move(socket), reply), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: beast_ws_server PORT REPLY_FILE\n";
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string reply((std::istreambuf_iterator<char>(file)), {});
  asio::io_context io(1);
  tcp::acceptor acceptor(
      io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))});
  asio::co_spawn(io, Listen(acceptor, reply), asio::detached);
  io.run();
}
