/*
 * Checks the names in a request's Host and Origin, stripped of their ports, against the loopback
 * names and the operator's list; when both headers are present, both must pass.
 */
#include "pkg/mcp/transport/host_check.h"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <optional>

#include "pkg/mcp/transport/websocket_handshake.h"

namespace mcp::transport {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames = {"localhost", "127.0.0.1", "[::1]"};

bool IsAllowedName(std::string_view host, const std::vector<std::string>& allowed) {
  const std::string_view name = HostName(host);
  auto matches = [name](std::string_view entry) {
    // Entries lose their port too, so "myhost:8080" admits myhost on any port.
    return entry == "*" || boost::beast::iequals(HostName(entry), name);
  };
  return std::any_of(kLoopbackNames.begin(), kLoopbackNames.end(), matches) ||
         std::any_of(allowed.begin(), allowed.end(), matches);
}

}  // namespace

std::string_view HostName(std::string_view host) {
  // In "[::1]:3001" the closing bracket is at index 4, so five characters stay and the inner
  // colons are not taken for a port.
  if (host.starts_with('[')) return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.rfind(':'));
}

bool IsAllowedHost(const RequestHead& request, const std::vector<std::string>& allowed) {
  if (const auto host = request.find(http::field::host);
      host != request.end() && !IsAllowedName(host->value(), allowed)) {
    return false;
  }
  const auto origin = request.find(http::field::origin);
  if (origin == request.end()) return true;
  const std::optional<std::string> origin_host = UrlHost(origin->value());
  // An Origin that yields no host is refused, while an absent one has already passed.
  return origin_host.has_value() && IsAllowedName(*origin_host, allowed);
}

}  // namespace mcp::transport
