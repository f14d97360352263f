// Day numbers and calendar dates. Day 1 is 1 January 1800; day 0 is "no
// date". Stored dates are ISO text 'YYYY-MM-DD', the empty text for no date.
#pragma once

#include <string>
#include <string_view>

#include "kvalt/fields.h"

namespace kvalt {

struct CivilDate {
  int year;
  int month;  // 1..12
  int day;    // 1..31
};

Date DayNumber(int year, int month, int day);
CivilDate ToCivil(Date d);

// 'YYYY-MM-DD' for a date, '' for day 0.
std::string IsoDate(Date d);
// Reads 'YYYY-MM-DD' (also a longer timestamp text that starts with one);
// '' reads as 0. Returns false, leaving `out` 0, for any other text.
bool ParseIsoDate(std::string_view text, Date& out);

}  // namespace kvalt
