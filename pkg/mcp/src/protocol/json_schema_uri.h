// The URI and JSON pointer arithmetic that $id and $ref need: resolving a
// reference against a base URI (RFC 3986, section 5.2), taking a fragment
// off, and escaping a pointer's reference tokens (RFC 6901).
#ifndef MCP_PROTOCOL_JSON_SCHEMA_URI_H_
#define MCP_PROTOCOL_JSON_SCHEMA_URI_H_

#include <string>
#include <string_view>

namespace mcp {

// `uri` up to its fragment, without the "#".
std::string_view WithoutFragment(std::string_view uri);

// What `reference` names when read in a document at `base`. A base that is
// itself relative (a schema without an absolute $id) works alike: the result
// is then relative too, and equal references still resolve equal.
std::string ResolveUri(std::string_view base, std::string_view reference);

// `fragment` with its %XX escapes decoded; an escape that is no pair of hex
// digits stays as it is.
std::string PercentDecode(std::string_view fragment);

// Appends `token` as a JSON pointer's reference token: "~" as "~0", "/" as
// "~1".
void AppendPointerToken(std::string_view token, std::string& out);

}  // namespace mcp

#endif  // MCP_PROTOCOL_JSON_SCHEMA_URI_H_
