// Read-only checks an administrator runs before and after a close: loans
// against their history rows, the loan accounts' chains of balances,
// installments paid beyond their amount or without their loan, and journal
// entries against the rows they name.
#pragma once

#include <cstdio>
#include <string>

#include "admin/journal_scope.h"
#include "host/command_api.h"
#include "kvalt/records.h"

namespace kvalt {

struct CheckRequest {
  std::string db;
  // The payroll's loans when its type and class are given; the journal
  // entries of the parts given. Empty: everything.
  JournalScope scope;
  // Findings listed per check; the rest are counted.
  int listed = 50;
};

// How the check compares a loan's column with its history row's and names
// a value. The record of what a reversal left (admin/history_left.h) is
// written with these same two, so that the check meets the very text it
// compares against.
bool SameValue(const Column& a, const void* row_a, const Column& b, const void* row_b);
std::string ValueText(const Column& c, const void* row);

// Prints what it found to `out`. Returns 0 when nothing was found, 1 on a
// finding, 2 when the check could not run (admin/exit_status.h).
KVALT_COMMAND_API int RunCheck(const CheckRequest& request, std::FILE* out);

}  // namespace kvalt
