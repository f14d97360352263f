// The resumed close: which run of the period it takes up (the latest close
// that still stands and did not close every loan), the loans closed so far
// as KVDONE keeps them, and the deletes that empty KVDONE once a close has
// closed every loan or the period has been reversed.
#include "admin/resume.h"

#include <map>
#include <set>

#include "admin/journal_scope.h"
#include "admin/parallel_close.h"
#include "data/text.h"

namespace kvalt {
namespace {

// Works out which recorded run a resumed close continues and which loans it may pass over, and
// deletes the loans kept in KVDONE once they are of no further use. GuardResume drops the runs a
// finished reversal undid, checks that the rest fit the requested share and process, then follows
// the chain of resumed runs and gathers their loans. That chain lives only in the run records'
// messages: ResumeLabel writes the words and ResumedRunOf reads them back, both from this one
// prefix, so a change to the wording cuts off the records already written.
constexpr std::string_view kResumes = "resumes run ";

std::string ShareText(uint32_t index, uint32_t count) {
  return count > 1 ? "partition " + std::to_string(index) + "/" + std::to_string(count)
                   : std::string("the whole payroll");
}

// The runs no finished reversal under their process followed, oldest first.
std::vector<const RecordedRun*> Standing(const std::vector<RecordedRun>& runs) {
  // Maps a process to the index just past its last finished reversal. With close, finished
  // reversal, close at 0, 1 and 2, the value is 2 and only the last run stands. This relies on
  // `runs` being oldest first. A reversal that did not finish is not entered here, so it stays in
  // the result for GuardResume to refuse.
  std::map<std::string, std::size_t> reversed_before;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (runs[i].direction == kReverse && runs[i].outcome == kRunFinished)
      reversed_before[runs[i].process] = i + 1;
  std::vector<const RecordedRun*> out;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto undone = reversed_before.find(runs[i].process);
    if (undone == reversed_before.end() || i >= undone->second) out.push_back(&runs[i]);
  }
  return out;
}

// " WHERE RUN_ID IN ('a', 'b')", or an error text in `sql`.
void RunsIn(SqlText& sql, const std::vector<std::string>& runs) {
  // `runs` must not be empty, or the list would be "IN ()". GuardResume passes at least the run it
  // resumes, and ForgetClosedLoans returns early on an empty list.
  sql << " WHERE KVDONE.RUN_ID IN (";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i) sql << ", ";
    sql.Value(runs[i]);
  }
  sql << ")";
}

std::string NothingToResume(const CloseRequest& q, uint32_t index, uint32_t count,
                            const std::string& why) {
  return PeriodText(q) + " has no close of " + ShareText(index, count) + " to resume: " + why +
         ". Nothing was written.";
}

std::string RunDescription(const RecordedRun& r) {
  return "run " + r.id + ", outcome \"" + r.outcome + "\", started " + r.started + " UTC by " +
         (r.user.empty() ? "an unnamed user" : r.user);
}

}  // namespace

std::string ResumeLabel(const std::string& run_id) {
  return std::string(kResumes) + run_id;
}

// For "partition 1 of 4, resumes run A7: done" the comma is at 16, so the prefix is looked for at
// 18 and the id starts at 30 and stops at the colon, giving "A7". A message without the prefix in
// that exact place gives an empty string.
std::string ResumedRunOf(const RecordedRun& run) {
  // The label comes first, a partition's before it: "partition 1 of 4,
  // resumes run ID" or "resumes run ID", then ": " and the run's message.
  const std::string& m = run.message;
  std::size_t at = 0;
  uint32_t k = 0, n = 0;
  if (PartitionOfRecord(run, k, n)) {
    at = m.find(", ");
    if (at == std::string::npos) return {};
    at += 2;
  }
  if (m.compare(at, kResumes.size(), kResumes) != 0) return {};
  at += kResumes.size();
  std::size_t end = at;
  while (end < m.size() && m[end] != ':' && m[end] != ' ' && m[end] != ',') ++end;
  return m.substr(at, end - at);
}

// Every standing run is checked for a matching split, and only then does the latest one that
// touches this share decide. `plan` is to be used only when the result is empty: a failed read of
// KVDONE leaves it partly filled.
std::string GuardResume(Backend& backend, const CloseRequest& q, uint32_t index, uint32_t count,
                        ResumePlan& plan) {
  plan = ResumePlan{};
  std::vector<RecordedRun> runs;
  if (std::string e = ReadRecordedRuns(backend, q, runs); !e.empty())
    return e +
           "\nThe resume is refused: which close it would resume cannot be told. Nothing was "
           "written.";
  const RecordedRun* last = nullptr;
  for (const RecordedRun* r : Standing(runs)) {
    uint32_t k = 0, n = 0;
    const bool part = PartitionOfRecord(*r, k, n);
    // Partition K of another count covers different employees, so its record cannot stand for this
    // share.
    if (count > 1 && part && n != count)
      return PeriodText(q) + " is being closed in " + std::to_string(n) + " partitions (" +
             RunDescription(*r) + "): resume its partitions as K/" + std::to_string(n) +
             ". Nothing was written.";
    // Only a close is refused here. An unfinished reversal of the whole period passes on to become
    // `last` and is refused below with its own advice.
    if (count > 1 && !part && r->direction == kForward)
      return PeriodText(q) + " was closed as a whole (" + RunDescription(*r) + "): resume it" +
             CommandAdvice(" without --partition", " whole") + ". Nothing was written.";
    if (count <= 1 && part)
      return PeriodText(q) + " is being closed in " + std::to_string(n) + " partitions (" +
             RunDescription(*r) + "): resume each partition that did not finish" +
             CommandAdvice(" with --partition K/" + std::to_string(n) + " --resume") +
             ". Nothing was written.";
    // A reversal takes the whole period: it stands over every share.
    if (part && k != index) continue;
    last = r;
  }
  if (!last)
    return NothingToResume(q, index, count,
                           "no close of it stands (none was recorded since the last finished "
                           "reversal)");
  // Standing has already dropped finished reversals, so a reversal found here did not finish.
  if (last->direction == kReverse)
    return PeriodText(q) + ": the last run of the period is a reversal under process " +
           last->process + " that did not finish (" + RunDescription(*last) +
           "); a resume would close on top of a close that is only partly undone. Nothing was "
           "written. Run the reversal again to its end first, then close the period again.";
  // Tested before the process, so a finished close is reported as such even when the request names
  // another process.
  if (last->outcome == kRunFinished)
    return NothingToResume(
        q, index, count,
        "its last close (" + RunDescription(*last) + ") closed every loan of its selection");
  if (last->process != std::string(Clip(q.process)))
    return PeriodText(q) + ": the close to resume ran under process " + last->process + " (" +
           RunDescription(*last) + "): resume it" +
           CommandAdvice(" with --process " + last->process, " under that process") +
           ". Nothing was written.";
  plan.run_id = last->id;
  // The runs it resumed in turn, each once: a record naming a run that is
  // not the period's is not followed.
  std::map<std::string, const RecordedRun*> by_id;
  for (const RecordedRun& r : runs) by_id[r.id] = &r;
  std::set<std::string> seen;
  // `seen` ends the walk if records name each other in a circle. When C resumed B and B resumed A,
  // `runs` becomes C, B, A; a message that names no run of the period ends it.
  for (const RecordedRun* r = last; r && seen.insert(r->id).second;) {
    plan.runs.push_back(r->id);
    const auto before = by_id.find(ResumedRunOf(*r));
    r = before == by_id.end() ? nullptr : before->second;
  }
  SqlText sql(backend.tables());
  sql << "SELECT KVDONE.N_PRESTAMO FROM KVDONE";
  // The loans of the whole chain are needed, since a resumed run passes over the loans closed
  // before it and keeps only its own.
  RunsIn(sql, plan.runs);
  const std::string what = "cannot read the loans closed so far in table KVDONE: ";
  if (!sql.error().empty()) return what + sql.error() + ". Nothing was written.";
  std::string error;
  auto rows = backend.Query(sql.str(), error);
  if (!error.empty()) return what + error + ". Nothing was written.";
  // Clipped before it goes in, so whoever looks up a loan in `closed` must clip its number the
  // same way.
  for (const auto& r : rows)
    if (!r.empty()) plan.closed.insert(std::string(Clip(r[0])));
  return {};
}

std::string ForgetClosedLoans(TableLayer& tables, const std::vector<std::string>& runs) {
  // A close with no runs to forget succeeds without touching the table.
  if (runs.empty()) return {};
  SqlText sql(tables);
  sql << "DELETE FROM KVDONE";
  RunsIn(sql, runs);
  if (!sql.error().empty()) return sql.error();
  tables.RunStatement(Table::KVDONE, sql.str());
  if (tables.Error().failed()) return tables.ErrorText();
  // The statement's own error is looked at first; an error from the flush is then the caller's
  // result, so an empty string means both went through.
  return tables.Flush();
}

// Finds the runs through KVRUN instead of a list, so it needs their records to be still there. No
// partition is named, so the loans of every share of the period go, as do those of earlier closes
// under the same process.
std::string ForgetReversedLoans(TableLayer& tables, const CloseRequest& q) {
  SqlText sql(tables);
  sql << "DELETE FROM KVDONE WHERE KVDONE.RUN_ID IN (SELECT KVRUN.RUN_ID FROM KVRUN WHERE "
         "KVRUN.DIRECTION = ";
  // Limited to closes, whose run ids are the ones the period's loans are kept under.
  sql.Value(kForward);
  const std::pair<const char*, std::string> columns[] = {{"PROCESO", q.process},
                                                         {"TIPO_NOM", q.payroll_type},
                                                         {"CLASE_NOM", q.payroll_class},
                                                         {"ANO", q.year},
                                                         {"MES", q.month},
                                                         {"PERIODO", q.period}};
  for (const auto& [column, value] : columns) {
    sql << " AND KVRUN." << column << " = ";
    sql.Value(Clip(value));
  }
  sql << ")";
  if (!sql.error().empty()) return sql.error();
  tables.RunStatement(Table::KVDONE, sql.str());
  if (tables.Error().failed()) return tables.ErrorText();
  return tables.Flush();
}

}  // namespace kvalt
