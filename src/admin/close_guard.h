// The guard against a second forward close of a period: the count of the
// period's journal entries by process, user and day, the period's run
// records, and the refusal that tells the administrator what happened and
// how to go on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/db/backend.h"
#include "host/host_rows.h"
#include "admin/run_record.h"

namespace kvalt {

// What the journal holds of earlier forward runs of a period, under any
// process code: every entry but the empty-run marker, which names no change.
struct EarlierRuns {
  struct Batch {
    std::string process;
    std::string user;
    std::string day;  // as stored, YYYY-MM-DD; empty for no date
    int32_t first_time = 0;  // hundredths of a second since midnight
    int32_t last_time = 0;
    int64_t entries = 0;
  };
  int64_t entries = 0;
  std::vector<Batch> batches;          // by process, user and day, oldest first
  std::vector<std::string> processes;  // the codes the entries were written under
};

// Reads them. Error text or empty.
std::string ReadEarlierRuns(Backend& backend, const CloseRequest& q, EarlierRuns& out);

// The refusal for the administrator: what the journal shows, why closing
// again would be wrong, and how to go on: after `passed_over`, the period's
// last close when it passed over failed steps, by its resume instead of
// --again (which would post every loan it closed a second time).
std::string RefusalText(const CloseRequest& q, const EarlierRuns& runs,
                        const RecordedRun* passed_over = nullptr);

// The latest run not followed by a finished reversal under its process code
// that did not finish: a close stopped at a failed step, interrupted, or killed (its
// record still says "started": the caller holds the period's run lock, so
// no run of the period can still be live), or a reversal that did not
// undo everything. Null when there is none.
const RecordedRun* UnfinishedRun(const std::vector<RecordedRun>& runs);

// The refusal after such a run: closing again, even with --again, would
// post the loans it had done a second time; the reversal is the remedy.
std::string UnfinishedText(const CloseRequest& q, const RecordedRun& run,
                           const EarlierRuns& journal);

// The whole guard of a forward close: the refusal text, or empty when the
// close may run. With `again` only an unfinished run refuses.
std::string GuardClose(Backend& backend, const CloseRequest& q, bool again);

// The guard of the close of partition `index` of `count` (--partition):
// refused after a whole close of the period, after a close in partitions
// of another count, and when this partition was closed already (or its
// close did not finish); the other partitions of the same count may have
// run, or be running. Empty when it may run.
std::string GuardPartition(Backend& backend, const CloseRequest& q, uint32_t index,
                           uint32_t count);

// The partitions of the period whose close finished (with or without
// failed steps) and that no finished reversal under its process followed.
std::vector<uint32_t> FinishedPartitions(const std::vector<RecordedRun>& runs, uint32_t count);

// hh:mm:ss.cc
std::string TimeOfDay(int64_t hundredths);

}  // namespace kvalt
