/*
 * Checks that a value built without arguments starts out as null.
 */
#include "pkg/mcp/protocol/value.h"

#include <gtest/gtest.h>

TEST(ValueTest, Builds) { EXPECT_TRUE(mcp::Value().is_null()); }
