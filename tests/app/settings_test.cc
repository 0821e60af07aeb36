// The documents that list the settings (README, operations guide, manual
// page, environment file) agree with the settings table: every setting, in
// the table's order, with the table's default, and nothing else.
#include "app/config/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::testing {
namespace {

using ::testing::IsEmpty;

struct Listed {
  std::string name;
  std::string default_value;  // empty: none

  bool operator==(const Listed&) const = default;
};

std::string ReadSource(const std::string& path) {
  std::ifstream file(std::string(QUILLMAR_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The settings that `entry` finds in `text`: its first group is the name,
// its second the default as the document writes it ("none" for none).
std::vector<Listed> ListedIn(const std::string& text, const std::regex& entry) {
  std::vector<Listed> listed;
  for (auto match = std::sregex_iterator(text.begin(), text.end(), entry);
       match != std::sregex_iterator(); ++match) {
    const std::string shown = (*match)[2];
    listed.push_back({(*match)[1], shown == "none" ? "" : shown});
  }
  return listed;
}

std::vector<Listed> TableRows() {
  std::vector<Listed> rows;
  for (const Setting& setting : Settings()) {
    rows.push_back({std::string(setting.name), std::string(setting.default_value)});
  }
  return rows;
}

std::string Shown(std::string_view default_value) {
  return default_value.empty() ? "none" : std::string(default_value);
}

// What `document` gets wrong against the table, one line each.
std::vector<std::string> Disagreements(const std::vector<Listed>& document) {
  const std::vector<Listed> table = TableRows();
  const auto named = [](const std::vector<Listed>& list, const std::string& name) {
    return std::find_if(list.begin(), list.end(), [&](const Listed& l) { return l.name == name; });
  };
  std::vector<std::string> problems;
  for (const Listed& row : table) {
    if (named(document, row.name) == document.end()) problems.push_back("lacks " + row.name);
  }
  for (const Listed& entry : document) {
    const auto row = named(table, entry.name);
    if (row == table.end()) {
      problems.push_back("lists " + entry.name + ", which is no setting");
    } else if (row->default_value != entry.default_value) {
      problems.push_back("gives " + entry.name + " the default " + Shown(entry.default_value) +
                         ", not " + Shown(row->default_value));
    }
  }
  if (problems.empty() && document != table) {
    problems.push_back("lists the settings in another order than the table, or twice");
  }
  return problems;
}

TEST(SettingsDocumentsTest, ListEverySettingWithTheDefaultOfTheTable) {
  const struct {
    const char* path;
    const char* entry;
  } documents[] = {
      {"README.md", R"(\n\| `(MCP_[A-Z0-9_]+)` \| ([^ |]+) \|)"},
      // The default may be followed by its size in other units: "268435456 (256 MiB)".
      {"docs/operations.md", R"(\n\| `(MCP_[A-Z0-9_]+)` \| ([^ |]+)[^|]*\|)"},
      {"docs/core-server.1", R"re(\n\.BR (MCP_[A-Z0-9_]+) " \(([^)]*)\)"\n)re"},
      {"deploy/systemd/quillmar-core.default", R"(\n#(MCP_[A-Z0-9_]+)=(.*))"},
  };
  for (const auto& document : documents) {
    EXPECT_THAT(Disagreements(ListedIn(ReadSource(document.path), std::regex(document.entry))),
                IsEmpty())
        << document.path;
  }
}

TEST(SettingsUsageTest, ShowsEachSettingWithItsDefaultWithin80Columns) {
  const std::string usage = SettingsUsage();
  for (const Setting& setting : Settings()) {
    const std::size_t start = usage.find("\n  " + std::string(setting.name) + " ");
    ASSERT_NE(start, std::string::npos) << setting.name;
    const std::size_t end = std::min(usage.find("\n  MCP_", start + 1), usage.size() - 1);
    const std::string entry = usage.substr(start, end - start);
    EXPECT_TRUE(entry.ends_with(" (" + Shown(setting.default_value) + ")")) << entry;
  }
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

}  // namespace
}  // namespace quillmar::testing
