// The trace log as an administrator reads it: the lines the close wrote to
// table RRU while tracing was on, in the order they were written, all or
// those of one run, naming a loan or an employee or opening with some
// words, the last N of them; as text laid out to the terminal, or as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admin/view_output.h"
#include "host/command_api.h"

namespace kvalt {

struct TraceViewRequest {
  std::string db;
  int64_t tail = 0;  // above 0: only the last `tail` lines that match
  // A trace line has no column of its own but its text: a loan or employee
  // matches the lines whose text names it as a whole word.
  std::string loan;
  std::string employee;
  // The words a line opens with (leading blanks aside, any letter case):
  // "KAPITAL", "FILTRO MLQ".
  std::vector<std::string> kinds;
  // The run (a KVRUN record's RUN_ID) whose lines are kept: the table layer
  // stamps each line a command's run inserts with the run's id.
  std::string run;
  bool json = false;
};

// Prints the lines with trailing blanks removed. Returns the exit status
// (exit_status.h).
KVALT_COMMAND_API int ShowTrace(const TraceViewRequest& request, ViewOutput& out);

// Whether `line` holds `word` whole: not within a longer run of letters,
// digits and '_'.
bool NamesWord(std::string_view line, std::string_view word);
// Whether `line`, its leading blanks aside, opens with `words` in any
// letter case, followed by the end or by a character that is no letter,
// digit or '_'.
bool OpensWith(std::string_view line, std::string_view words);

}  // namespace kvalt
