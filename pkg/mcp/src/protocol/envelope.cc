#include "quillmar/mcp/protocol/envelope.h"

#include <array>
#include <utility>

#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/record.h"

namespace mcp {

Value ToValue(const Request& request) {
  return RecordBuilder()
      .Add("id", request.ID)
      .Add("method", request.Method)
      .AddUnlessNull("params", request.Params)
      .Add("jsonrpc", request.JSONRPC)
      .Build();
}

Value ToValue(const Error& error) {
  return RecordBuilder()
      .Add("code", error.Code)
      .Add("message", error.Message)
      .AddUnlessNull("data", error.Data)
      .Build();
}

Value ToValue(Response response) {
  RecordBuilder builder;
  builder.Add("id", std::move(response.ID)).AddUnlessNull("result", std::move(response.Result));
  if (response.Error) builder.Add("error", ToValue(*response.Error));
  return builder.Add("jsonrpc", std::move(response.JSONRPC)).Build();
}

Result<Request> ParseRequest(std::string_view data) {
  Request request;
  const std::array fields = {
      JsonField::String("id", &request.ID),
      JsonField::String("method", &request.Method),
      JsonField::Any("params", &request.Params),
      JsonField::String("jsonrpc", &request.JSONRPC),
  };
  Result<void> read = ReadJsonRecord(data, fields);
  if (!read.ok()) return Errorf("failed to parse request: %w", read.failure());
  if (request.JSONRPC != kJsonRpcVersion) {
    return Errorf("invalid JSON-RPC version: %s", request.JSONRPC);
  }
  return request;
}

Error NewError(std::int64_t code, std::string message, Value data) {
  return Error{code, std::move(message), std::move(data)};
}

Response NewResponse(std::string id, Value result) {
  return Response{std::move(id), std::move(result), std::nullopt, std::string(kJsonRpcVersion)};
}

Response NewErrorResponse(std::string id, Error error) {
  return Response{std::move(id), Value(), std::move(error), std::string(kJsonRpcVersion)};
}

Result<std::string> Marshal(const Value& v) { return WriteJson(v); }

// Every request is answered with one response: building its record only to
// walk it again costs about as much as writing the reply itself. The fields
// and their omission rules are those of ToValue(Response).
Result<std::string> MarshalResponse(const Response& response) {
  // Room for most replies, and for the writer's worst case of the strings
  // in them, in one allocation of 512 bytes (the terminator takes one):
  // growing past it mid-reply would move the reply and allocate twice.
  constexpr std::size_t kTypicalReplyBytes = 511;
  std::string out;
  out.reserve(kTypicalReplyBytes);
  out.append(R"({"id":)");
  AppendJsonString(response.ID, out);
  if (!response.Result.is_null()) {
    out.append(R"(,"result":)");
    if (Result<void> written = AppendJson(response.Result, out); !written.ok()) {
      return written.failure();
    }
  }
  if (response.Error) {
    out.append(R"(,"error":)");
    if (Result<void> written = AppendJson(ToValue(*response.Error), out); !written.ok()) {
      return written.failure();
    }
  }
  static_assert(kJsonRpcVersion == "2.0", "the literal below writes the version");
  if (response.JSONRPC == kJsonRpcVersion) {
    out.append(R"(,"jsonrpc":"2.0"})");
  } else {
    out.append(R"(,"jsonrpc":)");
    AppendJsonString(response.JSONRPC, out);
    out.push_back('}');
  }
  return out;
}

}  // namespace mcp
