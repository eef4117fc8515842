// The failure line's stamp: local time in the tool's format, in two time
// zones, up to and past the end of 32-bit time (2038-01-19 03:14:07 UTC).
#include "cli/console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

struct Case {
  std::time_t when;
  const char* tz;  // POSIX rules, so that no zone file is needed
  const char* stamp;
};

TEST(LocalStampTest, Table) {
  const Case cases[] = {
      {0, "UTC0", "1970/01/01 00:00:00 "},
      {2147483647, "UTC0", "2038/01/19 03:14:07 "},
      {2147483648, "UTC0", "2038/01/19 03:14:08 "},
      {4102444800, "UTC0", "2100/01/01 00:00:00 "},
      {2147483648, "JST-9", "2038/01/19 12:14:08 "},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(setenv("TZ", c.tz, 1), 0);
    tzset();
    EXPECT_EQ(cli::LocalStamp(c.when), c.stamp) << c.when << " in " << c.tz;
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
