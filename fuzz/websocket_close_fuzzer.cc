// The close payload decoder on any bytes. An accepted close must describe
// itself, and the payload the server would send back for it must decode to
// the same code and, when it fits a control frame whole, the same reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "transport/websocket_frame.h"

namespace ws = mcp::websocket;
using quillmar::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const mcp::Result<ws::CloseFrame> close = ws::DecodeClosePayload(payload);
  if (!close.ok()) {
    Require(!close.failure().message().empty(), "a refused close says why");
    return 0;
  }
  const std::string description = ws::CloseDescription(*close);
  Require(description.starts_with("websocket: close " + std::to_string(close->code)),
          "a close description names its code");
  if (size < 2) {
    Require(size == 0, "a lone byte is no close code");
    Require(close->code == ws::kCloseNoStatus && close->reason.empty(),
            "an empty close reads as no status");
    return 0;
  }
  const std::string echo = ws::EncodeClosePayload(close->code, close->reason);
  Require(echo.size() <= ws::kMaxControlPayload, "a close payload fits a control frame");
  const mcp::Result<ws::CloseFrame> again = ws::DecodeClosePayload(echo);
  if (close->reason.size() + 2 <= ws::kMaxControlPayload) {
    Require(again.ok(), "a close the server accepts, it can send back");
    Require(again->code == close->code, "a close sent back keeps its code");
    Require(again->reason == close->reason, "a close sent back keeps its reason");
  }
  return 0;
}
