/*
 * Checks the JSON reader along its two ways in: ReadJson, which builds a value tree, and
 * ReadJsonRecord, which fills the variables that a list of JsonField entries points to. The tables
 * of tree cases go through RoundTrip, which writes the value back or gives the failure as text, so
 * one table can hold results and errors alike. Record tests look at the filled variables, with
 * Sample supplying one of each field kind. The last test covers case folding on its own.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

// What the reader made of `json`, written back as JSON: a compact way to
// compare whole trees, kinds included.
std::string RoundTrip(std::string_view json) {
  Result<Value> value = ReadJson(json);
  if (!value.ok()) return "error: " + value.failure().message();
  return *WriteJson(*value);
}

struct ReadCase {
  const char* json;
  const char* written_back;
};

TEST(JsonReaderTest, ReadsValues) {
  // Numbers show the limits of a double: thirty digits shrink to 17 significant ones, -0 keeps its
  // sign, and 1e-400 underflows to 0 instead of failing. For a repeated key the later value wins,
  // and keys are written back sorted.
  const ReadCase cases[] = {
      {" \t\r\n{} \n", "{}"},
      {"5", "5"},
      {"-0", "-0"},
      {"1000000", "1000000"},
      {"0.1", "0.1"},
      {"1.5e3", "1500"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"1e-400", "0"},
      {R"({"b":1,"a":[true,false,null],"a":"later"})", R"({"a":"later","b":1})"},
      {R"("\u00e9\ud83d\udcdd\/")", "\"\xc3\xa9\xf0\x9f\x93\x9d/\""},
      // Lone surrogates and invalid bytes become U+FFFD, a valid character
      // that is written back unescaped.
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("\udc00x")", "\"\xef\xbf\xbdx\""},
      {R"("\ud800\u0041")",
       "\"\xef\xbf\xbd"
       "A\""},
      {"\"\xff\xfe\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"\xe2\x82\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(RoundTrip(c.json), c.written_back) << c.json;
}

// Compact keys take a shorter way than keys with whitespace, escapes or
// other bytes, and every one must read, or fail, the same.
TEST(JsonReaderTest, ReadsKeysOfEveryForm) {
  // Offsets count bytes from zero: in {"a" x the brace is 0, the key takes 1 to 3, the blank is 4
  // and x is 5. An escaped quote does not close a key, so that case runs on to the end of the
  // input.
  const ReadCase cases[] = {
      {R"({"a":1,"bc":[2]})", R"({"a":1,"bc":[2]})"},
      {R"({ "a" : 1 ,"b"	:2})", R"({"a":1,"b":2})"},
      {R"({"a\"b":1})", R"({"a\"b":1})"},
      {R"({"\u00e9":1})", "{\"\xc3\xa9\":1}"},
      {"{\"\xc3\xa9\":1}", "{\"\xc3\xa9\":1}"},
      {R"({"abcdefghijklmnopqrstuvwxyz":{"ABCDEFGHIJKLMNOP":0}})",
       R"({"abcdefghijklmnopqrstuvwxyz":{"ABCDEFGHIJKLMNOP":0}})"},
      {R"({"a":)", "error: unexpected end of JSON input"},
      {R"({"a")", "error: unexpected end of JSON input"},
      {R"({"a)", "error: unexpected end of JSON input"},
      {R"({"a\":1})", "error: unexpected end of JSON input"},
      {R"({"a" x)", "error: invalid character 'x' after object key at offset 5"},
      {R"({"a":1,"b"})", "error: invalid character '}' after object key at offset 10"},
      {R"({"a":1,b:2})",
       "error: invalid character 'b' looking for beginning of object key "
       "string at offset 7"},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(RoundTrip(c.json), c.written_back) << c.json;
}

TEST(JsonReaderTest, NumbersAreDoubles) {
  Result<Value> value = ReadJson("[5, 0.95]");
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value->as_list()[0].is_double());
  EXPECT_EQ(value->as_list()[0].as_double(), 5.0);
  EXPECT_EQ(value->as_list()[1].as_double(), 0.95);
}

TEST(JsonReaderTest, RejectsMalformedInput) {
  // A number too large for a double is refused, unlike one too small, which reads as 0. A byte
  // order mark is not taken for whitespace, and a raw control byte may not stand in a string.
  for (const char* json :
       {"",         "   ",    "{} x",   "{}{}",     "[1,]",    "[1 2]",       "{\"a\"}",
        "{\"a\":}", "{a:1}",  "01",     "1.",       ".5",      "+1",          "1e",
        "tru",      "nul",    "\"abc",  "\"\x01\"", "\"\\x\"", "\"\\u12g4\"", "\xef\xbb\xbf{}",
        "1e400",    "-1e400", "[1e309]"}) {
    EXPECT_FALSE(ReadJson(json).ok()) << json;
  }
}

TEST(JsonReaderTest, NestingLimitIsTenThousand) {
  auto nested = [](std::size_t depth, char open, char close) {
    std::string text(depth, open);
    if (open == '{') {
      text.clear();
      // An object level needs a key, and the innermost one a value: depth 2 gives {"k":{"k":1}}.
      // Innermost brackets can simply stay empty.
      for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
      text += "1";
    }
    return text + std::string(depth, close);
  };
  EXPECT_TRUE(ReadJson(nested(kMaxJsonDepth, '[', ']')).ok());
  EXPECT_FALSE(ReadJson(nested(kMaxJsonDepth + 1, '[', ']')).ok());
  EXPECT_TRUE(ReadJson(nested(kMaxJsonDepth, '{', '}')).ok());
  EXPECT_FALSE(ReadJson(nested(kMaxJsonDepth + 1, '{', '}')).ok());
}

// A record with one field of each kind the reader fills.
struct Sample {
  std::string kind;
  Value any;
  Value object;

  // The fields point into this object, so they are of use only while it stays alive and in place.
  std::array<JsonField, 3> Fields() {
    return {JsonField::String("kind", &kind), JsonField::Any("any", &any),
            JsonField::Object("object", &object)};
  }
};

TEST(JsonRecordReaderTest, MatchesKeysExactlyOrByCaseFolding) {
  // An exact match has no priority over a folded one: of several matching keys, the last in the
  // input wins. Null leaves a string as it was, and a longer key such as kinds does not match by
  // its beginning.
  const ReadCase cases[] = {
      {R"({"kind":"exact"})", "exact"},
      {R"({"KIND":"upper"})", "upper"},
      {R"({"\u212aind":"kelvin sign"})", "kelvin sign"},
      {R"({"kind":"first","Kind":"second"})", "second"},
      {R"({"Kind":"first","kind":"second"})", "second"},
      {R"({"kind":"kept","kind":null})", "kept"},
      {R"({"kinds":"no match","unknown":{"deep":[1,{"x":null}]}})", ""},
  };
  for (const ReadCase& c : cases) {
    Sample sample;
    ASSERT_TRUE(ReadJsonRecord(c.json, sample.Fields()).ok()) << c.json;
    EXPECT_EQ(sample.kind, c.written_back) << c.json;
  }
}

TEST(JsonRecordReaderTest, LongSFoldsToS) {
  std::string s;
  const std::array fields = {JsonField::String("status", &s)};
  ASSERT_TRUE(ReadJsonRecord("{\"\xc5\xbftatus\":\"long s\"}", fields).ok());
  EXPECT_EQ(s, "long s");
}

TEST(JsonRecordReaderTest, NullHandlingByFieldKind) {
  Sample sample;
  sample.kind = "before";
  sample.any = 1;
  sample.object = Value::Map{{"a", 1}};
  ASSERT_TRUE(ReadJsonRecord(R"({"kind":null,"any":null,"object":null})", sample.Fields()).ok());
  // Null skips a string field but clears the two value fields. A null in place of the whole
  // record, further down, succeeds and leaves the string alone.
  EXPECT_EQ(sample.kind, "before");
  EXPECT_TRUE(sample.any.is_null());
  EXPECT_TRUE(sample.object.is_null());

  sample.kind = "untouched";
  ASSERT_TRUE(ReadJsonRecord("null", sample.Fields()).ok());
  EXPECT_EQ(sample.kind, "untouched");
}

TEST(JsonRecordReaderTest, KindMismatchesFailOnlyAfterTheWholeInput) {
  for (const char* json : {R"({"kind":7})", R"({"kind":{}})", R"({"object":[]})",
                           R"({"object":"text"})", "[]", "\"text\"", "1", "true"}) {
    Sample sample;
    EXPECT_FALSE(ReadJsonRecord(json, sample.Fields()).ok()) << json;
  }
  // A syntax error anywhere wins over an earlier mismatch.
  Sample sample;
  Result<void> read = ReadJsonRecord(R"({"kind":7,"any":[})", sample.Fields());
  ASSERT_FALSE(read.ok());
  // The message must be about the broken list and not about the 7 met before it, so the wording of
  // a mismatch may not appear.
  EXPECT_EQ(read.failure().message().find("cannot unmarshal"), std::string::npos);
  // Trailing text after the object fails; trailing whitespace does not.
  EXPECT_FALSE(ReadJsonRecord("{} x", sample.Fields()).ok());
  EXPECT_TRUE(ReadJsonRecord("{}  \n\n", sample.Fields()).ok());
}

TEST(CaseFoldingTest, FoldsBeyondAscii) {
  EXPECT_TRUE(EqualFoldUtf8("jsonrpc", "JSONRPC"));
  // Equal texts may differ in length: k takes one byte and the Kelvin sign three, so sizes in
  // bytes cannot rule out a match.
  EXPECT_TRUE(EqualFoldUtf8("k", "\xe2\x84\xaa"));     // KELVIN SIGN
  EXPECT_TRUE(EqualFoldUtf8("s", "\xc5\xbf"));         // LATIN SMALL LETTER LONG S
  EXPECT_TRUE(EqualFoldUtf8("\xc3\xa9", "\xc3\x89"));  // é, É
  EXPECT_FALSE(EqualFoldUtf8("id", "ids"));
  EXPECT_FALSE(EqualFoldUtf8("i", "\xc4\xb0"));  // DOTTED CAPITAL I has no simple folding
}

}  // namespace
}  // namespace mcp
