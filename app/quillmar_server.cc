#include "app/quillmar_server.h"

#include "app/catalogue/catalogue.h"
#include "app/tools/dispatcher.h"

namespace quillmar {

// The dispatcher goes in last: it replaces the generic "tools/call" handler
// that the server starts with.
std::unique_ptr<mcp::Server> NewQuillmarServer(mcp::Dialect dialect) {
  std::unique_ptr<mcp::Server> server =
      mcp::NewServer({std::string(kServerName), std::string(kServerVersion)}, dialect);
  registerQuillmarTools(*server);
  registerQuillmarResources(*server);
  registerQuillmarPrompts(*server);
  registerCustomHandlers(*server);
  return server;
}

}  // namespace quillmar
