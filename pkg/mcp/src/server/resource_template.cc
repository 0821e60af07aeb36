#include "quillmar/mcp/server/resource_template.h"

namespace mcp {
namespace {

bool IsSimpleVariable(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.';
    if (!word) return false;
  }
  return true;
}

}  // namespace

// A variable takes the fewest bytes after which the rest still matches; with
// no "/" in a variable, the first place the next literal text fits is the
// only one that can.
bool MatchesUriTemplate(std::string_view uri_template, std::string_view uri) {
  while (!uri_template.empty()) {
    const std::size_t open = uri_template.find('{');
    const std::string_view literal = uri_template.substr(0, open);
    if (!uri.starts_with(literal)) return false;
    uri.remove_prefix(literal.size());
    if (open == std::string_view::npos) return uri.empty();
    const std::size_t close = uri_template.find('}', open);
    if (close == std::string_view::npos) return false;
    if (!IsSimpleVariable(uri_template.substr(open + 1, close - open - 1))) return false;
    uri_template.remove_prefix(close + 1);
    const std::string_view next = uri_template.substr(0, uri_template.find('{'));
    const std::size_t end = next.empty() ? uri.size() : uri.find(next);
    if (end == 0 || end == std::string_view::npos) return false;
    const std::string_view value = uri.substr(0, end);
    if (value.find('/') != std::string_view::npos) return false;
    uri.remove_prefix(end);
  }
  return uri.empty();
}

}  // namespace mcp
