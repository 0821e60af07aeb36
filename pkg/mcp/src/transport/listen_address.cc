/*
 * Turns a "host:port" string into a listening TCP acceptor, and a peer's endpoint into text.
 * Listen parses the string, then either opens a socket for every interface or resolves the host
 * and opens one of the matching family; both ways end in Bind. Each step returns a Failure that
 * names the address as given, and the first one stops the work. The acceptor must come in closed,
 * and accepting connections is left to the caller.
 */
#include "transport/listen_address.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/error.hpp>
#include <charconv>
#include <string>

#include "quillmar/mcp/protocol/format.h"
#include "transport/boost_names.h"

namespace mcp::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string FormatPeer(const tcp::endpoint& peer) {
  const asio::ip::address address = peer.address();
  const std::string port = std::to_string(peer.port());
  // A socket that serves both families reports IPv4 peers as mapped IPv6 addresses; these are
  // unwrapped to print in plain IPv4 form. Other IPv6 addresses get brackets, as in "[::1]:80", to
  // set their colons apart from the port's.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string() + ":" + port;
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

namespace {

struct ListenAddress {
  std::string host;  // empty: every interface
  unsigned short port = 0;
};

Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  // The last colon is the separator, so "[::1]:80" gives "[::1]" and "80". ":8080" leaves the host
  // empty, which stands for every interface.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Failure(Format("listen tcp %s: address %s: missing port in address", addr, addr));
  }
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // "80x" fails because parsing stops early, and 70000 parses but is out of range; the limit also
  // makes the cast below lossless. Port 0 passes, and the system then picks a free port.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Failure(Format("listen tcp %s: unknown port \"%s\"", addr, port));
  }
  return ListenAddress{std::string(host), static_cast<unsigned short>(value)};
}

Result<tcp::endpoint> ResolveHost(asio::io_context& io, std::string_view addr,
                                  const ListenAddress& address) {
  beast::error_code ec;
  // A literal address needs no lookup. Anything else goes to the resolver, which blocks the
  // calling thread.
  const asio::ip::address literal = asio::ip::make_address(address.host, ec);
  if (!ec) return tcp::endpoint(literal, address.port);
  tcp::resolver resolver(io);
  const auto results =
      resolver.resolve(address.host, std::to_string(address.port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Failure(Format("listen tcp %s: lookup %s: %s", addr, address.host,
                          ec ? ec.message() : std::string("no such host")));
  }
  // Only the first result is used, so a name with several addresses is listened on at one of them.
  return results.begin()->endpoint();
}

Result<void> Bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string_view addr) {
  beast::error_code ec;
  // Must be set before bind to count. It lets a restarted server take its port again while old
  // connections linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return Failure(Format("listen tcp %s: bind: %s", addr, ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failure(Format("listen tcp %s: listen: %s", addr, ec.message()));
  return {};
}

// Every interface means one IPv6 socket that also takes IPv4 peers; where
// IPv6 is off, an IPv4 socket alone.
Result<void> OpenOnEveryInterface(tcp::acceptor& acceptor, unsigned short port,
                                  std::string_view addr) {
  beast::error_code ec;
  acceptor.open(tcp::v6(), ec);
  // Set explicitly because the system's default may be IPv6 only, and before Bind, as it cannot be
  // changed afterwards.
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Once the IPv6 socket is ready, a failed bind is returned as it is: a port in use does not lead
  // to a try with IPv4.
  if (!ec) return Bind(acceptor, tcp::endpoint(tcp::v6(), port), addr);
  beast::error_code ignored;
  // The open may have worked and only the option failed; opening an acceptor that is still open
  // would be an error.
  acceptor.close(ignored);
  acceptor.open(tcp::v4(), ec);
  if (ec) return Failure(Format("listen tcp %s: socket: %s", addr, ec.message()));
  return Bind(acceptor, tcp::endpoint(tcp::v4(), port), addr);
}

}  // namespace

Result<void> Listen(asio::io_context& io, tcp::acceptor& acceptor, std::string_view addr) {
  Result<ListenAddress> address = ParseListenAddress(addr);
  if (!address.ok()) return address.failure();
  if (address->host.empty()) return OpenOnEveryInterface(acceptor, address->port, addr);
  Result<tcp::endpoint> endpoint = ResolveHost(io, addr, *address);
  if (!endpoint.ok()) return endpoint.failure();
  beast::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (ec) return Failure(Format("listen tcp %s: socket: %s", addr, ec.message()));
  return Bind(acceptor, *endpoint, addr);
}

}  // namespace mcp::transport
