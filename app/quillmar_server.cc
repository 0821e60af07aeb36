#include "app/quillmar_server.h"

#include "app/catalogue/catalogue.h"
#include "app/tools/dispatcher.h"

namespace quillmar {
namespace {

// What "initialize" reports as the server's name and version.
constexpr char kServerName[] = "quillmar-core";
constexpr char kServerVersion[] = "1.0.0";

}  // namespace

// The dispatcher goes in last: it replaces the generic "tools/call" handler
// that the server starts with.
std::unique_ptr<mcp::Server> NewQuillmarServer() {
  std::unique_ptr<mcp::Server> server = mcp::NewServer({kServerName, kServerVersion});
  registerQuillmarTools(*server);
  registerQuillmarResources(*server);
  registerQuillmarPrompts(*server);
  registerCustomHandlers(*server);
  return server;
}

}  // namespace quillmar
