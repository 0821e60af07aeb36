// The catalogue Quillmar advertises: eight tools with their input schemas,
// four resources and three prompts. It only describes: the tools come from the
// tool table, whose handlers answer the calls without consulting the schemas,
// and resources and prompts get the server's generic replies.
#ifndef QUILLMAR_CATALOGUE_CATALOGUE_H_
#define QUILLMAR_CATALOGUE_CATALOGUE_H_

#include "quillmar/mcp/server/server.h"

namespace quillmar {

void registerQuillmarTools(mcp::Server& server);
void registerQuillmarResources(mcp::Server& server);
void registerQuillmarPrompts(mcp::Server& server);

}  // namespace quillmar

#endif  // QUILLMAR_CATALOGUE_CATALOGUE_H_
