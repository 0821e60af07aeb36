// The block scanners of the JSON reader, at every width this CPU runs: each
// must find what a byte-by-byte look finds, wherever in a block the run ends,
// and the reader must read the same values with each.
#include "protocol/json_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

// Longer than two of the widest blocks, so that runs end in the first, the
// second and the byte-by-byte rest.
constexpr std::size_t kLongestRun = 80;

// Runs `check` once with each width, and leaves the widest in use.
template <class Check>
void ForEachWidth(Check check) {
  for (json_scan::Width width : json_scan::SupportedWidths()) {
    json_scan::UseWidth(width);
    SCOPED_TRACE("width " + std::to_string(static_cast<int>(width)));
    check();
  }
  json_scan::UseWidth(json_scan::SupportedWidths().back());
}

// Text that ends exactly where its heap block does, so that reading past it
// is caught by the address sanitizer.
std::vector<char> ExactBlock(const std::string& text) { return {text.begin(), text.end()}; }

// A scanner, the bytes its runs are made of (taken in turn) and bytes that
// end a run.
struct RunCase {
  const char* name;
  std::size_t (*scan)(const char* p, const char* end);
  std::string run_bytes;
  std::string stops;
};

TEST(JsonScanTest, RunsEndAtTheFirstStopWhereverItIs) {
  const RunCase cases[] = {
      {"plain string", &json_scan::PlainStringRun, std::string("~ a\x7F", 4),
       std::string("\"\\\x00\x1F\x80\xC3\xFF", 7)},
      {"whitespace", &json_scan::WhitespaceRun, " \t\r\n", std::string("{\"\x0B\x0C\x00\xA0", 6)},
      {"ASCII", &json_scan::AsciiRun, std::string("a\x00\x7F\"", 4), "\x80\xC3\xFF"},
  };
  ForEachWidth([&] {
    for (const RunCase& c : cases) {
      for (std::size_t length = 0; length <= kLongestRun; ++length) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += c.run_bytes[i % c.run_bytes.size()];
        std::vector<char> run = ExactBlock(text);
        ASSERT_EQ(c.scan(run.data(), run.data() + length), length) << c.name;
        for (std::size_t at = 0; at < length; ++at) {
          for (char stop : c.stops) {
            std::string changed = text;
            changed[at] = stop;
            std::vector<char> block = ExactBlock(changed);
            ASSERT_EQ(c.scan(block.data(), block.data() + length), at)
                << c.name << ": stop " << int{static_cast<unsigned char>(stop)} << " of " << length;
          }
        }
      }
    }
  });
}

// What the reader made of `json`, written back, or its failure.
std::string Read(const std::string& json) {
  std::vector<char> block = ExactBlock(json);
  Result<Value> value = ReadJson(std::string_view(block.data(), block.size()));
  if (!value.ok()) return "error: " + value.failure().message();
  return *WriteJson(*value);
}

// A string literal whose text is `prefix` plain bytes, then `special`, then
// plain bytes again, for every prefix that puts `special` across the blocks.
struct StringCase {
  const char* special;
  const char* written_back;
};

TEST(JsonScanTest, ReaderDecodesEscapesAndBytesAtEveryOffset) {
  const StringCase cases[] = {
      {R"(\n)", R"(\n)"},
      {R"(\")", R"(\")"},
      {R"(\u00e9)", "\xc3\xa9"},
      {R"(\ud83d\udcdd)", "\xf0\x9f\x93\x9d"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x98\x83", "\xe2\x98\x83"},
      // Bytes that are no UTF-8 become U+FFFD, each.
      {"\xff", "\xef\xbf\xbd"},
      {"\xc3(", "\xef\xbf\xbd("},
      {"\xe2\x98", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  ForEachWidth([&] {
    for (const StringCase& c : cases) {
      for (std::size_t prefix = 0; prefix <= kLongestRun; ++prefix) {
        const std::string before(prefix, 'p');
        const std::string after(kLongestRun - prefix, 'q');
        ASSERT_EQ(Read("[\"" + before + c.special + after + "\"]"),
                  "[\"" + before + c.written_back + after + "\"]")
            << "at " << prefix << ": " << c.special;
        // As a key, with the colon right after it and with whitespace first.
        ASSERT_EQ(Read("{\"" + before + c.special + "\":1}"),
                  "{\"" + before + c.written_back + "\":1}");
        ASSERT_EQ(Read("{\"" + before + c.special + "\" :1}"),
                  "{\"" + before + c.written_back + "\":1}");
      }
    }
  });
}

// A long string of plain runs of every length up to two blocks and more,
// each followed by another of the special cases, decodes whole however far
// its text outgrows the room made for it.
TEST(JsonScanTest, ReaderDecodesLongStringsOfMixedRuns) {
  const StringCase specials[] = {
      {R"(\t)", R"(\t)"}, {R"(\u0041)", "A"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"}};
  std::string literal;
  std::string text;
  for (std::size_t i = 0; literal.size() < 20000; ++i) {
    const std::string run(i % (kLongestRun + 1), static_cast<char>('a' + i % 26));
    const StringCase& special = specials[i % std::size(specials)];
    literal += run + special.special;
    text += run + special.written_back;
  }
  ForEachWidth([&] {
    ASSERT_EQ(Read("[\"" + literal + "\"]"), "[\"" + text + "\"]");
    ASSERT_EQ(Read("{\"" + literal + "\" : 0}"), "{\"" + text + "\":0}");
  });
}

TEST(JsonScanTest, ReaderRefusesControlBytesAndUnclosedStringsAtEveryOffset) {
  ForEachWidth([&] {
    for (std::size_t prefix = 0; prefix <= kLongestRun; ++prefix) {
      const std::string before(prefix, 'p');
      for (char control : {'\0', '\n', '\x1f'}) {
        const std::string json = "\"" + before + control + "\"";
        std::string shown = control == '\0' ? "\\x00" : control == '\n' ? "\\x0a" : "\\x1f";
        ASSERT_EQ(Read(json), "error: invalid character '" + shown +
                                  "' in string literal at offset " + std::to_string(prefix + 1));
      }
      ASSERT_EQ(Read("\"" + before), "error: unexpected end of JSON input");
      ASSERT_EQ(Read("\"" + before + "\\"), "error: unexpected end of JSON input");
    }
  });
}

TEST(JsonScanTest, ReaderSkipsWhitespaceRunsOfEveryLength) {
  ForEachWidth([&] {
    for (std::size_t length = 0; length <= kLongestRun; ++length) {
      std::string space;
      for (std::size_t i = 0; i < length; ++i) space += " \t\r\n"[i % 4];
      ASSERT_EQ(Read(space + "{" + space + "\"a\"" + space + ":" + space + "[" + space + "1" +
                     space + "," + space + "true" + space + "]" + space + "}" + space),
                R"({"a":[1,true]})");
      ASSERT_EQ(Read("[1" + space + "x]"),
                "error: invalid character 'x' after array element at offset " +
                    std::to_string(length + 2));
    }
  });
}

// Bits of the double the reader makes of `text`.
std::uint64_t ReadBits(const std::string& text) {
  Result<Value> value = ReadJson(text);
  EXPECT_TRUE(value.ok()) << text;
  const double number = value.ok() ? value->as_double() : std::nan("");
  std::uint64_t bits;
  std::memcpy(&bits, &number, sizeof bits);
  return bits;
}

std::uint64_t StrtodBits(const std::string& text) {
  const double number = std::strtod(text.c_str(), nullptr);
  std::uint64_t bits;
  std::memcpy(&bits, &number, sizeof bits);
  return bits;
}

TEST(JsonScanTest, NumbersRoundCorrectlyInAndAroundTheFastConversion) {
  std::vector<std::string> texts = {
      "9007199254740992",
      "9007199254740993",
      "9007199254740993e1",
      "9007199254740993.0",
      "9999999999999999999",
      "18446744073709551615",
      "1e22",
      "1e23",
      "9007199254740991e22",
      "9007199254740991e-22",
      "1e-22",
      "1e-23",
      "0.1e-21",
      "123456789012345678e-5",
      "-0e10",
      "-0.0",
      "1E+2",
      "1e0000000000000000000001",
      "0.00000000000000000001",
      "4.9406564584124654e-324",
      "1.7976931348623157e308",
      "7e10",
      "-0.000123456789",
      "2.2250738585072011e-308",
  };
  // Mantissas of every length up to 19 digits, with exponents either side of
  // the exact powers of ten, written as fractions and with exponents.
  const std::string all_digits = "9182736450918273645";
  for (std::size_t digits = 2; digits <= all_digits.size(); ++digits) {
    const std::string m = all_digits.substr(0, digits);
    for (int exponent = -25; exponent <= 25; exponent += 3) {
      const std::string e = std::to_string(exponent);
      std::string fraction = "-";
      fraction.append(m, 0, 1).append(".").append(m, 1).append("E").append(e);
      texts.push_back(m + "e" + e);
      texts.push_back(fraction);
    }
  }
  for (const std::string& text : texts) EXPECT_EQ(ReadBits(text), StrtodBits(text)) << text;
}

}  // namespace
}  // namespace mcp
