// The JSON-RPC 2.0 envelope as MCP clients speak it: ids are strings or
// integers and go back exactly as they came (an integer keeps the digits it
// was sent with), requests without an id are notifications, and every reply
// carries "jsonrpc", "id" (null when none was read) and a result or an error.
//
//   std::optional<std::string> id = StandardId(*message.find("id"));
//   std::string reply = MarshalStandardError(*id, NewError(ErrorCodeMethodNotFound, "...",
//   nullptr));
#ifndef MCP_PROTOCOL_STANDARD_ENVELOPE_H_
#define MCP_PROTOCOL_STANDARD_ENVELOPE_H_

#include <optional>
#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/envelope.h"
#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp {

// The id of a reply to a message whose id could not be read.
inline constexpr std::string_view kNullId = "null";

// The JSON text an id goes back as: a string re-encoded, an integer with the
// digits it was sent with (as ReadJsonMessage keeps them). Nothing for an id
// of any other kind (null, boolean, fraction, structure), which makes the
// request invalid.
std::optional<std::string> StandardId(const Value& id);

// {"jsonrpc":"2.0","id":<id>,"result":<result>}, `id` being JSON text; the
// writer's failure when the result cannot be encoded.
Result<std::string> MarshalStandardResult(std::string_view id, const Value& result);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":...,"message":...}}.
std::string MarshalStandardError(std::string_view id, const Error& error);

}  // namespace mcp

#endif  // MCP_PROTOCOL_STANDARD_ENVELOPE_H_
