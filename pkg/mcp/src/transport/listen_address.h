// Listen addresses as the process writes them ("host:port", an empty host for
// every interface) and peers as it logs them.
#ifndef MCP_TRANSPORT_LISTEN_ADDRESS_H_
#define MCP_TRANSPORT_LISTEN_ADDRESS_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/failure.h"

namespace mcp::transport {

// Opens, binds and listens `acceptor` on `addr`. Every interface means one
// IPv6 socket that also takes IPv4 peers (IPv4 alone where IPv6 is off); a
// host is resolved. Failures read like "listen tcp :3001: bind: Address
// already in use".
Result<void> Listen(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                    std::string_view addr);

// "ip:port" for an IPv4 peer (also one reached through an IPv6 socket),
// "[ip]:port" for an IPv6 peer.
std::string FormatPeer(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_LISTEN_ADDRESS_H_
