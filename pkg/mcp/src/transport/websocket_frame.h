// WebSocket frames as the server sees them: decoding and checking the headers
// of client frames, encoding the headers of its own (never masked) frames, and
// the close payloads and their descriptions.
#ifndef MCP_TRANSPORT_WEBSOCKET_FRAME_H_
#define MCP_TRANSPORT_WEBSOCKET_FRAME_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quillmar/mcp/protocol/failure.h"

namespace mcp::websocket {

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

enum CloseCode : std::uint16_t {
  kCloseNormal = 1000,
  kCloseGoingAway = 1001,
  kCloseProtocolError = 1002,
  kCloseNoStatus = 1005,
  kCloseMessageTooBig = 1009,
  kCloseTryAgainLater = 1013,
};

inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxServerHeaderSize = 10;

struct FrameHeader {
  bool fin = false;
  std::uint8_t reserved_bits = 0;  // RSV1..RSV3 as they sit in the first byte
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t payload_length = 0;
  std::array<std::uint8_t, 4> mask_key{};
};

inline bool IsControl(std::uint8_t opcode) { return opcode >= kClose; }

// Decodes the first two bytes of a frame. `payload_length` holds the 7-bit
// length field until `DecodeFrameHeaderRest` replaces it.
FrameHeader DecodeFrameStart(std::uint8_t first, std::uint8_t second);

// The size of the whole header whose first two bytes gave `start`.
std::size_t FrameHeaderSize(const FrameHeader& start);

// Completes `header` from all `FrameHeaderSize` bytes of the header.
void DecodeFrameHeaderRest(std::span<const std::uint8_t> bytes, FrameHeader& header);

// The problems in a client frame's first two bytes, joined by ", ", given
// whether a fragmented message is open; empty when there are none.
std::string FrameProblems(const FrameHeader& start, bool message_open);

// XORs `data` with the mask key, `offset` bytes into the frame's payload.
void ApplyMask(std::span<char> data, const std::array<std::uint8_t, 4>& key, std::uint64_t offset);

// Writes the header of a final, unmasked frame; returns its size.
std::size_t EncodeFrameHeader(Opcode opcode, std::uint64_t payload_size,
                              std::array<std::uint8_t, kMaxServerHeaderSize>& out);

// A whole frame, header and payload.
std::string EncodeFrame(Opcode opcode, std::string_view payload);

struct CloseFrame {
  std::uint16_t code = kCloseNoStatus;
  std::string reason;
};

// The close a peer sent; fails with the protocol problem's text when the
// payload is a lone byte, the code may not be received or the reason is not
// UTF-8.
Result<CloseFrame> DecodeClosePayload(std::string_view payload);

// A close payload: the code, big-endian, and the reason, cut to fit a control
// frame.
std::string EncodeClosePayload(std::uint16_t code, std::string_view reason);

// What a received close reads as in the log: "websocket: close 1000 (normal)".
std::string CloseDescription(const CloseFrame& close);

}  // namespace mcp::websocket

#endif  // MCP_TRANSPORT_WEBSOCKET_FRAME_H_
