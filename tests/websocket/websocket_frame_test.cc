/*
 * Exercises the frame codec on literal bytes, without any socket. A header is decoded in two
 * steps: DecodeFrameStart reads the first two bytes, which is all FrameProblems needs to judge a
 * frame, and DecodeFrameHeaderRest then fills in the extended length and the mask key. Close
 * payloads are checked in both directions, and masking is checked apart from headers. Messages are
 * compared as whole strings, so a change of wording in the codec fails here too.
 */
#include "transport/websocket_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mcp::websocket {
namespace {

// A code without a known name, such as 1012 or 4000, is given as the bare number, and the reason
// follows a further colon only when it is not empty.
TEST(CloseDescriptionTest, NamesKnownCodesAndAddsTheReason) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string description;
  };
  const std::vector<Case> cases = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "", "websocket: close 1006 (abnormal closure)"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {1012, "", "websocket: close 1012"},
      {4000, "bye", "websocket: close 4000: bye"},
      {1000, "done", "websocket: close 1000 (normal): done"},
  };
  for (const Case& c : cases) EXPECT_EQ(CloseDescription({c.code, c.reason}), c.description);
}

TEST(DecodeClosePayloadTest, ChecksCodeAndReason) {
  struct Case {
    std::string payload;
    std::string problem;  // empty when the close is valid
  };
  // The first two bytes are the code in network order: 0x03 0xe8 is 3 * 256 + 232 = 1000. The
  // cases sit on the edges of the accepted ranges, so 2999 fails where 3000 passes and 4999 passes
  // where 5000 fails. 1005, 1006 and 1015 can be described, yet a peer may not send them. In the
  // last two cases 0xff never occurs in UTF-8, and ed a0 80 would encode a surrogate.
  const std::vector<Case> cases = {
      {std::string("\x03\xe8", 2), ""},
      {std::string("\x03\xf3", 2), ""},   // 1011
      {std::string("\x03\xf5", 2), ""},   // 1013
      {std::string("\x0b\xb8", 2), ""},   // 3000
      {std::string("\x13\x87", 2), ""},   // 4999
      {"\x0f\xa0\xc3\xa9t\xc3\xa9", ""},  // 4000 "été"
      {std::string("\x03\xe7", 2), "bad close code 999"},
      {std::string("\x03\xec", 2), "bad close code 1004"},
      {std::string("\x03\xed", 2), "bad close code 1005"},
      {std::string("\x03\xee", 2), "bad close code 1006"},
      {std::string("\x03\xf6", 2), "bad close code 1014"},
      {std::string("\x03\xf7", 2), "bad close code 1015"},
      {std::string("\x0b\xb7", 2), "bad close code 2999"},
      {std::string("\x13\x88", 2), "bad close code 5000"},
      {std::string("\x03", 1), "bad close payload of 1 byte"},
      {std::string("\x03\xe8\xff", 3), "invalid utf8 payload in close frame"},
      {std::string("\x03\xe8\xed\xa0\x80", 5), "invalid utf8 payload in close frame"},
  };
  for (const Case& c : cases) {
    const Result<CloseFrame> close = DecodeClosePayload(c.payload);
    EXPECT_EQ(close.ok() ? "" : close.failure().message(), c.problem);
  }
}

TEST(DecodeClosePayloadTest, EmptyPayloadMeansNoStatus) {
  // No payload at all is a valid close and yields a code of its own, while a payload of one byte
  // is an error because it cannot hold a code.
  const Result<CloseFrame> close = DecodeClosePayload("");
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(close->code, kCloseNoStatus);
  EXPECT_EQ(close->reason, "");
  // The literal is split because b is a hex digit: written in one piece, the escape \xa0 would
  // swallow the first letter of the reason.
  const Result<CloseFrame> with_reason = DecodeClosePayload(
      "\x0f\xa0"
      "bye");
  ASSERT_TRUE(with_reason.ok());
  EXPECT_EQ(with_reason->code, 4000);
  EXPECT_EQ(with_reason->reason, "bye");
}

TEST(EncodeClosePayloadTest, CutsTheWholePayloadTo125Bytes) {
  EXPECT_EQ(EncodeClosePayload(1002, "bad MASK"), std::string("\x03\xea"
                                                              "bad MASK"));
  // 125 bytes is the most a control frame may carry. The code takes two of them, so 123 of the 200
  // reason bytes remain.
  EXPECT_EQ(EncodeClosePayload(1009, std::string(200, 'x')), "\x03\xf1" + std::string(123, 'x'));
}

TEST(FrameProblemsTest, ListsEveryProblemOfTheFirstTwoBytes) {
  struct Case {
    std::uint8_t first;
    std::uint8_t second;
    // True while a fragmented message waits for its continuation. It decides whether opcode 0 or a
    // new data opcode is the one out of place.
    bool message_open;
    std::string problems;
  };
  // In the first byte 0x80 is FIN, 0x40, 0x20 and 0x10 are RSV1 to RSV3, and the low four bits are
  // the opcode; in the second, 0x80 is MASK and the rest is the length. So 0xa3 0x05 is FIN, RSV2
  // and opcode 3 without a mask, which gives three problems in one text. Their order is part of
  // the expectation.
  const std::vector<Case> cases = {
      {0x81, 0x85, false, ""},
      {0x01, 0x85, false, ""},
      {0x00, 0x85, true, ""},
      {0x89, 0xfd, true, ""},  // ping of 125 bytes inside a fragmented message
      {0xc1, 0x85, false, "RSV1 set"},
      {0xf1, 0x85, false, "RSV1 set, RSV2 set, RSV3 set"},
      {0x80, 0x85, false, "continuation after FIN"},
      {0x82, 0x85, true, "data before FIN"},
      {0x83, 0x85, false, "bad opcode 3"},
      {0x8b, 0x85, false, "bad opcode 11"},
      {0x89, 0xfe, false, "len > 125 for control"},
      {0x09, 0x80, false, "FIN not set on control"},
      {0x08, 0xff, false, "len > 125 for control, FIN not set on control"},
      {0x81, 0x05, false, "bad MASK"},
      {0xa3, 0x05, true, "RSV2 set, bad opcode 3, bad MASK"},
  };
  for (const Case& c : cases) {
    // The braces turn the bytes into int, as a uint8_t would be streamed as a character.
    EXPECT_EQ(FrameProblems(DecodeFrameStart(c.first, c.second), c.message_open), c.problems)
        << std::hex << int{c.first} << " " << int{c.second};
  }
}

TEST(FrameHeaderTest, DecodesEveryLengthForm) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t length;
  };
  // A length field of 126 (0xfe without the mask bit) announces two more length bytes and 127
  // announces eight, both big-endian. With the four key bytes the headers take 6, 8 and 14 bytes.
  const std::vector<Case> cases = {
      {{0x81, 0x85, 1, 2, 3, 4}, 5},
      {{0x81, 0xfe, 0x01, 0x00, 1, 2, 3, 4}, 256},
      {{0x82, 0xff, 0, 0, 0, 0, 0, 0x50, 0, 0, 1, 2, 3, 4}, 0x500000},
  };
  for (const Case& c : cases) {
    FrameHeader header = DecodeFrameStart(c.bytes[0], c.bytes[1]);
    // The size must already be known from the first two bytes, since it tells a reader how many
    // bytes to collect before the rest can be decoded.
    ASSERT_EQ(FrameHeaderSize(header), c.bytes.size());
    DecodeFrameHeaderRest(c.bytes, header);
    EXPECT_EQ(header.payload_length, c.length);
    EXPECT_EQ(header.mask_key, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  }
}

TEST(EncodeFrameTest, WritesFinalUnmaskedFramesOfEveryLength) {
  EXPECT_EQ(EncodeFrame(kText, "hi"), "\x81\x02hi");
  // The explicit length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(EncodeFrame(kClose, ""), std::string("\x88\x00", 2));
  EXPECT_EQ(EncodeFrame(kText, std::string(125, 'a')).substr(0, 2), "\x81\x7d");
  // 126 is the first length that no longer fits the second byte, and 65536 the first that no
  // longer fits two extended bytes. The mask bit stays clear in each of these frames.
  EXPECT_EQ(EncodeFrame(kText, std::string(126, 'a')).substr(0, 4),
            std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(EncodeFrame(kText, std::string(65535, 'a')).substr(0, 4), "\x81\x7e\xff\xff");
  EXPECT_EQ(EncodeFrame(kText, std::string(65536, 'a')).substr(0, 10),
            std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
}

TEST(ApplyMaskTest, ContinuesTheKeyAtTheOffset) {
  const std::array<std::uint8_t, 4> key{0x37, 0xfa, 0x21, 0x3d};
  std::string data = "\x7f\x9f\x4d\x51\x58";  // "Hello" masked, from RFC 6455
  ApplyMask({data.data(), 2}, key, 0);
  // The offset counts from the start of the payload, so the third byte uses key[2]: 0x4d ^ 0x21 is
  // 'l'. The fifth byte wraps round to key[0]. Restarting at zero here would garble every payload
  // that arrives in pieces.
  ApplyMask({data.data() + 2, 3}, key, 2);
  EXPECT_EQ(data, "Hello");
}

TEST(ApplyMaskTest, MasksEveryByteOfLongDataFromAnyOffset) {
  const std::array<std::uint8_t, 4> key{0x01, 0x80, 0xff, 0x5a};
  // The sizes lie on and around multiples of eight and the offsets start the key at each of its
  // four positions (6 is the same as 2), so code that masks several bytes at a time must get its
  // start, its tail and its key rotation right.
  for (const std::size_t size : {7u, 8u, 9u, 17u, 100u}) {
    for (const std::uint64_t offset : {0u, 1u, 2u, 3u, 6u}) {
      std::string data(size, '\0');
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 37);
      std::string expected = data;
      for (std::size_t i = 0; i < size; ++i)
        expected[i] ^= static_cast<char>(key[(offset + i) % 4]);
      ApplyMask(data, key, offset);
      EXPECT_EQ(data, expected) << size << " bytes from " << offset;
    }
  }
}

}  // namespace
}  // namespace mcp::websocket
