// The close journal as an administrator reads it: the entries of a process
// and period, of a loan, an employee, some kinds or one run, newest first,
// with what each saved in readable columns, or their counts by kind; as
// text laid out to the terminal, or as JSON.
#pragma once

#include <string>
#include <vector>

#include "admin/journal_scope.h"
#include "admin/view_output.h"
#include "host/command_api.h"

namespace kvalt {

struct JournalViewRequest {
  std::string db;
  JournalScope scope;
  std::string loan;                // PCID.CNSDEMODULO
  std::string employee;            // PCID.EMPLEADO
  std::vector<std::string> kinds;  // PCID.CIERREDE, any letter case
  std::string run;                 // a run id of table KVRUN
  bool summary = false;
  bool json = false;
};

// Prints to the view; returns the exit status (exit_status.h).
KVALT_COMMAND_API int ShowJournal(const JournalViewRequest& request, ViewOutput& out);

// A value an entry saved: text as stored, a number, or a date (ISO text,
// empty for no date).
struct SavedValue {
  enum class Form { kText, kNumber, kDate };
  const char* name;
  Form form;
  std::string text;
  double number = 0;
};
// The values an entry saved, by kind, named by the columns they came from.
std::vector<SavedValue> SavedOf(const PCIDRecord& entry);
// The same as NAME=value pairs.
std::string SavedValues(const PCIDRecord& entry);

}  // namespace kvalt
