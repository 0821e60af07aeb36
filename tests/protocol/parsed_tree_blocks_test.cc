#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/value.h"

// A large message's tree keeps its small blocks in shared chunks: these tests
// release them in every order, on other threads, and read again over the
// memory, then check that what is still held reads back as it was.
namespace mcp {
namespace {

// An array of `count` small containers and long strings, spanning many chunks.
std::string MixedArray(int count) {
  std::string json = "[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) json += ',';
    const std::string number = std::to_string(i);
    switch (i % 4) {
      case 0:
        json.append("[").append(number).append("]");
        break;
      case 1:
        json.append(R"({"key number )").append(number).append(R"(":[true]})");
        break;
      case 2:
        json.append("\"a string long enough for a block ").append(number).append("\"");
        break;
      default:
        json += "{}";
        break;
    }
  }
  return json + "]";
}

// `json` made large enough for its tree to be built in chunks.
std::string Padded(std::string json) { return json.append(100000, ' '); }

Value Read(const std::string& json) {
  Result<Value> value = ReadJson(json);
  EXPECT_TRUE(value.ok());
  return value.ok() ? std::move(*value) : Value();
}

std::string Written(const Value& value) { return *WriteJson(value); }

// Reads more trees on this thread, over any memory released too early.
void ReadOver() {
  for (int round = 0; round < 3; ++round) static_cast<void>(Read(MixedArray(8000)));
}

TEST(ParsedTreeBlocksTest, ElementsReleasedInAnyOrderOnAnyThreadLeaveTheRestIntact) {
  const std::string json = MixedArray(20000);
  Value tree = Read(json);
  std::vector<Value> elements;
  for (Value& element : tree.as_list()) elements.push_back(std::move(element));
  tree = Value();
  std::vector<std::string> expected;
  for (const Value& element : elements) expected.push_back(Written(element));

  std::vector<std::size_t> order(elements.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // A third goes on another thread while this one reads, a third here; the
  // rest is kept.
  const std::size_t third = order.size() / 3;
  std::thread other([&] {
    for (std::size_t i = 0; i < third; ++i) elements[order[i]] = Value();
  });
  ReadOver();
  other.join();
  for (std::size_t i = third; i < 2 * third; ++i) elements[order[i]] = Value();
  ReadOver();

  for (std::size_t i = 2 * third; i < order.size(); ++i) {
    ASSERT_EQ(Written(elements[order[i]]), expected[order[i]]) << order[i];
  }
}

TEST(ParsedTreeBlocksTest, TreesOutliveTheThreadThatReadThem) {
  Value tree;
  std::thread reader([&] { tree = Read(MixedArray(5000)); });
  reader.join();
  ReadOver();
  EXPECT_EQ(Written(tree), MixedArray(5000));
}

TEST(ParsedTreeBlocksTest, SubtreeMovedOutSurvivesTheRestOfItsMessage) {
  Value kept;
  {
    Value tree = Read(R"({"a":)" + MixedArray(3000) + R"(,"b":)" + MixedArray(10) + "}");
    kept = std::move(tree.as_map()["b"]);
  }
  ReadOver();
  EXPECT_EQ(Written(kept), MixedArray(10));
}

// Growing or replacing what a parsed tree holds, and copying it, gives
// ordinary blocks that outlive the parsed ones.
TEST(ParsedTreeBlocksTest, GrownAndCopiedPartsOutliveTheParsedTree) {
  Value tree = Read(Padded(R"({"list":[1,2,3],"map":{"b":"a string long enough for a block"}})"));
  tree["list"].as_list().push_back("pushed past the exact size");
  tree["map"]["a"] = 1;
  const Value parsed_string = tree["map"]["b"];
  tree["map"]["c"] = parsed_string;
  tree["map"]["b"] = "replaced by another long string";
  Value copy = tree;
  Value moved_list = std::move(tree["list"]);
  tree = Value();
  ReadOver();
  const std::string grown =
      R"({"list":[1,2,3,"pushed past the exact size"],"map":{"a":1,)"
      R"("b":"replaced by another long string","c":"a string long enough for a block"}})";
  EXPECT_EQ(Written(copy), grown);
  EXPECT_EQ(Written(moved_list), R"([1,2,3,"pushed past the exact size"])");
}

// Large bodies of every shape read back byte for byte, blocks in chunks or
// not: elements and strings on both sides of the largest chunk block.
TEST(ParsedTreeBlocksTest, LargeBodiesOfEveryShapeRoundTripExactly) {
  const std::string long_text(100, 'x');
  const std::string over_chunk_block(2000, 'y');
  std::string small_list = "[";
  for (int i = 0; i < 100; ++i) small_list.append(i == 0 ? "" : ",").append(std::to_string(i));
  small_list += "]";
  for (const std::string& item :
       {std::string("[0]"), std::string("0"), std::string(R"("")"), std::string("{}"),
        std::string(R"({"":0})"), "\"" + long_text + "\"", "\"" + over_chunk_block + "\"",
        R"({")" + long_text + R"(":[null,false]})", small_list}) {
    std::string json = "[" + item;
    while (json.size() < 1000000) json += "," + item;
    json += "]";
    EXPECT_EQ(Written(Read(json)), json) << item;
  }
  // A large list that follows a shorter head on the reader's stack.
  std::string nested = "[0,[0";
  while (nested.size() < 1000000) nested += ",1";
  nested += "],2]";
  EXPECT_EQ(Written(Read(nested)), nested);
  // A large object, its keys in order.
  std::string object = "{";
  for (int i = 0; object.size() < 1000000; ++i) {
    if (i != 0) object += ',';
    object.append("\"").append(std::to_string(1000000 + i)).append("\":").append(std::to_string(i));
  }
  object += "}";
  EXPECT_EQ(Written(Read(object)), object);
}

}  // namespace
}  // namespace mcp
