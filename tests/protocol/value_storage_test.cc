#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/value.h"

namespace mcp {
namespace {

// A string long enough to live in a block of its own, numbered.
std::string LongText(std::size_t number) {
  std::string text = "element number ";
  text += std::to_string(number);
  return text;
}

// Strings up to 14 bytes live in the value, longer ones in a block: both sides
// of that line, and of the cached-block line at 512 bytes, copy and move whole.
TEST(CompactStringTest, KeepsEveryLengthWholeThroughCopiesAndMoves) {
  for (std::size_t length : {0, 1, 13, 14, 15, 16, 511, 512, 513, 100000}) {
    std::string text(length, 'x');
    if (length > 0) text.back() = 'y';
    const Value original(text);
    Value copy = original;
    Value moved = std::move(copy);
    Value assigned;
    assigned = moved;
    EXPECT_EQ(original.as_string(), text) << length;
    EXPECT_EQ(moved.as_string(), text) << length;
    EXPECT_EQ(assigned.as_string(), text) << length;
    EXPECT_TRUE(copy.is_null()) << length;
  }
}

// Short texts are copied in overlapping moves: a distinct byte at every
// position shows one that lands in the wrong place, at every length around
// the in-place capacity.
TEST(CompactStringTest, KeepsEveryByteOfEveryShortLength) {
  for (std::size_t length = 0; length <= 20; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i));
    const CompactString made{std::string_view(text)};
    const CompactString copy = made;
    EXPECT_EQ(made.view(), text) << length;
    EXPECT_EQ(copy.view(), text) << length;
    EXPECT_EQ(made.is_inline(), length <= CompactString::kInlineCapacity) << length;
  }
}

// Put in place from a buffer, a short text takes the very bytes of one copied
// the usual way, with zeros after it, though the buffer goes on behind it
// with other bytes.
TEST(CompactStringTest, TakesTheSameBytesFromABuffer) {
  for (std::size_t length = 0; length <= 20; ++length) {
    std::string buffer(length + byte_block::kBytes, '\xFF');
    for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<char>('a' + i);
    const std::string_view text(buffer.data(), length);
    for (const char* end : {buffer.data() + buffer.size(), buffer.data() + length}) {
      const CompactString from_buffer = CompactString::InBuffer(text, end, nullptr);
      const CompactString copied{text};
      EXPECT_EQ(from_buffer.view(), text) << length;
      if (length <= CompactString::kInlineCapacity) {
        EXPECT_EQ(std::memcmp(&from_buffer, &copied, sizeof copied), 0) << length;
      }
    }
  }
}

// A long static text is referred to, not copied; copies of it outlive the
// original, and it is never freed (the sanitizer build would report that).
// Written out, it is escaped like any other text.
TEST(CompactStringTest, RefersToLongStaticTexts) {
  static constexpr char kUri[] = "quillmar://analysis/result";
  const CompactString uri{StaticText(kUri)};
  EXPECT_EQ(uri.data(), kUri);
  EXPECT_EQ(uri.view(), kUri);
  EXPECT_TRUE(CompactString(StaticText("text")).is_inline());

  Value copy;
  {
    const Value original(StaticText("a literal longer than fourteen bytes"));
    copy = original;
  }
  EXPECT_EQ(copy.as_string(), "a literal longer than fourteen bytes");

  Result<std::string> written = WriteJson(Value(StaticText("<b> & more than 14")));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, R"("\u003cb\u003e \u0026 more than 14")");
}

// Growth crosses from cached blocks to malloc'd ones that realloc resizes;
// every element must come through each step in order.
TEST(ValueListTest, GrowsPastEveryBlockSizeInOrder) {
  Value::List list;
  for (int i = 0; i < 5000; ++i) {
    if (i % 3 == 0) {
      list.push_back(i);
    } else {
      list.emplace_back(LongText(i));
    }
  }
  ASSERT_EQ(list.size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    if (i % 3 == 0) {
      EXPECT_EQ(list[i].as_int(), i);
    } else {
      EXPECT_EQ(list[i].as_string(), LongText(i));
    }
  }
  const Value::List copy = list;
  EXPECT_EQ(copy, list);
}

// An element pushed onto its own list must survive the growth it causes.
TEST(ValueListTest, PushingAnOwnElementWhileGrowingCopiesItFirst) {
  Value::List list{"a long enough string to live in a block"};
  for (int i = 0; i < 10; ++i) list.push_back(list.front());
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list.back().as_string(), "a long enough string to live in a block");
}

TEST(ValueListTest, SplitOffMovesTheTailAndKeepsTheHead) {
  for (std::size_t size : {0, 3, 31, 32, 33, 1000}) {
    for (std::size_t first : {std::size_t{0}, size / 2, size}) {
      Value::List list;
      for (std::size_t i = 0; i < size; ++i) list.push_back(LongText(i));
      const Value::List tail = list.SplitOff(first);
      ASSERT_EQ(list.size(), first) << size << " from " << first;
      ASSERT_EQ(tail.size(), size - first) << size << " from " << first;
      EXPECT_EQ(tail.capacity(), tail.size());
      for (std::size_t i = 0; i < tail.size(); ++i) {
        EXPECT_EQ(tail[i].as_string(), LongText(first + i));
      }
      list.push_back("after");
      EXPECT_EQ(list.back().as_string(), "after");
    }
  }
}

TEST(ValueListTest, AtChecksTheBounds) {
  const Value::List list{1, 2};
  EXPECT_EQ(list.at(1).as_int(), 2);
  EXPECT_THROW(static_cast<void>(list.at(2)), std::out_of_range);
}

// Keys inserted one by one in any order keep the map sorted as it grows.
TEST(ValueMapTest, InsertsKeepKeyOrderThroughGrowth) {
  Value map;
  for (int i = 999; i >= 0; i -= 2) map[std::to_string(i)] = i;
  for (int i = 0; i < 1000; i += 2) map[std::to_string(i)] = i;
  ASSERT_EQ(map.as_map().size(), 1000u);
  std::string previous;
  for (const Member& member : map.as_map()) {
    EXPECT_LT(previous, member.key.view());
    previous = member.key.str();
  }
  EXPECT_EQ(map.find("998")->as_int(), 998);
  map["998"] = "replaced";
  EXPECT_EQ(map.as_map().size(), 1000u);
  EXPECT_EQ(map.find("998")->as_string(), "replaced");
}

// A large array read from JSON keeps every element, and reads back the same.
TEST(ValueStorageTest, LargeArrayReadsAndWritesBackExactly) {
  std::string json = R"({"a":[1,"two",[3]],"big":[0)";
  for (int i = 1; i < 100000; ++i) {
    json += ',';
    json += static_cast<char>('0' + i % 10);
  }
  json += "]}";
  Result<Value> value = ReadJson(json);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->find("big")->as_list().size(), 100000u);
  EXPECT_EQ(*WriteJson(*value), json);
}

}  // namespace
}  // namespace mcp
