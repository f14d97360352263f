// The close journal as an administrator reads it: the entries of a process
// and period, newest first, with what each saved in readable columns, or
// their counts by kind.
#pragma once

#include <cstdio>
#include <string>

#include "admin/journal_scope.h"

namespace kvalt {

struct JournalViewRequest {
  std::string db;
  JournalScope scope;  // the process at least
  bool summary = false;
};

// Prints to `out`; returns the exit status (host/exit_status.h).
int ShowJournal(const JournalViewRequest& request, std::FILE* out);

// The values an entry saved, by kind, as NAME=value pairs.
std::string SavedValues(const PCIDRecord& entry);

}  // namespace kvalt
