#include "transport/websocket_frame.h"

#include <algorithm>
#include <cstring>

#include "protocol/utf8.h"
#include "quillmar/mcp/protocol/detail/byte_block.h"

namespace mcp::websocket {
namespace {

constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;

bool IsKnownOpcode(std::uint8_t opcode) {
  return opcode <= kBinary || (opcode >= kClose && opcode <= kPong);
}

// 1004, 1005, 1006 and 1015 stand for situations and never travel in a frame.
bool IsReceivableCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

std::string_view CloseCodeName(std::uint16_t code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    default:
      return {};
  }
}

void AppendProblem(std::string_view problem, std::string& problems) {
  if (!problems.empty()) problems.append(", ");
  problems.append(problem);
}

}  // namespace

FrameHeader DecodeFrameStart(std::uint8_t first, std::uint8_t second) {
  FrameHeader header;
  header.fin = (first & kFinBit) != 0;
  header.reserved_bits = first & 0x70;
  header.opcode = first & 0x0f;
  header.masked = (second & kMaskBit) != 0;
  header.payload_length = second & 0x7f;
  return header;
}

std::size_t FrameHeaderSize(const FrameHeader& start) {
  std::size_t size = 2;
  if (start.payload_length == kLength16) size += 2;
  if (start.payload_length == kLength64) size += 8;
  if (start.masked) size += 4;
  return size;
}

void DecodeFrameHeaderRest(std::span<const std::uint8_t> bytes, FrameHeader& header) {
  std::size_t at = 2;
  const std::size_t length_bytes = header.payload_length == kLength16   ? 2
                                   : header.payload_length == kLength64 ? 8
                                                                        : 0;
  if (length_bytes > 0) {
    header.payload_length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) {
      header.payload_length = (header.payload_length << 8) | bytes[at++];
    }
  }
  if (header.masked) std::copy_n(bytes.begin() + at, 4, header.mask_key.begin());
}

std::string FrameProblems(const FrameHeader& start, bool message_open) {
  std::string problems;
  if (start.reserved_bits & 0x40) AppendProblem("RSV1 set", problems);
  if (start.reserved_bits & 0x20) AppendProblem("RSV2 set", problems);
  if (start.reserved_bits & 0x10) AppendProblem("RSV3 set", problems);
  if (!IsKnownOpcode(start.opcode)) {
    AppendProblem("bad opcode " + std::to_string(start.opcode), problems);
  } else if (IsControl(start.opcode)) {
    if (start.payload_length > kMaxControlPayload) AppendProblem("len > 125 for control", problems);
    if (!start.fin) AppendProblem("FIN not set on control", problems);
  } else if (start.opcode == kContinuation) {
    if (!message_open) AppendProblem("continuation after FIN", problems);
  } else if (message_open) {
    AppendProblem("data before FIN", problems);
  }
  if (!start.masked) AppendProblem("bad MASK", problems);
  return problems;
}

void ApplyMask(std::span<char> data, const std::array<std::uint8_t, 4>& key, std::uint64_t offset) {
  // The key turned to start at `offset`, repeated to eight and sixteen
  // bytes: sixteen bytes at a time, then eight, then the bytes left over one
  // by one.
  std::array<std::uint8_t, 4> turned;
  for (std::size_t i = 0; i < turned.size(); ++i) turned[i] = key[(offset + i) & 3];
  std::uint32_t key32;
  std::memcpy(&key32, turned.data(), sizeof key32);
  const std::uint64_t key64 = key32 * 0x0000000100000001ULL;
  const std::uint64_t key_halves[2] = {key64, key64};
  const byte_block::Block block_key = byte_block::Load(key_halves);
  std::size_t i = 0;
  for (; data.size() - i >= byte_block::kBytes; i += byte_block::kBytes) {
    const byte_block::Block block = byte_block::Load(data.data() + i) ^ block_key;
    std::memcpy(data.data() + i, &block, sizeof block);
  }
  if (data.size() - i >= sizeof key64) {
    std::uint64_t word;
    std::memcpy(&word, data.data() + i, sizeof word);
    word ^= key64;
    std::memcpy(data.data() + i, &word, sizeof word);
    i += sizeof word;
  }
  for (; i < data.size(); ++i) {
    data[i] = static_cast<char>(data[i] ^ key[(offset + i) & 3]);
  }
}

std::size_t EncodeFrameHeader(Opcode opcode, std::uint64_t payload_size,
                              std::array<std::uint8_t, kMaxServerHeaderSize>& out) {
  out[0] = kFinBit | opcode;
  if (payload_size < kLength16) {
    out[1] = static_cast<std::uint8_t>(payload_size);
    return 2;
  }
  const std::size_t length_bytes = payload_size <= 0xffff ? 2 : 8;
  out[1] = length_bytes == 2 ? kLength16 : kLength64;
  for (std::size_t i = 0; i < length_bytes; ++i) {
    out[1 + length_bytes - i] = static_cast<std::uint8_t>(payload_size >> (8 * i));
  }
  return 2 + length_bytes;
}

std::string EncodeFrame(Opcode opcode, std::string_view payload) {
  std::array<std::uint8_t, kMaxServerHeaderSize> header;
  const std::size_t header_size = EncodeFrameHeader(opcode, payload.size(), header);
  std::string frame;
  frame.reserve(header_size + payload.size());
  frame.append(reinterpret_cast<const char*>(header.data()), header_size).append(payload);
  return frame;
}

Result<CloseFrame> DecodeClosePayload(std::string_view payload) {
  CloseFrame close;
  if (payload.empty()) return close;
  // A code is two bytes: one alone is no code at all.
  if (payload.size() == 1) return Failure("bad close payload of 1 byte");
  close.code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                          static_cast<std::uint8_t>(payload[1]));
  if (!IsReceivableCloseCode(close.code)) {
    return Failure("bad close code " + std::to_string(close.code));
  }
  close.reason = payload.substr(2);
  if (!IsValidUtf8(close.reason)) return Failure("invalid utf8 payload in close frame");
  return close;
}

std::string EncodeClosePayload(std::uint16_t code, std::string_view reason) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  payload.append(reason.substr(0, kMaxControlPayload - payload.size()));
  return payload;
}

std::string CloseDescription(const CloseFrame& close) {
  std::string description = "websocket: close " + std::to_string(close.code);
  if (const std::string_view name = CloseCodeName(close.code); !name.empty()) {
    description.append(" (").append(name).append(")");
  }
  if (!close.reason.empty()) description.append(": ").append(close.reason);
  return description;
}

}  // namespace mcp::websocket
