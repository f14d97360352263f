// Day numbers and the text forms of numbers and dates: the conversions every
// stored date and every trace line goes through.
#include "data/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/dates.h"

namespace kvalt {
namespace {

TEST(Dates, DayOneIsTheFirstOf1800AndDaysAreConsecutive) {
  EXPECT_EQ(DayNumber(1800, 1, 1), 1);
  EXPECT_EQ(IsoDate(1), "1800-01-01");
  EXPECT_EQ(IsoDate(0), "");
  EXPECT_EQ(DayNumber(2024, 3, 1) - DayNumber(2024, 2, 28), 2);  // leap day between
  EXPECT_EQ(DayNumber(2100, 3, 1) - DayNumber(2100, 2, 28), 1);  // not a leap year
  // Every day of four centuries reads back as itself.
  for (Date d = DayNumber(1899, 12, 1); d < DayNumber(2300, 1, 1); ++d) {
    CivilDate c = ToCivil(d);
    ASSERT_EQ(DayNumber(c.year, c.month, c.day), d);
    Date back = -7;
    ASSERT_TRUE(ParseIsoDate(IsoDate(d), back));
    ASSERT_EQ(back, d);
  }
}

// The text of a day is %04d-%02d-%02d of its year, month and day, also at
// the years where four digits begin and end.
TEST(Dates, TextOfADayHasFourDigitsOfYearAndTwoOfMonthAndDay) {
  struct Case {
    int year, month, day;
    const char* text;
  } cases[] = {{1800, 1, 1, "1800-01-01"},   {2026, 12, 31, "2026-12-31"},
               {1, 2, 3, "0001-02-03"},      {0, 1, 1, "0000-01-01"},
               {999, 12, 31, "0999-12-31"},  {1000, 1, 1, "1000-01-01"},
               {9999, 12, 31, "9999-12-31"}, {10000, 1, 1, "10000-01-01"},
               {-1, 12, 31, "-001-12-31"},   {-45, 3, 9, "-045-03-09"}};
  for (const Case& c : cases)
    EXPECT_EQ(IsoDate(DayNumber(c.year, c.month, c.day)), c.text) << c.text;
}

TEST(Dates, TextThatIsNotACalendarDateReadsAsNoDate) {
  struct Case {
    const char* text;
    bool ok;
    Date day;
  } cases[] = {{"2026-12-15", true, DayNumber(2026, 12, 15)},
               {"2026-12-15 00:00:00", true, DayNumber(2026, 12, 15)},
               {"", true, 0},
               {"   ", true, 0},
               {"2024-02-30", false, 0},
               {"2023-02-29", false, 0},
               {"2024-13-01", false, 0},
               {"2024-00-10", false, 0},
               {"15.12.2026", false, 0},
               {"mañana", false, 0},
               {"2024-1-5", false, 0},
               {"-001-12-15", false, 0},  // a sign is no digit
               {"2024-+1-05", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Date d = 99;
    EXPECT_EQ(ParseIsoDate(c.text, d), c.ok);
    EXPECT_EQ(d, c.day);
  }
}

TEST(Text, NumbersReadFromTextOnlyWhenWhollyANumber) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {{"1", 1},
               {"1.0", 1},
               {"01", 1},
               {" 1 ", 1},
               {"+1", 1},
               {"-2.5", -2.5},
               {"", 0},
               {"   ", 0},
               {"1x", 0},
               {"12abc", 0},
               {"12,50", 0},
               {"1e3", 0},
               {"inf", 0},
               {"nan", 0},
               {"0x10", 0},
               {"257", 257},
               {"99999999999999999999", 1e20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToNumber(c.text), c.value);
  }
  EXPECT_EQ(ToWhole("2.9"), 2);
  EXPECT_EQ(ToWhole("-2.9"), -2);
  EXPECT_EQ(ToWhole("1e300"), 0);                 // not a plain number
  EXPECT_EQ(ToWhole("99999999999999999999"), 0);  // beyond a whole number
}

TEST(Text, RealsAreShownInShortestPlainDecimal) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{150, "150"},
               {0.01, "0.01"},
               {-2.5, "-2.5"},
               {0.0, "0"},
               {-0.0, "0"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1e20, "100000000000000000000"},
               {1e-7, "0.0000001"},
               {1234.5, "1234.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RealText(c.v), c.text);
  }
}

TEST(Text, DatesInTraceLinesAndClipping) {
  EXPECT_EQ(DateText(DayNumber(2026, 1, 5)), "05.01.2026");
  EXPECT_EQ(DateText(0), "");
  EXPECT_EQ(Clip("ab  "), "ab");
  EXPECT_EQ(Clip("  "), "");
  EXPECT_EQ(ClipUpper("putlib  "), "PUTLIB");
}

// A failure's text and the database's own words: the words in parentheses
// once, and not when there are none or the text already holds them.
TEST(Text, AFailureTellsTheDatabasesWordsOnce) {
  struct Case {
    const char* text;
    const char* backend;
    const char* told;
  };
  const Case cases[] = {
      {"disk I/O error", "SQLITE_IOERR_WRITE", "disk I/O error (SQLITE_IOERR_WRITE)"},
      {"the write failed", "", "the write failed"},
      {"duplicate key value", "duplicate key value", "duplicate key value"},
      {"ERROR: duplicate key value violates", "duplicate key value",
       "ERROR: duplicate key value violates"},
      {"", "connection lost", " (connection lost)"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithBackendWords(c.text, c.backend), c.told) << c.text;
}

}  // namespace
}  // namespace kvalt
