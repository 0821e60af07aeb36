/*
 * Puts scrapes on HTTP: the router sends "/metrics" to a function that asks the scrape handler for
 * a finished reply and moves it into the exchange's response, and other paths to a plain 404. The
 * scrape object lives on past that function, held by a callback that completes it after sending. A
 * listener is constructed first and started second. Failures to listen or accept end in the log,
 * not with the caller.
 */
#include "app/metrics/listener.h"

#include <boost/beast/http/field.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "quillmar/mcp/server/log.h"
#include "quillmar/mcp/transport/plain_error.h"

namespace quillmar {
namespace metrics {
namespace {

namespace http = boost::beast::http;
namespace transport = mcp::transport;

// The body goes into the response even for HEAD: the connection then sends
// its length without the bytes.
void WriteReply(ScrapeReply& reply, transport::Response& response) {
  response.result(static_cast<unsigned>(reply.status));
  // set() replaces a field of the same name, so the last of two equal names in the reply wins.
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = std::move(reply.body);
}

// "/metrics", any method, is a scrape.
boost::asio::awaitable<void> ServeScrape(const ScrapeHandler& handler,
                                         transport::Exchange& exchange) {
  const transport::RequestHead& request = exchange.request();
  // Shared, because the callback below still needs the scrape after this function has returned.
  auto scrape = std::make_shared<Scrape>(handler.Serve(
      {.method = request.method_string(),
       .accept = transport::FirstValue(request, http::field::accept),
       .accept_encoding = transport::FirstValue(request, http::field::accept_encoding)}));
  WriteReply(scrape->reply(), exchange.response());
  // Counted, and out of the in-flight gauge, only once the reply is sent.
  exchange.AfterResponse([scrape] { scrape->Complete(); });
  // No coroutine itself: all of the above has run by the time the caller gets this awaitable.
  return transport::Answered();
}

// Every other cleaned path.
boost::asio::awaitable<void> NotFound(transport::Exchange& exchange) {
  transport::PlainError(exchange.response(), http::status::not_found, "404 page not found");
  return transport::Answered();
}

}  // namespace
}  // namespace metrics

// The route captures `this` and the listener holds a reference to router_, so the object must stay
// at its address. The members' order matters too: listener_ comes last and so is destroyed before
// the router and handler it uses.
MetricsListener::MetricsListener(mcp::transport::EventLoop& loop,
                                 mcp::transport::TransportObserver& observer,
                                 const mcp::transport::ConnectionLimits& limits)
    : router_({{"/metrics",
                [this](mcp::transport::Exchange& exchange) {
                  return metrics::ServeScrape(handler_, exchange);
                }}},
              &metrics::NotFound),
      listener_(loop, {.handler = std::cref(router_), .observer = &observer, .limits = limits}) {}

void MetricsListener::Start(const std::string& port) {
  // Port "9090" becomes ":9090", an address without a host.
  const std::string addr = ":" + port;
  mcp::Logf("Starting metrics server on %s", addr);
  if (mcp::Result<void> listening = listener_.Listen(addr); !listening.ok()) {
    mcp::Logf("Metrics server error: %v", listening.failure());
    return;
  }
  listener_.Start([](mcp::Failure failure) { mcp::Logf("Metrics server error: %v", failure); });
}

std::unique_ptr<MetricsListener> startMetricsServer(
    mcp::transport::EventLoop& loop, const std::string& port,
    mcp::transport::TransportObserver& observer, const mcp::transport::ConnectionLimits& limits) {
  // The result is never null, even when listening failed, so a pointer does not show that the port
  // is open.
  auto listener = std::make_unique<MetricsListener>(loop, observer, limits);
  listener->Start(port);
  return listener;
}

}  // namespace quillmar
