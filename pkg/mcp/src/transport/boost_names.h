// The short names the transport's sources give Boost's namespaces. Private:
// the public headers spell them out, so that they put no names of their own
// into a program that includes them.
#ifndef MCP_TRANSPORT_BOOST_NAMES_H_
#define MCP_TRANSPORT_BOOST_NAMES_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

namespace mcp::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

}  // namespace mcp::transport

#endif  // MCP_TRANSPORT_BOOST_NAMES_H_
