// Runs the public JSON parsing test suite over the reader: every file is one
// case, and its name says whether it must be accepted or rejected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "quillmar/mcp/protocol/json.h"

namespace mcp {
namespace {

const std::filesystem::path kSuite =
    std::filesystem::path(QUILLMAR_SOURCE_DIR) / "tests/data/jsontestsuite/test_parsing";

// The implementation-defined cases our rules reject: numbers beyond the
// largest double, and texts that are not UTF-8 JSON at all (UTF-16, or a byte
// order mark, which is not whitespace). Every other "i_" case is accepted,
// invalid UTF-8 and lone surrogates becoming U+FFFD.
const std::set<std::string> kRejectedImplementationDefined = {
    "i_number_huge_exp.json",
    "i_number_neg_int_huge_exp.json",
    "i_number_pos_double_huge_exp.json",
    "i_number_real_neg_overflow.json",
    "i_number_real_pos_overflow.json",
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "i_structure_UTF-8_BOM_empty_object.json",
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

TEST(JsonTestSuiteTest, EveryFileIsAcceptedOrRejectedAsItsNameSays) {
  ASSERT_TRUE(std::filesystem::is_directory(kSuite)) << kSuite;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kSuite)) {
    const std::string name = entry.path().filename().string();
    const Result<Value> value = ReadJson(ReadFile(entry.path()));
    bool accept = false;
    switch (name[0]) {
      case 'y':
        accept = true;
        break;
      case 'n':
        accept = false;
        break;
      case 'i':
        accept = !kRejectedImplementationDefined.contains(name);
        break;
      default:
        continue;
    }
    ++files;
    EXPECT_EQ(value.ok(), accept) << name;
    // Whatever is accepted writes back as valid JSON.
    if (value.ok()) {
      Result<std::string> written = WriteJson(*value);
      ASSERT_TRUE(written.ok()) << name;
      EXPECT_TRUE(ReadJson(*written).ok()) << name;
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace mcp
