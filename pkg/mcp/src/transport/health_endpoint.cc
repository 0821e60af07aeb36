/*
 * Builds a JSON health report afresh on each call, from the server's current catalogue counts and
 * the clock, and writes it straight into the exchange's response; the caller decides whether it
 * says draining.
 */
#include "transport/health_endpoint.h"

#include <boost/beast/http/field.hpp>
#include <ctime>
#include <string>

#include "quillmar/mcp/protocol/json.h"
#include "transport/boost_names.h"

namespace mcp::transport {
namespace {

// RFC 3339 in UTC with whole seconds: "2026-12-15T16:15:17Z".
std::string UtcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Fills the caller's own tm, where gmtime would share a static one between threads.
  gmtime_r(&now, &utc);
  char text[32];
  // A four-digit year gives 20 characters, which fit with the ending null; the returned length
  // leaves that null out.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

}  // namespace

void handleHealth(const Server& server, Exchange& exchange, bool draining) {
  const CatalogueSize size = server.catalogueSize();
  const Value report = Value::Map{
      {"prompts", size.prompts},        {"resources", size.resources},
      {"server", server.info.Name},     {"status", draining ? "draining" : "healthy"},
      {"timestamp", UtcTimestamp()},    {"tools", size.tools},
      {"version", server.info.Version},
  };
  Response& response = exchange.response();
  // Otherwise the status stays as the response already had it.
  if (draining) response.result(http::status::service_unavailable);
  response.set(http::field::content_type, "application/json");
  if (AppendJson(report, response.body()).ok()) response.body().push_back('\n');
}

}  // namespace mcp::transport
