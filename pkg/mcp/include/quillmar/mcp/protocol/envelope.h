// The JSON-RPC 2.0 envelope as this server speaks it: string ids only, every
// response carries "id" and ends with "jsonrpc", no batches, no notifications.
#ifndef QUILLMAR_MCP_PROTOCOL_ENVELOPE_H_
#define QUILLMAR_MCP_PROTOCOL_ENVELOPE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/failure.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp {

inline constexpr std::int64_t ErrorCodeParseError = -32700;
inline constexpr std::int64_t ErrorCodeInvalidRequest = -32600;
inline constexpr std::int64_t ErrorCodeMethodNotFound = -32601;
inline constexpr std::int64_t ErrorCodeInvalidParams = -32602;
inline constexpr std::int64_t ErrorCodeInternalError = -32603;
inline constexpr std::int64_t ErrorCodeServerError = -32000;
inline constexpr std::int64_t ErrorCodeUnauthorized = -32001;
inline constexpr std::int64_t ErrorCodeForbidden = -32002;
inline constexpr std::int64_t ErrorCodeNotFound = -32003;
inline constexpr std::int64_t ErrorCodeTimeout = -32004;
inline constexpr std::int64_t ErrorCodeRateLimit = -32005;
// MCP's code for a "resources/read" of a URI the server does not serve.
inline constexpr std::int64_t ErrorCodeResourceNotFound = -32002;

inline constexpr std::string_view kJsonRpcVersion = "2.0";

struct Request {
  std::string ID;
  std::string Method;
  Value Params;  // null when the request had none
  std::string JSONRPC;
};

struct Error {
  std::int64_t Code = 0;
  std::string Message;
  Value Data;
};

struct Response {
  std::string ID;
  Value Result;                     // null: left out of the JSON
  std::optional<mcp::Error> Error;  // absent: left out of the JSON
  std::string JSONRPC;
};

Value ToValue(const Request& request);
Value ToValue(const Error& error);
Value ToValue(Response response);

// Reads one raw message into a request and checks its version.
Result<Request> ParseRequest(std::string_view data);

Error NewError(std::int64_t code, std::string message, Value data);
Response NewResponse(std::string id, Value result);
Response NewErrorResponse(std::string id, Error error);

// The compact JSON text of `v`, or the writer's failure.
Result<std::string> Marshal(const Value& v);

// The compact JSON text of a response: the same bytes as
// `Marshal(ToValue(response))`, written without building the record first.
Result<std::string> MarshalResponse(const Response& response);

}  // namespace mcp

#endif  // QUILLMAR_MCP_PROTOCOL_ENVELOPE_H_
