// The resume of a close that ended early or passed over loans (close
// --resume): the run of the period it resumes, the loans that run and the
// runs it resumed closed, as KVDONE keeps them, and the emptying of KVDONE
// once nothing can be resumed from it any more.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "admin/run_record.h"
#include "host/db/backend.h"
#include "host/host_rows.h"

namespace kvalt {

// What a resumed close closes around.
struct ResumePlan {
  std::string run_id;                      // the run it resumes
  std::vector<std::string> runs;           // that run and the runs it resumed in turn
  std::unordered_set<std::string> closed;  // the loans those runs closed
};

// The words a resumed run's record opens its message with (after a
// partition's label), naming the run it resumes.
std::string ResumeLabel(const std::string& run_id);
// The run a record says its run resumed, or empty.
std::string ResumedRunOf(const RecordedRun& run);

// The guard of a resumed close of the period (or of partition `index` of
// `count`, count 1 the whole payroll): the refusal, or empty with `plan`
// filled. Refused when there is nothing to resume: no close of the period
// stands, or the last one finished with every loan closed; and when the
// last run is a reversal that did not finish, a close under another process,
// or a close of another share of the payroll.
std::string GuardResume(Backend& backend, const CloseRequest& q, uint32_t index, uint32_t count,
                        ResumePlan& plan);

// Deletes the loans kept in KVDONE under `runs` (a close that closed every
// loan of its selection, and the runs it resumed): nothing is left to
// resume from them. Error text or empty.
std::string ForgetClosedLoans(TableLayer& tables, const std::vector<std::string>& runs);

// After a finished reversal of the period: the loans kept for the period's
// closes under its process, which the reversal undid. Error text or empty.
std::string ForgetReversedLoans(TableLayer& tables, const CloseRequest& q);

}  // namespace kvalt
