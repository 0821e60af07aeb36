#include "transport/host_check.h"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>

#include "quillmar/mcp/transport/detail/websocket_handshake.h"
#include "transport/boost_names.h"

namespace mcp::transport {
namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames = {"localhost", "127.0.0.1", "[::1]"};

bool IsPort(std::string_view digits) {
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsAllowedName(std::string_view authority, const std::vector<std::string>& allowed) {
  const std::optional<std::string_view> name = AuthorityName(authority);
  if (!name) return false;
  auto matches = [&name](std::string_view entry) {
    return entry == "*" || boost::beast::iequals(AuthorityName(entry).value_or(""), *name);
  };
  return std::any_of(kLoopbackNames.begin(), kLoopbackNames.end(), matches) ||
         std::any_of(allowed.begin(), allowed.end(), matches);
}

// The authority that an absolute-form target ("http://host/p") or a
// CONNECT's authority-form target ("host:443") names; such a target names
// the host the request is for, whatever its Host says.
std::optional<std::string_view> TargetAuthority(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;
  const std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The Host and Origin fields of a request, found in one pass over its few
// fields rather than by a search of the field set for each.
struct NamedHosts {
  int hosts = 0;
  int origins = 0;
  std::string_view host;
  std::string_view origin;
};

NamedHosts FindNamedHosts(const RequestHead& request) {
  NamedHosts named;
  for (const auto& field : request) {
    if (field.name() == http::field::host) {
      ++named.hosts;
      named.host = field.value();
    } else if (field.name() == http::field::origin) {
      ++named.origins;
      named.origin = field.value();
    }
  }
  return named;
}

bool IsAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed) {
  const std::optional<std::string> origin_host = UrlHost(origin);
  return origin_host.has_value() && IsAllowedName(*origin_host, allowed);
}

}  // namespace

std::optional<std::string_view> AuthorityName(std::string_view authority) {
  std::size_t host_end = 0;
  if (authority.starts_with('[')) {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    host_end = std::min(authority.find(':'), authority.size());
  }
  const std::string_view host = authority.substr(0, host_end);
  const std::string_view rest = authority.substr(host_end);
  if (host.empty() || (!rest.empty() && (rest.front() != ':' || !IsPort(rest.substr(1))))) {
    return std::nullopt;
  }
  return host;
}

bool IsAllowedHost(const RequestHead& request, const std::vector<std::string>& allowed) {
  const NamedHosts named = FindNamedHosts(request);
  // A check that weighed one of several values could be passed while a peer
  // behind it acts on another, so several name no host at all.
  if (named.hosts > 1 || named.origins > 1) return false;
  // HTTP/1.0 needs no Host, and a browser, which a rebinding page drives,
  // always sends one.
  if (named.hosts == 0) {
    if (request.version() >= 11) return false;
  } else if (!IsAllowedName(named.host, allowed)) {
    return false;
  }
  if (const auto authority = TargetAuthority(request.target());
      authority && !IsAllowedName(*authority, allowed)) {
    return false;
  }
  return named.origins == 0 || IsAllowedOrigin(named.origin, allowed);
}

}  // namespace mcp::transport
