// The history rows a reversal leaves differing from their loans: a reversal
// puts back the loan's columns its journal entries saved and leaves the
// history row as the close mirrored it. What each such loan then differs in
// is kept in KVHIP, so that the check can tell that difference from any
// other.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/db/backend.h"
#include "host/host_rows.h"

namespace kvalt {

// What a loan differs in from its history row, as one text: each column
// whose values differ (compared as the check compares them), with the
// loan's value and the history's, in the history's column order; empty
// when they agree. `journalled`, when given, says whether every column
// that differs is one the journal's entries of a loan save, and so one a
// reversal puts back.
std::string HistoryDifference(const MSPRecord& loan, const HIPRecord& history,
                              bool* journalled = nullptr);

// For one reversal: the loans its journal entries on loans name, read before
// it deletes them; and after it, for each loan that then differs from its
// history row only in journalled columns, that difference recorded in KVHIP
// (one row per loan, the last reversal's), and for each that does not, any
// older record removed.
class HistoryLeft {
 public:
  // Error text or empty.
  std::string Before(Backend& backend, const CloseRequest& q);
  // Through `tables`, the run's own layer (a dry run's is rolled back with
  // the rest). Error text or empty.
  std::string After(Backend& backend, TableLayer& tables, Records& records,
                    const std::string& run_id);

 private:
  std::vector<std::string> loans_;
};

// A loan's record, for the check.
struct LeftByReversal {
  std::string run_id;
  std::string difference;
  // A journal entry naming the loan was written after the reversal: a close
  // has been at the loan since, and the record says nothing of it now.
  bool named_since = false;
};

// Every record, by loan number. Error text or empty.
std::string ReadLeftByReversals(Backend& backend, std::map<std::string, LeftByReversal>& out);

}  // namespace kvalt
