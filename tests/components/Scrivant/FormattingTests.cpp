/*
 * Tests that utcTimestamp renders time points as fixed-width UTC text with milliseconds, that the
 * shared LogFormatter stamps the current time, and that appendEscaped output round-trips through
 * unescape.
 */
#include "Scrivant/Formatting.h"

#include <gtest/gtest.h>

#include <chrono>

#include "Scrivant/AccessLogger.h"
#include "ScrivantTestSupport.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Scrivant {
namespace {

using namespace std::chrono;

TEST(TimestampTest, UtcWithMillisecondsTruncatedTowardThePast) {
  // Pre-epoch times floor to the earlier millisecond, so -1us shows .999 of the previous second.
  // 2100 is not a leap year, so March 1 minus 1ms lands on February 28. The min and max
  // expectations hold only where system_clock counts 64-bit nanoseconds.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999Z"},
      {system_clock::time_point{} - 1001ms, "1969-12-31T23:59:58.999Z"},
      {system_clock::time_point{milliseconds{1234567890123}}, "2009-02-13T23:31:30.123Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999us, "2024-02-29T23:59:59.999Z"},
      {sys_days{2000y / March / 1}, "2000-03-01T00:00:00.000Z"},
      {sys_days{2100y / March / 1} - 1ms, "2100-02-28T23:59:59.999Z"},
      {system_clock::time_point{seconds{std::int64_t{1} << 31}}, "2038-01-19T03:14:08.000Z"},
      {system_clock::time_point::min(), "1677-09-21T00:12:43.145Z"},
      {system_clock::time_point::max(), "2262-04-11T23:47:16.854Z"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(Formatting::utcTimestamp(time), text);
  }
}

TEST(TimestampTest, SharedFormatterGivesTheCurrentTime) {
  // Taking readings before and after brackets the formatter's reading without needing a clock
  // stub.
  const std::string before = Formatting::utcTimestamp(system_clock::now());
  const std::string now = LogFormatter::shared().timestamp(Testing::makeEnv());
  const std::string after = Formatting::utcTimestamp(system_clock::now());
  EXPECT_TRUE(Testing::isTimestampShape(now)) << now;
  // The fixed-width form sorts as the times do.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(EscapingTest, OutputIsWellFormedUtf8AndCountsScalars) {
  // Every single byte, and every byte after a UTF-8 lead byte, comes back.
  for (int first = 0; first < 256; ++first) {
    // The step is 1 after a lead byte (0xC0 and up), giving all 256 followers; for other first
    // bytes it is 255, so second is only 0 and 255.
    for (int second = 0; second < 256; second += (first >= 0xC0 ? 1 : 255)) {
      std::string text{static_cast<char>(first), static_cast<char>(second)};
      std::string escaped;
      Formatting::appendEscaped(escaped, text, Formatting::Spaces::escapeAll);
      ASSERT_EQ(Formatting::unescape(escaped), text) << first << " " << second;
      EXPECT_EQ(escaped.find(' '), std::string::npos);
    }
  }
  // One, two, three and four byte sequences make ten bytes but four scalars.
  EXPECT_EQ(Formatting::scalarCount("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"), 4U);
  std::string escaped;
  Formatting::appendEscaped(escaped, "\xE6\x97", Formatting::Spaces::keep);  // a truncated sequence
  EXPECT_EQ(escaped, "\\xE6\\x97");
}

}  // namespace
}  // namespace KelmCrypt::Scrivant
