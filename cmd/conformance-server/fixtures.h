// The tools, resources and prompts that the official MCP conformance suite
// calls by name, each answering as the suite's scenarios expect.
#ifndef QUILLMAR_CMD_CONFORMANCE_SERVER_FIXTURES_H_
#define QUILLMAR_CMD_CONFORMANCE_SERVER_FIXTURES_H_

#include <string_view>

#include "quillmar/mcp/protocol/value.h"
#include "quillmar/mcp/server/server.h"

namespace conformance {

// The string under `key` of a map or of a value holding one; empty when
// there is none or it is not a string.
template <class Object>
std::string_view StringMember(const Object& object, std::string_view key) {
  const mcp::Value* member = object.find(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string_view();
}

void AddTools(mcp::Server& server);
void AddResources(mcp::Server& server);
void AddPrompts(mcp::Server& server);
// "completion/complete" and the resource subscriptions, which the library
// answers only through handlers registered for their methods.
void AddMethods(mcp::Server& server);

}  // namespace conformance

#endif  // QUILLMAR_CMD_CONFORMANCE_SERVER_FIXTURES_H_
