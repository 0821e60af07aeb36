/*
 * Checks the direct marshalling of responses against two references: a fixed expected text, and
 * what the generic writer gives for the same response turned into a value. Each case goes both
 * ways, through MarshalResponse and through ToValue followed by Marshal. Failures have to agree
 * too, down to their message.
 */
#include "quillmar/mcp/protocol/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace mcp {
namespace {

// A response is written directly, field by field; it must give the bytes of
// its record as the generic writer writes it.
TEST(MarshalResponseTest, WritesTheBytesOfItsRecord) {
  // The cases settle which members appear: a null result is left out while an empty map is kept,
  // an empty id is still written, and null error data is dropped. Members stand in the order id,
  // result, error, jsonrpc, whereas the keys of a result map are sorted, so a comes before b.
  const struct {
    const char* name;
    Response response;
    std::string expected;
  } cases[] = {
      {"result", NewResponse("7", Value::Map{{"b", 1}, {"a", "x<y"}}),
       R"({"id":"7","result":{"a":"x\u003cy","b":1},"jsonrpc":"2.0"})"},
      {"empty map result", NewResponse("", Value::Map{}),
       R"({"id":"","result":{},"jsonrpc":"2.0"})"},
      {"null result", NewResponse("id\"\n", Value()), R"({"id":"id\"\n","jsonrpc":"2.0"})"},
      {"error", NewErrorResponse("3", NewError(-32601, "Method x not found", nullptr)),
       R"({"id":"3","error":{"code":-32601,"message":"Method x not found"},"jsonrpc":"2.0"})"},
      {"error with data", NewErrorResponse("", NewError(-32700, "bad", Value::List{1, "a"})),
       R"({"id":"","error":{"code":-32700,"message":"bad","data":[1,"a"]},"jsonrpc":"2.0"})"},
      {"result and error",
       Response{"9", Value(true), NewError(1, "m", nullptr), std::string(kJsonRpcVersion)},
       R"({"id":"9","result":true,"error":{"code":1,"message":"m"},"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    Result<std::string> direct = MarshalResponse(c.response);
    Result<std::string> through_record = Marshal(ToValue(c.response));
    ASSERT_TRUE(direct.ok()) << c.name;
    ASSERT_TRUE(through_record.ok()) << c.name;
    EXPECT_EQ(*direct, c.expected) << c.name;
    EXPECT_EQ(*direct, *through_record) << c.name;
  }
}

TEST(MarshalResponseTest, FailsLikeTheWriterOnNumbersJsonCannotHold) {
  // NaN sits in a list inside the result and infinity in the error data, so a failure has to
  // surface from either member.
  const Response in_result = NewResponse("1", Value::List{std::nan("")});
  const Response in_error = NewErrorResponse("1", NewError(1, "m", Value(INFINITY)));
  for (const Response& response : {in_result, in_error}) {
    Result<std::string> direct = MarshalResponse(response);
    Result<std::string> through_record = Marshal(ToValue(response));
    ASSERT_FALSE(direct.ok());
    ASSERT_FALSE(through_record.ok());
    EXPECT_EQ(direct.failure().message(), through_record.failure().message());
  }
}

}  // namespace
}  // namespace mcp
