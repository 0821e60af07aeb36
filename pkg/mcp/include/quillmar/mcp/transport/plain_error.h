// The plain error reply that every HTTP endpoint of the process uses: a status
// and a one-line text, with headers that keep browsers from guessing another
// type for it.
#ifndef QUILLMAR_MCP_TRANSPORT_PLAIN_ERROR_H_
#define QUILLMAR_MCP_TRANSPORT_PLAIN_ERROR_H_

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

namespace mcp::transport {

// Turns `response` into the error answer: status, "Content-Type"
// "text/plain; charset=utf-8", "X-Content-Type-Options" "nosniff" and `text`
// followed by a newline as the body. Headers already set, other than
// "Content-Length", stay.
void PlainError(boost::beast::http::response<boost::beast::http::string_body>& response,
                boost::beast::http::status status, std::string_view text);

// Turns `response` into the answer to a client refused for want of memory:
// 503 with "Retry-After", as a plain error.
void ServiceUnavailable(boost::beast::http::response<boost::beast::http::string_body>& response);

}  // namespace mcp::transport

#endif  // QUILLMAR_MCP_TRANSPORT_PLAIN_ERROR_H_
