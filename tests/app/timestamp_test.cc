/*
 * Checks the text `LocalTimestamp` gives for fixed moments under different TZ settings, covering
 * offsets, summer time, a change of year and times before 1970.
 */
#include "app/tools/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/app/app_test_util.h"

namespace quillmar {
namespace {

using namespace std::chrono;  // NOLINT: calendar literals
using ::quillmar::testing::ScopedTimeZone;

struct TimestampCase {
  const char* tz;
  system_clock::time_point time;
  const char* expected;
};

TEST(LocalTimestampTest, WritesWholeSecondsWithTheZoneOffsetAtThatMoment) {
  const system_clock::time_point moment = sys_days{2026y / 12 / 15} + 16h + 15min + 17s + 999ms;
  // POSIX zone strings count hours west of UTC, so their sign is the reverse of the one printed:
  // "IST-5:30" turns 16:15:17 into 21:45:17+05:30. The 999 ms must be dropped, not rounded up to
  // 18 seconds.
  const TimestampCase cases[] = {
      {"UTC0", moment, "2026-12-15T16:15:17Z"},
      {"GMT0BST,M3.5.0/1,M10.5.0", moment, "2026-12-15T16:15:17Z"},
      {"IST-5:30", moment, "2026-12-15T21:45:17+05:30"},
      {"EST5", moment, "2026-12-15T11:15:17-05:00"},
      {"NST3:30", moment, "2026-12-15T12:45:17-03:30"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", moment, "2026-12-15T17:15:17+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", sys_days{2026y / 7 / 1} + 12h, "2026-07-01T14:00:00+02:00"},
      {"IST-5:30", sys_days{2026y / 12 / 31} + 23h + 30min, "2027-01-01T05:00:00+05:30"},
      // Cutting off the fraction goes towards the past also before 1970.
      {"UTC0", sys_days{1970y / 1 / 1} - 500ms, "1969-12-31T23:59:59Z"},
  };
  for (const TimestampCase& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(LocalTimestamp(c.time), c.expected);
  }
}

}  // namespace
}  // namespace quillmar
