// The WebSocket frame header decoder on any bytes, step by step as the
// connection's reader takes a frame in; then the header the server would
// write for the same frame must decode to the same opcode and length, and
// unmasking must not depend on where the payload is split.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/require.h"
#include "transport/websocket_frame.h"

namespace ws = mcp::websocket;
using quillmar::fuzz::Require;

namespace {

// The decoder can report any opcode the input's bits spell, continuation (0) included; this filter
// keeps the cast to `ws::Opcode` in CheckServerHeader to the five values listed.
bool IsServerOpcode(std::uint8_t opcode) {
  return opcode == ws::kText || opcode == ws::kBinary || opcode == ws::kClose ||
         opcode == ws::kPing || opcode == ws::kPong;
}

// Carries over only the opcode and length: the client's fin, mask and reserved bits play no part
// in what is encoded.
void CheckServerHeader(const ws::FrameHeader& client) {
  if (!IsServerOpcode(client.opcode)) return;
  std::array<std::uint8_t, ws::kMaxServerHeaderSize> encoded;
  const std::size_t size =
      ws::EncodeFrameHeader(static_cast<ws::Opcode>(client.opcode), client.payload_length, encoded);
  // The first two bytes already settle the header's size, so it is compared before the rest is
  // decoded. A length of 300 takes 4 bytes: these two and a 16-bit length.
  ws::FrameHeader decoded = ws::DecodeFrameStart(encoded[0], encoded[1]);
  Require(ws::FrameHeaderSize(decoded) == size, "a server header is as long as it says");
  ws::DecodeFrameHeaderRest({encoded.data(), size}, decoded);
  Require(decoded.fin && !decoded.masked && decoded.reserved_bits == 0,
          "a server frame is final, unmasked and without reserved bits");
  Require(decoded.opcode == client.opcode, "a server header keeps its opcode");
  Require(decoded.payload_length == client.payload_length, "a server header keeps its length");
}

void CheckUnmasking(std::span<const std::uint8_t> payload, const ws::FrameHeader& header) {
  const std::string masked(payload.begin(), payload.end());
  std::string whole = masked;
  ws::ApplyMask(whole, header.mask_key, 0);
  std::string split = masked;
  // The first payload byte picks the split: 23 in a payload of 10 bytes splits at 3. An empty
  // payload must skip the modulo, which would divide by zero.
  const std::size_t at = masked.empty() ? 0 : payload[0] % masked.size();
  ws::ApplyMask({split.data(), at}, header.mask_key, 0);
  // The last argument is the part's position in the payload; with 0 here the key would start over
  // at the split.
  ws::ApplyMask({split.data() + at, split.size() - at}, header.mask_key, at);
  Require(split == whole, "unmasking in two parts equals unmasking at once");
  ws::ApplyMask(whole, header.mask_key, 0);
  Require(whole == masked, "masking twice gives the payload back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ws::FrameHeader header = ws::DecodeFrameStart(data[0], data[1]);
  const std::string after_fin = ws::FrameProblems(header, false);
  const std::string inside_message = ws::FrameProblems(header, true);
  if (!header.masked) Require(!after_fin.empty(), "an unmasked client frame is refused");
  const std::size_t header_size = ws::FrameHeaderSize(header);
  // Two bytes, up to eight of extended length and four of mask key make 14.
  Require(header_size >= 2 && header_size <= 14, "a header has 2 to 14 bytes");
  if (size < header_size) return 0;
  ws::DecodeFrameHeaderRest({data, header_size}, header);
  CheckServerHeader(header);
  // The header may claim far more than the input holds: 1000 claimed with 20 bytes left gives 20.
  // Taking the minimum in 64 bits, before the cast, keeps a huge claim from being truncated.
  const std::size_t payload_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(header.payload_length, size - header_size));
  CheckUnmasking({data + header_size, payload_size}, header);
  return 0;
}
