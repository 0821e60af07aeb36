// The catalogue Quillmar advertises: the tools of the tool table with their
// input schemas and handlers (which answer without consulting the schemas;
// the standard dialect checks the arguments against them first), four
// resources and three prompts, which get the server's generic replies.
#ifndef QUILLMAR_CATALOGUE_CATALOGUE_H_
#define QUILLMAR_CATALOGUE_CATALOGUE_H_

#include "quillmar/mcp/server/server.h"

namespace quillmar {

void registerQuillmarTools(mcp::Server& server);
void registerQuillmarResources(mcp::Server& server);
void registerQuillmarPrompts(mcp::Server& server);

}  // namespace quillmar

#endif  // QUILLMAR_CATALOGUE_CATALOGUE_H_
