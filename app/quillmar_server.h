// The Quillmar MCP server as start-up wires it: the catalogue registered, each
// tool with its handler. Serving it, and its transport options, are up to the
// caller.
//
//   std::unique_ptr<mcp::Server> server = quillmar::NewQuillmarServer();
//   std::string reply = server->handleMessage(context, message);
#ifndef QUILLMAR_QUILLMAR_SERVER_H_
#define QUILLMAR_QUILLMAR_SERVER_H_

#include <memory>
#include <string_view>

#include "quillmar/mcp/server/server.h"

namespace quillmar {

// What "initialize" and `core-server --version` report.
inline constexpr std::string_view kServerName = "quillmar-core";
inline constexpr std::string_view kServerVersion = "1.0.0";

std::unique_ptr<mcp::Server> NewQuillmarServer(mcp::Dialect dialect = mcp::Dialect::kCore);

}  // namespace quillmar

#endif  // QUILLMAR_QUILLMAR_SERVER_H_
