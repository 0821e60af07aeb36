#include "app/metrics/listener.h"

#include <boost/beast/http/field.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "app/metrics/scrape_handler.h"
#include "pkg/mcp/server/log.h"
#include "pkg/mcp/transport/http_server.h"
#include "pkg/mcp/transport/plain_error.h"
#include "pkg/mcp/transport/routing.h"

namespace quillmar {
namespace metrics {
namespace {

namespace http = mcp::transport::http;

// The first value of `field`, or empty when the request has none.
std::string_view FirstValue(const mcp::transport::RequestHead& request, http::field field) {
  const auto found = request.find(field);
  return found == request.end() ? std::string_view() : std::string_view(found->value());
}

// The body goes into the response even for HEAD: the connection then sends
// its length without the bytes.
void WriteReply(ScrapeReply& reply, mcp::transport::Response& response) {
  response.result(static_cast<unsigned>(reply.status));
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = std::move(reply.body);
}

// "/metrics" exactly, any method, is a scrape; every other cleaned path is
// a 404.
mcp::transport::asio::awaitable<void> ServeMetricsRoutes(const ScrapeHandler& handler,
                                                         mcp::transport::Exchange& exchange) {
  const std::optional<std::string> path = mcp::transport::RoutePath(exchange);
  if (!path) co_return;
  if (*path != "/metrics") {
    mcp::transport::PlainError(exchange.response(), http::status::not_found, "404 page not found");
    co_return;
  }
  const mcp::transport::RequestHead& request = exchange.request();
  auto scrape = std::make_shared<Scrape>(
      handler.Serve({.method = request.method_string(),
                     .accept = FirstValue(request, http::field::accept),
                     .accept_encoding = FirstValue(request, http::field::accept_encoding)}));
  WriteReply(scrape->reply(), exchange.response());
  // Counted, and out of the in-flight gauge, only once the reply is sent.
  exchange.AfterResponse([scrape] { scrape->Complete(); });
}

}  // namespace
}  // namespace metrics

void startMetricsServer(const std::string& port) {
  const metrics::ScrapeHandler handler;
  mcp::transport::RequestHandler routes = [&handler](mcp::transport::Exchange& exchange) {
    return metrics::ServeMetricsRoutes(handler, exchange);
  };
  const std::string addr = ":" + port;
  mcp::Logf("Starting metrics server on %s", addr);
  const mcp::Result<void> served = mcp::transport::ListenAndServe(addr, std::move(routes));
  mcp::Logf("Metrics server error: %v", served.failure());
}

}  // namespace quillmar
