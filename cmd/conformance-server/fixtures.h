// The tools, resources and prompts that the official MCP conformance suite
// calls by name, each answering as the suite's scenarios expect.
#ifndef QUILLMAR_CMD_CONFORMANCE_SERVER_FIXTURES_H_
#define QUILLMAR_CMD_CONFORMANCE_SERVER_FIXTURES_H_

#include "quillmar/mcp/server/server.h"

namespace conformance {

void AddTools(mcp::Server& server);
void AddResources(mcp::Server& server);
void AddPrompts(mcp::Server& server);
// "completion/complete" and the resource subscriptions, which the library
// answers only through handlers registered for their methods.
void AddMethods(mcp::Server& server);

}  // namespace conformance

#endif  // QUILLMAR_CMD_CONFORMANCE_SERVER_FIXTURES_H_
