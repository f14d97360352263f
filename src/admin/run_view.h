// The runs of close and reverse as their records in table KVRUN hold them,
// newest first: which periods were closed or reversed, how each run ended,
// what it counted, who ran it and when. Also the read of one run's record
// that the journal and trace views select a run's lines by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "admin/journal_scope.h"
#include "admin/view_output.h"
#include "host/command_api.h"
#include "host/db/backend.h"

namespace kvalt {

// One run's record, its texts clipped.
struct RunRow {
  std::string id, process, payroll_type, payroll_class, year, month, period;
  std::string direction, user, host, started, ended, outcome;
  std::string first_stamp, last_stamp;
  std::string message;  // without the partition's label that opens it
  int64_t pid = 0;
  int64_t loans_selected = 0, loans_processed = 0, loans_changed = 0, loans_removed = 0,
          loans_marked = 0, loans_not_closed = 0, entries = 0, failed_steps = 0;
  // Partition `part_index` of `part_count`; a count of 1 is the whole payroll.
  uint32_t part_index = 0, part_count = 1;

  // "01/01 2026/12/1"
  std::string Period() const;
};

// The records of the runs in `scope` (every part optional), or the one
// named `id` when it is not empty, in the order they were written (the
// table layer reads KVRUN in its write order). Error text or empty.
std::string ReadRunRows(Backend& backend, Records& records, const JournalScope& scope,
                        const std::string& id, std::vector<RunRow>& out);

// The run `id` names: a KVRUN record's RUN_ID, or "last" for the newest
// record in write order (the first that kvalt runs lists). Error text, in
// words naming what is missing, or empty with `out` filled.
std::string ReadNamedRun(Backend& backend, Records& records, const std::string& id, RunRow& out);

// A stored start or end (UTC, "YYYY-MM-DD HH:MM:SS.ffffff") as local time
// to the second; a text that is not such a moment comes back as it is.
std::string LocalMoment(const std::string& utc);

struct RunsViewRequest {
  std::string db;
  JournalScope scope;
  bool json = false;
};

// Lists the runs, newest first. Returns the exit status (exit_status.h).
KVALT_COMMAND_API int ShowRuns(const RunsViewRequest& request, ViewOutput& out);

}  // namespace kvalt
