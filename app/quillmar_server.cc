/*
 * Creates a server for the requested dialect, registers tools, resources and prompts on it, and
 * hands its ownership to the caller.
 */
#include "app/quillmar_server.h"

#include "app/catalogue/catalogue.h"

namespace quillmar {

std::unique_ptr<mcp::Server> NewQuillmarServer(mcp::Dialect dialect) {
  std::unique_ptr<mcp::Server> server =
      mcp::NewServer({std::string(kServerName), std::string(kServerVersion)}, dialect);
  registerQuillmarTools(*server);
  registerQuillmarResources(*server);
  registerQuillmarPrompts(*server);
  return server;
}

}  // namespace quillmar
