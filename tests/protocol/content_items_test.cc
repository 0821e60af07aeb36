// Tool reply items are built as their JSON text at once. Whatever their texts
// hold, they must be written exactly as the maps they stand for, and behave
// as those maps wherever a value is compared, copied or rendered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/records.h"

namespace mcp {
namespace {

std::string Written(const Value& value) {
  Result<std::string> text = WriteJson(value);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// Texts that escaping can get wrong: markup characters, control bytes, line separators and broken
// UTF-8. The nul is appended as a character since a C string literal would end there. The last
// text, 3000 + 1 + 2000 bytes, has its one markup character deep inside and ends in lead bytes
// that nothing completes.
std::vector<std::string> TrickyTexts() {
  return {
      "",
      "plain",
      "✅ Analysis complete for main.go",
      "<script>&amp;</script>",
      "quote \" backslash \\ slash /",
      std::string("controls \x01\x1f\t\n\r\b\f and nul ") + '\0',
      "line separators \xe2\x80\xa8 \xe2\x80\xa9",
      "invalid UTF-8 \xff\xfe and a cut sequence \xe2\x9c",
      std::string(3000, 'x') + "<" + std::string(2000, '\xc3'),
  };
}

TEST(ContentItemTest, TextItemIsWrittenAsItsMap) {
  for (const std::string& text : TrickyTexts()) {
    const Value item = TextContent(text);
    const Value map = Value::Map{{"text", text}, {"type", "text"}};
    // Two checks of different reach: this one compares the written bytes, the next the values
    // themselves, where an encoded item meets a map.
    EXPECT_EQ(Written(item), Written(map)) << text;
    EXPECT_EQ(item, map) << text;
  }
}

TEST(ContentItemTest, ResourceItemIsWrittenAsItsMap) {
  for (const std::string& text : TrickyTexts()) {
    const Value item =
        ResourceContentItem("quillmar://a/<b>&c", CompactString(text), "application/json");
    const Value map = Value::Map{{"resource", Value::Map{{"mimeType", "application/json"},
                                                         {"text", text},
                                                         {"uri", "quillmar://a/<b>&c"}}},
                                 {"type", "resource"}};
    EXPECT_EQ(Written(item), Written(map)) << text;
    EXPECT_EQ(item, map) << text;
  }
}

TEST(ContentItemTest, BehavesAsItsMapInListsCopiesAndRendering) {
  const Value item = TextContent("a<b");
  const Value map = Value::Map{{"text", "a<b"}, {"type", "text"}};
  const Value copy = item;
  // The copy keeps the encoded form, so the comparison below is between an encoded value and a
  // real map, not between two maps.
  EXPECT_TRUE(copy.is_encoded());
  EXPECT_EQ(copy, map);
  // Same text but another type: equality must not stop at the first member.
  EXPECT_NE(item, (Value::Map{{"text", "a<b"}, {"type", "other"}}));
  EXPECT_EQ(Written(MakeList(TextContent("x"), Value(1))), R"([{"text":"x","type":"text"},1])");
  EXPECT_EQ(Format("%v", item), Format("%v", map));
}

}  // namespace
}  // namespace mcp
