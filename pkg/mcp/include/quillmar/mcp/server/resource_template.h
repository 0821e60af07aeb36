// A family of resources named by one URI template ("file:///logs/{day}"):
// listed by "resources/templates/list", and read through one handler for
// every URI that the template matches.
#ifndef QUILLMAR_MCP_SERVER_RESOURCE_TEMPLATE_H_
#define QUILLMAR_MCP_SERVER_RESOURCE_TEMPLATE_H_

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "quillmar/mcp/protocol/record.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp {

struct ResourceTemplate {
  std::string URITemplate;
  std::string Name;
  std::string Description;
  std::string MimeType;  // left out when empty
  std::string Title{};   // left out when empty
};

constexpr auto FieldsOf(std::type_identity<ResourceTemplate>) {
  return std::tuple{Field("uriTemplate", &ResourceTemplate::URITemplate),
                    Field("name", &ResourceTemplate::Name),
                    Field("description", &ResourceTemplate::Description),
                    FieldUnlessEmpty("mimeType", &ResourceTemplate::MimeType),
                    FieldUnlessEmpty("title", &ResourceTemplate::Title)};
}

// Whether `uri` is one that `uri_template` names: its literal text matches
// byte for byte, and each "{name}" stands for one or more bytes without a
// "/". Templates of other forms ("{+path}", "{?query}") match nothing.
bool MatchesUriTemplate(std::string_view uri_template, std::string_view uri);

}  // namespace mcp

#endif  // QUILLMAR_MCP_SERVER_RESOURCE_TEMPLATE_H_
