/*
 * Reads string arguments leniently, the variant with a fallback building on the plain one.
 */
#include "app/tools/tool_handler.h"

namespace quillmar {

std::string StringArgument(const mcp::Value::Map& arguments, std::string_view key) {
  const mcp::Value* value = arguments.find(key);
  // The kind is checked before the value is read as a string, so a number such as 5 yields an
  // empty string.
  if (value == nullptr || !value->is_string()) return std::string();
  return std::string(value->as_string());
}

std::string StringArgumentOr(const mcp::Value::Map& arguments, std::string_view key,
                             std::string_view fallback) {
  std::string argument = StringArgument(arguments, key);
  if (argument.empty()) return std::string(fallback);
  return argument;
}

}  // namespace quillmar
