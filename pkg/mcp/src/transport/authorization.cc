#include "transport/authorization.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "transport/boost_names.h"

namespace mcp::transport {
namespace {

// Takes the same time for every token of the right length, so the answer
// says nothing about how much of a guess was right.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

bool IsAuthorized(const RequestHead& request, std::string_view secret) {
  if (secret.empty()) return true;
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) return false;
  const std::string_view value = header->value();
  constexpr std::string_view kScheme = "Bearer ";
  return value.size() > kScheme.size() &&
         beast::iequals(value.substr(0, kScheme.size()), kScheme) &&
         ConstantTimeEquals(value.substr(kScheme.size()), secret);
}

}  // namespace mcp::transport
