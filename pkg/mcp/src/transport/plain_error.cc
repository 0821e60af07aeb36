/*
 * Fills a response with a short plain-text error, replacing the body and the headers that describe
 * it.
 */
#include "quillmar/mcp/transport/plain_error.h"

#include <boost/beast/http/field.hpp>

#include "transport/boost_names.h"

namespace mcp::transport {

namespace http = boost::beast::http;

void PlainError(http::response<http::string_body>& response, http::status status,
                std::string_view text) {
  // A length set for an earlier body would not match the text written below.
  response.erase(http::field::content_length);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.result(status);
  response.body().assign(text);
  response.body().push_back('\n');
}

void ServiceUnavailable(http::response<http::string_body>& response) {
  PlainError(response, http::status::service_unavailable, "Service Unavailable");
  // Set after PlainError, asking clients to wait one second before retrying.
  response.set(http::field::retry_after, "1");
}

}  // namespace mcp::transport
