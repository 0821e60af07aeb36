// The catalogue Quillmar advertises: eight tools with their input schemas,
// four resources and three prompts. It only describes; the tool replies come
// from the tool dispatcher, which never consults it.
#ifndef QUILLMAR_CATALOGUE_CATALOGUE_H_
#define QUILLMAR_CATALOGUE_CATALOGUE_H_

#include "pkg/mcp/server/server.h"

namespace quillmar {

void registerQuillmarTools(mcp::Server& server);
void registerQuillmarResources(mcp::Server& server);
void registerQuillmarPrompts(mcp::Server& server);

}  // namespace quillmar

#endif  // QUILLMAR_CATALOGUE_CATALOGUE_H_
