/*
 * Checks how values become message text: Render turns one value into text, Format puts such texts
 * into a template, and Errorf does the same while keeping hold of a failure passed for %w. The
 * expectations pin the exact output.
 */
#include "quillmar/mcp/protocol/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mcp {
namespace {

TEST(RenderTest, RendersLikeThePlaceholderV) {
  // Integers and doubles differ: 1000000 stays as it is, while 1000000.0 becomes 1e+06. Doubles
  // take the exponent form from 1e6 upward and below 0.0001, so 100000.0 and 0.0001 are still
  // written out. Map entries come in byte order of their keys, giving A, a, b.
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {nullptr, "<nil>"},
      {true, "true"},
      {-3, "-3"},
      {1000000, "1000000"},
      {1000000.0, "1e+06"},
      {100000.0, "100000"},
      {1234567.0, "1.234567e+06"},
      {123456789.0, "1.23456789e+08"},
      {7.5, "7.5"},
      {0.95, "0.95"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000001, "1e-06"},
      {0.0000001, "1e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
      {"plain <text> \"as is\"", "plain <text> \"as is\""},
      {Value::List{}, "[]"},
      {Value(), "<nil>"},
      {Value::List{"", "a"}, "[ a]"},
      {Value::Map{}, "map[]"},
      {Value::Map{{"b", Value::List{1.0, "x"}}, {"a", nullptr}, {"c", Value::Map{{"k", true}}}},
       "map[a:<nil> b:[1 x] c:map[k:true]]"},
      {Value::Map{{"b", 1}, {"A", 2}, {"a", 3}}, "map[A:2 a:3 b:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.value), c.text) << c.text;
}

TEST(FormatTest, SubstitutesEachPlaceholderOnce) {
  // The %s and %d inside the argument come out untouched, because substituted text is not scanned
  // for placeholders again.
  EXPECT_EQ(Format("Tool %s called with arguments: %v", "%s%d", Value::Map{{"n", 5.0}}),
            "Tool %s%d called with arguments: map[n:5]");
  EXPECT_EQ(Format("%d agents, %+v, 100%%", 4, Value::List{"a"}), "4 agents, [a], 100%");
  EXPECT_EQ(Format("Method %s not found", ""), "Method  not found");
  EXPECT_EQ(Format("missing %s"), "missing %!s(MISSING)");
  EXPECT_EQ(Format("%s", "only"), "only");
  EXPECT_EQ(Format("ends in %"), "ends in %");
  EXPECT_EQ(Format("%%%s%%", "x"), "%x%");
  EXPECT_EQ(Format(""), "");
}

TEST(ErrorfTest, WrapsTheFailureGivenForW) {
  const Failure inner("unexpected end of JSON input");
  const Failure outer = Errorf("failed to parse request: %w", inner);
  EXPECT_EQ(outer.message(), "failed to parse request: unexpected end of JSON input");
  // Asserted and not just expected, since the next line dereferences the pointer.
  ASSERT_NE(outer.wrapped(), nullptr);
  EXPECT_EQ(outer.wrapped()->message(), inner.message());

  const Failure plain = Errorf("invalid JSON-RPC version: %s", "1.0");
  EXPECT_EQ(plain.message(), "invalid JSON-RPC version: 1.0");
  EXPECT_EQ(plain.wrapped(), nullptr);
  EXPECT_EQ(Format("%v", inner), inner.message());
}

}  // namespace
}  // namespace mcp
