/*
 * Pins the exact bytes that the JSON writer produces, so a change in number format, escaping or
 * key order shows up as a failed comparison. Tables of values, grouped as scalars, strings and
 * containers, all run through one parameterized test that writes each value and compares the text.
 * Separate tests then sweep escaping over lengths and positions, check that a failed write leaves
 * its output untouched, and cover the line-terminated stream form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/record.h"

namespace mcp {
namespace {

// The name becomes the suffix of the generated test's name, so it must be unique within its group
// and use only letters, digits and underscores.
struct WriteCase {
  const char* name;
  Value value;
  std::string json;
};

class JsonWriterTest : public testing::TestWithParam<WriteCase> {};

// The assertion on ok() is fatal because the next line dereferences the result.
TEST_P(JsonWriterTest, WritesExactBytes) {
  Result<std::string> json = WriteJson(GetParam().value);
  ASSERT_TRUE(json.ok()) << json.failure().message();
  EXPECT_EQ(*json, GetParam().json);
}

// Doubles are written with the fewest digits that read back to the same value, and whole ones
// without a fraction: 5.0 gives 5. Plain notation holds from 0.000001 up to 1e20; 1e21 and 1e-7
// switch to an exponent, which is not zero-padded. Negative zero keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Scalars, JsonWriterTest,
    testing::Values(
        WriteCase{"null", nullptr, "null"}, WriteCase{"true", true, "true"},
        WriteCase{"false", false, "false"}, WriteCase{"int", -42, "-42"},
        WriteCase{"int_min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        WriteCase{"integer_held_as_int", 1000000, "1000000"}, WriteCase{"double_whole", 5.0, "5"},
        WriteCase{"double_fraction", 7.5, "7.5"}, WriteCase{"double_shortest", 0.95, "0.95"},
        WriteCase{"double_million", 1000000.0, "1000000"},
        WriteCase{"double_nine_digits", 123456789.0, "123456789"},
        WriteCase{"double_1e20", 1e20, "100000000000000000000"},
        WriteCase{"double_1e21", 1e21, "1e+21"}, WriteCase{"double_huge", 1.5e300, "1.5e+300"},
        WriteCase{"double_micro", 0.000001, "0.000001"},
        WriteCase{"double_below_micro", 0.0000001, "1e-7"},
        WriteCase{"double_two_digit_exponent", 1.2e-10, "1.2e-10"},
        WriteCase{"double_smallest", 5e-324, "5e-324"},
        WriteCase{"double_negative_zero", -0.0, "-0"}, WriteCase{"double_zero", 0.0, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonWriterTest,
    testing::Values(WriteCase{"empty", "", R"("")"},
                    WriteCase{"html", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
                    WriteCase{"short_escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
                    WriteCase{"control", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
                    WriteCase{"nul", std::string("\0", 1), R"("\u0000")"},
                    WriteCase{"delete_and_accent", "\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
                    WriteCase{"four_byte", "\xf0\x9f\x93\x9d", "\"\xf0\x9f\x93\x9d\""},
                    WriteCase{"line_separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
                    WriteCase{"lone_ff", "\xff", R"("\ufffd")"},
                    WriteCase{"truncated_sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
                    WriteCase{"overlong", "\xc0\x80", R"("\ufffd\ufffd")"},
                    WriteCase{"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                    WriteCase{"replacement_kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
                    WriteCase{"percent_verbatim", "%s %d", R"("%s %d")"}),
    [](const auto& info) { return std::string(info.param.name); });

// A Map is written in byte order of its keys, whatever the order of insertion: "A" (0x41) precedes
// "a" (0x61), and "a" precedes "ab". A record keeps the order of its Add calls. AddUnlessEmpty
// drops "", false, 0 and an empty list but keeps -0.0, whereas AddUnlessNull drops only null, so
// an empty map and a 0 stay.
INSTANTIATE_TEST_SUITE_P(
    Containers, JsonWriterTest,
    testing::Values(
        WriteCase{"absent_list", Value(), "null"}, WriteCase{"empty_list", Value::List{}, "[]"},
        WriteCase{"empty_map", Value::Map{}, "{}"},
        WriteCase{"keys_in_byte_order", Value::Map{{"b", 1}, {"A", 2}, {"a", 3}, {"ab", 4}},
                  R"({"A":2,"a":3,"ab":4,"b":1})"},
        WriteCase{"nested",
                  Value::Map{
                      {"b", Value::List{1.0, "x"}}, {"a", nullptr}, {"c", Value::Map{{"k", true}}}},
                  R"({"a":null,"b":[1,"x"],"c":{"k":true}})"},
        WriteCase{"record_keeps_declared_order", RecordBuilder().Add("z", 1).Add("a", 2).Build(),
                  R"({"z":1,"a":2})"},
        WriteCase{"record_omits_empty_fields",
                  RecordBuilder()
                      .AddUnlessEmpty("s", "")
                      .AddUnlessEmpty("b", false)
                      .AddUnlessEmpty("n", 0)
                      .AddUnlessEmpty("list", Value::List{})
                      .AddUnlessEmpty("negative_zero", -0.0)
                      .AddUnlessNull("null", nullptr)
                      .AddUnlessNull("empty_map", Value::Map{})
                      .AddUnlessNull("zero", 0)
                      .Build(),
                  R"({"negative_zero":-0,"empty_map":{},"zero":0})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Strings are checked and copied sixteen bytes at a time, short ones in
// place: a byte that needs care must be caught at any position, whatever the
// length, in values and keys alike and in texts appended on their own (as
// request ids are, short ones by a path of their own), and the bytes next to
// each class of care bytes must be copied as they are.
TEST(JsonWriterStringTest, EscapesAByteThatNeedsCareAtAnyPosition) {
  struct Case {
    char byte;
    std::string_view written;
  };
  // The first four need care: an HTML character, a quote, a control byte and a stray continuation
  // byte. The last three are copied as they are and sit at the edges of those classes: 0x20
  // follows 0x1f, 0x7f precedes 0x80 and "=" follows "<". A range test that is off by one fails on
  // them.
  constexpr Case kCases[] = {
      {'<', "\\u003c"}, {'"', "\\\""},    {'\x1f', "\\u001f"}, {'\x80', "\\ufffd"},
      {' ', " "},       {'\x7f', "\x7f"}, {'=', "="},
  };
  for (const Case& c : kCases) {
    // Up to 40 bytes covers texts shorter than one sixteen-byte block, exact multiples of it, and
    // two whole blocks with a tail of eight.
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = c.byte;
        std::string expected = "\"";
        expected.append(text, 0, at).append(c.written).append(text, at + 1).push_back('"');
        SCOPED_TRACE(text);
        Result<std::string> json = WriteJson(Value(text));
        ASSERT_TRUE(json.ok());
        EXPECT_EQ(*json, expected);
        Result<std::string> keyed = WriteJson(Value::Map{{text, 0}});
        ASSERT_TRUE(keyed.ok());
        EXPECT_EQ(*keyed, "{" + expected + ":0}");
        std::string appended;
        AppendJsonString(text, appended);
        EXPECT_EQ(appended, expected);
      }
    }
  }
}

// JSON has no spelling for NaN or the infinities. The bad number sits in the last key's list,
// after "a" could already have been written, so the unchanged "prefix" shows that a failed write
// leaves nothing partial behind.
TEST(JsonWriterFailureTest, NonFiniteDoubleFailsTheWholeWrite) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out = "prefix";
    Result<void> written = AppendJson(Value::Map{{"a", 1}, {"z", Value::List{bad}}}, out);
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(out, "prefix");
    EXPECT_FALSE(WriteJson(bad).ok());
  }
}

// The line feed ends the record. Line feeds inside strings are escaped, so one value stays on one
// line.
TEST(JsonWriterStreamTest, AddsOneLineFeed) {
  std::ostringstream out;
  ASSERT_TRUE(WriteJsonLine(Value::Map{{"k", "<v>"}}, out).ok());
  EXPECT_EQ(out.str(), "{\"k\":\"\\u003cv\\u003e\"}\n");
}

}  // namespace
}  // namespace mcp
