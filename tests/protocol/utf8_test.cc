#include "protocol/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace mcp {
namespace {

// ASCII is checked a word at a time: a bad or cut-off sequence must be found
// wherever it falls relative to those words.
TEST(Utf8Test, FindsBadSequencesAtEveryOffset) {
  const struct {
    const char* name;
    std::string sequence;
    bool valid;
  } cases[] = {
      {"two bytes", "\xC3\xA9", true},          {"three bytes", "\xE2\x9C\x85", true},
      {"four bytes", "\xF0\x9F\x93\x9D", true}, {"stray continuation", "\x80", false},
      {"cut off", "\xE2\x9C", false},           {"overlong", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},     {"byte 0xFF", "\xFF", false},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 9}) {
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
        EXPECT_EQ(IsValidUtf8(text), c.valid) << c.name << " after " << before << " bytes";
      }
    }
  }
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8(std::string(64, 'x')));
}

}  // namespace
}  // namespace mcp
