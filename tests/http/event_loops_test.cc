// How many event loops the server runs: one per usable core unless
// MCP_EVENT_LOOPS says otherwise, where a control group's CPU quota counts
// as cores, and the runtime metrics kept per loop.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/mcp/transport/event_loop.h"
#include "tests/http/http_test_util.h"

namespace quillmar::testing {
namespace {

using ::testing::HasSubstr;

// The value of the sample `series` (name and labels as exposed), if any.
std::optional<std::string> Sample(const std::string& text, const std::string& series) {
  // The newline in front and the space behind make the match cover a whole series at the start of
  // a line. So "cxx_tasks" finds neither cxx_tasks{loop="0"} nor a comment line that mentions the
  // name.
  const std::string line_start = "\n" + series + " ";
  // The added newline lets a sample on the very first line match too.
  const std::size_t at = ("\n" + text).find(line_start);
  if (at == std::string::npos) return std::nullopt;
  // `at` counts in the text with the added newline, one further on than in `text`, hence the minus
  // one. For "a 5\n" and series "a", `at` is 0 and the pattern is 3 long, so the value starts at 2
  // and ends before the newline at 3. Without a closing newline the length is larger than what is
  // left, and substr stops at the end of the text.
  const std::size_t value = at + line_start.size() - 1;
  return text.substr(value, text.find('\n', value) - value);
}

struct LoopsCase {
  std::string name;
  std::string setting;
  std::vector<std::string> present;  // series the scrape must hold
  std::vector<std::string> absent;   // and must not
  std::string logged;                // a line the log must hold, if any
};

TEST(EventLoopsTest, TheSettingChoosesTheLoopsAndTheMetricsNameThemWhenSeveral) {
  // A single loop leaves its series without a loop label; three loops are labelled 0 to 2, so the
  // plain name and loop="3" must both be missing. The last case lists no series because its number
  // of loops depends on the machine.
  const std::vector<LoopsCase> cases = {
      {"one",
       "1",
       {"cxx_tasks", "cxx_scheduling_delay_seconds_count"},
       {R"(cxx_tasks{loop="0"})"},
       ""},
      {"three",
       "3",
       {R"(cxx_tasks{loop="0"})", R"(cxx_tasks{loop="2"})",
        R"(cxx_scheduling_delay_seconds_count{loop="1"})"},
       {"cxx_tasks", R"(cxx_tasks{loop="3"})"},
       ""},
      // Served on the default, one loop per usable core.
      {"not a number",
       "two",
       {},
       {},
       R"(Ignoring MCP_EVENT_LOOPS "two": not a whole number of loops; using 0)"},
  };
  for (const LoopsCase& test : cases) {
    SCOPED_TRACE(test.name);
    // The setting reaches the server through its environment, so each case starts a server of its
    // own.
    auto server = ServerProcess::StartOnFreePort({{"MCP_EVENT_LOOPS", test.setting}});
    ASSERT_NE(server, nullptr);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Roundtrip(server->port(), Request("POST", "/mcp", "", kAnalyzeCall)).status, 200);
    }
    const HttpResponse scrape = Roundtrip(server->metrics_port(), Request("GET", "/metrics"));
    ASSERT_EQ(scrape.status, 200);
    for (const std::string& series : test.present) {
      // Only the presence of the series counts; a sample of 0 passes as well.
      EXPECT_NE(Sample(scrape.body, series), std::nullopt) << series;
    }
    for (const std::string& series : test.absent) {
      EXPECT_EQ(Sample(scrape.body, series), std::nullopt) << series;
    }
    if (!test.logged.empty()) {
      EXPECT_THAT(server->Log(), HasSubstr(test.logged));
    }
  }
}

// A fake root with /proc/self/cgroup and the group files under /sys/fs/cgroup.
class FakeRoot {
 public:
  // The keys must be relative paths: joined to the root, an absolute one would replace it and the
  // file would land outside the fake tree. The process id and the counter keep the directories of
  // parallel runs and of successive cases apart.
  explicit FakeRoot(const std::map<std::string, std::string>& files)
      : root_(std::filesystem::temp_directory_path() /
              ("event-loops-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    for (const auto& [path, text] : files) {
      const std::filesystem::path file = root_ / path;
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream closes at the end of the statement, so the text is written out before
      // the root is used.
      std::ofstream(file) << text;
    }
  }
  ~FakeRoot() { std::filesystem::remove_all(root_); }
  std::string path() const { return root_.string(); }

 private:
  static inline int next_ = 0;
  std::filesystem::path root_;
};

struct QuotaCase {
  std::string name;
  std::map<std::string, std::string> files;
  std::optional<int> cores;  // what the quota allows; none: no quota
};

TEST(UsableCoresTest, AControlGroupsCpuQuotaRoundedUpBoundsTheAffinity) {
  // A root without any group files gives the count with no quota applied, the baseline for all
  // cases.
  const int affinity = mcp::transport::UsableCores("/nonexistent");
  // The cores are quota over period, rounded up: 150000 over 100000 is 1.5 and gives 2, 20000 over
  // 100000 is 0.2 and gives 1. "max" in v2 and -1 in v1 mean no quota. With nested groups the
  // smallest counts: the parent's 1 wins over the inner group's 4.
  const std::vector<QuotaCase> cases = {
      {"v2 without a quota",
       {{"proc/self/cgroup", "0::/app\n"}, {"sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 one and a half cores",
       {{"proc/self/cgroup", "0::/app\n"}, {"sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       2},
      {"v2 a parent's smaller quota",
       {{"proc/self/cgroup", "0::/outer/inner\n"},
        {"sys/fs/cgroup/outer/inner/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/outer/cpu.max", "100000 100000\n"}},
       1},
      {"v1 without a quota",
       {{"proc/self/cgroup", "3:cpu,cpuacct:/app\n"},
        {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 a fifth of a core",
       {{"proc/self/cgroup", "4:memory:/x\n3:cpu,cpuacct:/app\n"},
        {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "20000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 a quota at the hierarchy's root",
       {{"proc/self/cgroup", "1:cpu:/\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       3},
  };
  for (const QuotaCase& test : cases) {
    SCOPED_TRACE(test.name);
    const FakeRoot root(test.files);
    // A quota can only lower the count: with an affinity of 2, the case of 3 cores expects 2.
    // Without a quota, value_or makes both sides of the minimum the affinity.
    EXPECT_EQ(mcp::transport::UsableCores(root.path()),
              std::min(affinity, test.cores.value_or(affinity)));
  }
}

}  // namespace
}  // namespace quillmar::testing
