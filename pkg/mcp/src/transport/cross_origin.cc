/*
 * Derives the cross-origin headers of a response from the request alone, keeping no state between
 * calls. ApplyCrossOrigin chooses the path: a preflight goes to AnswerPreflight, which fixes the
 * status and "Vary" first and adds allow headers only once origin and method pass. Requested
 * header names are put into canonical form on the way back, except where they already have it. Any
 * other request just has its response marked and goes on.
 */
#include "transport/cross_origin.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/field.hpp>
#include <iterator>
#include <vector>

#include "quillmar/mcp/protocol/text.h"
#include "transport/boost_names.h"

namespace mcp::transport {
namespace {

constexpr std::array<std::string_view, 5> kAcceptedMethods = {"GET", "POST", "PUT", "DELETE",
                                                              "OPTIONS"};

// Methods compare byte for byte: "get" is not "GET".
bool IsAcceptedMethod(std::string_view method) {
  return std::find(kAcceptedMethods.begin(), kAcceptedMethods.end(), method) !=
         kAcceptedMethods.end();
}

bool IsTokenByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The names one request line asks for: split at commas and trimmed when it
// lists several, taken whole otherwise. Empty pieces stay.
void AppendRequestedNames(std::string_view value, std::vector<std::string>& names) {
  // A value without a comma is not trimmed, so one with an inner space, such as "x-a b", fails the
  // token check and comes back unchanged.
  if (value.find(',') == std::string_view::npos) {
    names.push_back(CanonicalHeaderName(value));
    return;
  }
  ForEachPiece(value, ',', [&](std::string_view name) {
    names.push_back(CanonicalHeaderName(Trim(name, kAsciiSpace)));
  });
}

std::string Join(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    // Compares addresses, not text, so a repeated name still gets its separator: "A" and "A" give
    // "A, A".
    if (&name != &names.front()) joined += ", ";
    joined += name;
  }
  return joined;
}

bool IsSingleCanonicalName(std::string_view value) {
  return value.find(',') == std::string_view::npos && CanonicalHeaderName(value) == value;
}

void AllowRequestedHeaders(const RequestHead& request, Response& response) {
  const auto [first, last] = request.equal_range(http::field::access_control_request_headers);
  if (first == last) return;
  // Two or more lines that each hold one canonical name are echoed line by line. Otherwise all
  // names are merged into one line: "X-A" and "x-b" become "X-A, X-B".
  const bool several_canonical_lines =
      std::next(first) != last && std::all_of(first, last, [](const auto& line) {
        return IsSingleCanonicalName(line.value());
      });
  if (several_canonical_lines) {
    for (auto line = first; line != last; ++line) {
      response.insert(http::field::access_control_allow_headers, line->value());
    }
    return;
  }
  std::vector<std::string> names;
  for (auto line = first; line != last; ++line) AppendRequestedNames(line->value(), names);
  response.set(http::field::access_control_allow_headers, Join(names));
}

void AnswerPreflight(const RequestHead& request, std::string_view origin,
                     std::string_view requested_method, Response& response) {
  response.result(http::status::no_content);
  response.set(http::field::vary,
               "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  // A refused preflight is still a 204, but without allow headers, which is what makes a browser
  // withhold the real request.
  if (origin.empty() || !IsAcceptedMethod(requested_method)) return;
  response.set(http::field::access_control_allow_origin, "*");
  const auto [first, last] = request.equal_range(http::field::access_control_request_method);
  for (auto line = first; line != last; ++line) {
    response.insert(http::field::access_control_allow_methods, line->value());
  }
  AllowRequestedHeaders(request, response);
  response.set(http::field::access_control_allow_credentials, "true");
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), IsTokenByte)) return std::string(name);
  std::string canonical(name);
  // True at the start and after each hyphen, so "x-API-key" becomes "X-Api-Key".
  bool upper = true;
  for (char& c : canonical) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return canonical;
}

bool ApplyCrossOrigin(const RequestHead& request, Response& response) {
  const std::string_view origin = FirstValue(request, http::field::origin);
  const std::string_view requested_method =
      FirstValue(request, http::field::access_control_request_method);
  // OPTIONS without a requested method is no preflight: it goes on to the router like any other
  // request.
  if (request.method_string() == "OPTIONS" && !requested_method.empty()) {
    AnswerPreflight(request, origin, requested_method, response);
    return true;
  }
  // Set even without an origin, because a cache must not reuse this answer for a request that has
  // one.
  response.set(http::field::vary, "Origin");
  if (!origin.empty() && IsAcceptedMethod(request.method_string())) {
    response.set(http::field::access_control_allow_origin, "*");
    response.set(http::field::access_control_allow_credentials, "true");
  }
  return false;
}

}  // namespace mcp::transport
