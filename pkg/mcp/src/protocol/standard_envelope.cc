#include "protocol/standard_envelope.h"

#include <cmath>
#include <utility>

#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

bool IsIntegerLiteral(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void AppendHead(std::string_view id, std::string& out) {
  out.append(R"({"jsonrpc":"2.0","id":)");
  out.append(id);
}

}  // namespace

// A message's integer id comes as its own text (see ReadJsonMessage); a
// number read as a double (a "requestId" inside params) is written back
// when it is a whole number that a double holds exactly.
std::optional<std::string> StandardId(const Value& id) {
  if (const CompactString* text = id.if_string()) {
    std::string out;
    AppendJsonString(*text, out);
    return out;
  }
  if (id.is_encoded()) {
    if (!IsIntegerLiteral(id.as_encoded())) return std::nullopt;  // a fraction or an exponent
    return std::string(id.as_encoded());
  }
  if (!id.is_double() && !id.is_int()) return std::nullopt;
  constexpr double kLargestExact = 9007199254740992.0;  // 2^53
  const double number = id.is_int() ? static_cast<double>(id.as_int()) : id.as_double();
  if (std::trunc(number) != number || std::fabs(number) > kLargestExact) return std::nullopt;
  return std::to_string(static_cast<long long>(number));
}

Result<std::string> MarshalStandardResult(std::string_view id, const Value& result) {
  std::string out;
  AppendHead(id, out);
  out.append(R"(,"result":)");
  if (Result<void> written = AppendJson(result, out); !written.ok()) return written.failure();
  out.push_back('}');
  return out;
}

std::string MarshalStandardError(std::string_view id, const Error& error) {
  std::string out;
  AppendHead(id, out);
  out.append(R"(,"error":)");
  if (!AppendJson(ToValue(error), out).ok()) {
    // Only a non-finite double in `Data` fails to encode.
    out.append(R"({"code":-32603,"message":"Internal error: the error data cannot be encoded"})");
  }
  out.push_back('}');
  return out;
}

}  // namespace mcp
