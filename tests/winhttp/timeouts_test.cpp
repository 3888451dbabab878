// PLATFORM_WINHTTP_TIMEOUTS as the family reads it: four or five numbers,
// each 0 to INT_MAX; any other text, one number out of range included,
// leaves the defaults for the whole value.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "timeouts.h"

namespace {

TEST(WinHttpTimeouts, EachNumberIsReadWithinRange) {
  const std::vector<int> none;
  struct Case {
    const char* text;
    std::vector<int> values;  // empty: the defaults stay
  } cases[] = {
      {"0,2000,2000,300", {0, 2000, 2000, 300}},
      {"0,2000,2000,2000,3000", {0, 2000, 2000, 2000, 3000}},
      {"0,0,0,0", {0, 0, 0, 0}},
      {"0,0,0,0,0", {0, 0, 0, 0, 0}},
      {"2147483647,2147483647,2147483647,2147483647,2147483647",
       {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX}},
      {"0002000,1,1,1", {2000, 1, 1, 1}},
      // 2^31: turned negative under the old reading.
      {"0,2000,2000,2147483648", none},
      {"2147483648,1,1,1,1", none},
      // 2^32: wrapped to 0 (no limit) under the old reading.
      {"0,2000,2000,4294967296", none},
      {"1,1,1,1,4294967296", none},
      // 2^32 + 2000: wrapped to 2000.
      {"0,2000,2000,4294969296", none},
      {"0,2000,2000,18446744073709553616", none},
      {"0,2000,2000,99999999999999999999999999999", none},
      // Negative numbers and signs.
      {"0,2000,2000,-1", none},
      {"-1,2000,2000,300", none},
      {"0,2000,-2147483648,300", none},
      {"+0,2000,2000,300", none},
      // Not numbers.
      {"zero,2000,2000,300", none},
      {"0,2000,2000,3e2", none},
      {"0,2000,2000,300ms", none},
      {"0,2000,2000,0x12c", none},
      {"0,2000,2000, 300", none},
      {" 0,2000,2000,300", none},
      {"0,2000,2000,300 ", none},
      {"0,,2000,300", none},
      {"0;2000;2000;300", none},
      {"0,2000,2000,300,", none},
      {",0,2000,2000,300", none},
      {"", none},
      // Three and six numbers.
      {"0,2000,2000", none},
      {"0,2000,2000,300,3000,1", none},
      {"1", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    int values[5] = {-7, -7, -7, -7, -7};
    int n = PlatformParseWinHttpTimeouts(c.text, values);
    EXPECT_EQ(n, static_cast<int>(c.values.size()));
    for (int i = 0; i < n && i < static_cast<int>(c.values.size()); ++i) EXPECT_EQ(values[i], c.values[i]) << i;
  }
  int values[5];
  EXPECT_EQ(PlatformParseWinHttpTimeouts(nullptr, values), 0);
}

}  // namespace
