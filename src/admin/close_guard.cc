// The guard against a second forward close of a period: the count of the
// period's journal entries by process, user and day, the period's run
// records, and the refusal that tells the administrator what happened and
// how to go on.
#include "admin/close_guard.h"

#include <algorithm>
#include <map>
#include <set>
#include <cstdio>
#include <cstdlib>

#include "data/text.h"
#include "admin/journal_scope.h"
#include "admin/parallel_close.h"
#include "admin/resume.h"
#include "data/entry_kinds.h"

namespace kvalt {
namespace {

std::string Listed(const std::vector<std::string>& items) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i)
    s += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return s;
}

// The reversal to run, under each process the period's entries were
// written under (the reversal undoes one process's entries): " with: " and
// the command lines, in the command's words; for a host, the processes.
std::string ReverseHint(const std::vector<std::string>& processes) {
  std::string s;
  for (std::size_t i = 0; i < processes.size(); ++i)
    s += std::string(i ? "; and " : "") + "kvalt reverse --process " + processes[i];
  return CommandAdvice(" with: " + s + " (with the same --db and period options)",
                       " (a reversal under process " + Listed(processes) + ")");
}

// The resume to run, in the command's words: " with: " and its command line.
std::string ResumeHint(const std::string& process, const std::string& partition = {}) {
  return CommandAdvice(
      " with: kvalt close " + (partition.empty() ? "" : "--partition " + partition + " ") +
          "--resume --process " + process + " (with the same --db and period options)",
      " (a resume of that close)");
}

bool Is(const std::string& v, std::string_view what) {
  return v == what;
}

// The forward runs that still stand: no finished reversal under their
// process code came after them.
std::vector<const RecordedRun*> StandingCloses(const std::vector<RecordedRun>& runs) {
  std::map<std::string, std::size_t> reversed_before;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (Is(runs[i].direction, kReverse) && Is(runs[i].outcome, kRunFinished))
      reversed_before[runs[i].process] = i + 1;
  std::vector<const RecordedRun*> out;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto undone = reversed_before.find(runs[i].process);
    if (undone != reversed_before.end() && i < undone->second) continue;
    if (Is(runs[i].direction, kForward)) out.push_back(&runs[i]);
  }
  return out;
}

bool Finished(const RecordedRun& r) {
  return Is(r.outcome, kRunFinished) || Is(r.outcome, kRunFailedSteps);
}

std::string Partitions(const std::vector<uint32_t>& indexes, uint32_t count) {
  std::vector<std::string> items;
  for (uint32_t k : indexes) items.push_back(std::to_string(k) + "/" + std::to_string(count));
  return items.empty() ? std::string("none") : Listed(items);
}

// After a close of some partitions of the period, a whole close would post
// their loans a second time.
std::string RefusedAfterPartitions(const CloseRequest& q,
                                   const std::vector<const RecordedRun*>& standing) {
  uint32_t count = 0;
  std::vector<uint32_t> done, other;
  // A partition's run taken up by a later resume ends as the resume ends.
  std::set<std::string> resumed;
  for (const RecordedRun* r : standing)
    if (std::string id = ResumedRunOf(*r); !id.empty()) resumed.insert(id);
  for (const RecordedRun* r : standing) {
    uint32_t k = 0, n = 0;
    if (!PartitionOfRecord(*r, k, n)) continue;
    count = n;
    if (resumed.count(r->id)) continue;
    (Finished(*r) ? done : other).push_back(k);
  }
  if (count == 0) return {};
  std::sort(done.begin(), done.end());
  std::string s =
      PeriodText(q) +
      (done.size() == count && other.empty() ? " has been closed in " : " is being closed in ") +
      std::to_string(count) + " partitions" +
      CommandAdvice(" (--partition K/" + std::to_string(count) + ")") + ": finished " +
      Partitions(done, count);
  if (!other.empty()) s += "; started and not finished " + Partitions(other, count);
  s += ".\nA whole close" + CommandAdvice(", with or without --again,", ", again or not,") +
       " would post the loans of those partitions a second time. Nothing was written. Close "
       "the remaining partitions" +
       CommandAdvice(" with --partition") + ", or reverse the period first.";
  return s;
}

}  // namespace

std::vector<uint32_t> FinishedPartitions(const std::vector<RecordedRun>& runs, uint32_t count) {
  std::vector<uint32_t> done;
  for (const RecordedRun* r : StandingCloses(runs)) {
    uint32_t k = 0, n = 0;
    if (PartitionOfRecord(*r, k, n) && n == count && Finished(*r) &&
        std::find(done.begin(), done.end(), k) == done.end())
      done.push_back(k);
  }
  std::sort(done.begin(), done.end());
  return done;
}

std::string TimeOfDay(int64_t h) {
  if (h < 0) h = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%02lld", static_cast<long long>(h / 360000),
                static_cast<long long>(h / 6000 % 60), static_cast<long long>(h / 100 % 60),
                static_cast<long long>(h % 100));
  return buf;
}

std::string ReadEarlierRuns(Backend& backend, const CloseRequest& q, EarlierRuns& out) {
  out = EarlierRuns{};
  // The period is the payroll's whatever the process code: a close under
  // another code would post the same deductions again.
  JournalScope scope = JournalScope::Of(q);
  scope.process.clear();
  // Kinds are compared as the reversal compares them: clipped, upper case.
  SqlText sql(backend.tables());
  sql << "SELECT PCID.PROCESO, PCID.USUARIO, PCID.FECHA, MIN(PCID.HORA), MAX(PCID.HORA), "
         "COUNT(*) FROM PCID WHERE UPPER(RTRIM(PCID.CIERREDE)) <> "
      << CodeLiteral(EntryKind::EmptyRun);
  AddJournalConditions(sql, scope);
  sql << " GROUP BY PCID.PROCESO, PCID.USUARIO, PCID.FECHA ORDER BY PCID.FECHA, MIN(PCID.HORA)";
  if (!sql.error().empty()) return "cannot look for an earlier close of the period: " + sql.error();
  std::string error;
  auto rows = backend.Query(sql.str(), error);
  if (!error.empty()) return "cannot look for an earlier close of the period: " + error;
  for (const auto& r : rows) {
    if (r.size() < 6) continue;
    EarlierRuns::Batch b;
    b.process = ClippedText(r[0]);
    b.user = ClippedText(r[1]);
    b.day = r[2];
    b.first_time = static_cast<int32_t>(std::atoll(r[3].c_str()));
    b.last_time = static_cast<int32_t>(std::atoll(r[4].c_str()));
    b.entries = std::atoll(r[5].c_str());
    out.entries += b.entries;
    if (std::find(out.processes.begin(), out.processes.end(), b.process) == out.processes.end())
      out.processes.push_back(b.process);
    out.batches.push_back(std::move(b));
  }
  return {};
}

std::string RefusalText(const CloseRequest& q, const EarlierRuns& runs,
                        const RecordedRun* passed_over) {
  std::string s = PeriodText(q) + " has already been closed under process" +
                  (runs.processes.size() == 1 ? " " : "es ") + Listed(runs.processes) +
                  ": its journal holds " + std::to_string(runs.entries) + " entr" +
                  (runs.entries == 1 ? "y" : "ies") + " of an earlier forward run,\n";
  for (const EarlierRuns::Batch& b : runs.batches) {
    s += "  " + std::to_string(b.entries) + " written under " + b.process + " on " +
         (b.day.empty() ? "no date" : b.day) +
         (b.first_time == b.last_time
              ? " at " + TimeOfDay(b.first_time)
              : " between " + TimeOfDay(b.first_time) + " and " + TimeOfDay(b.last_time)) +
         " by " + (b.user.empty() ? "an unnamed user" : b.user) + "\n";
  }
  const bool other = std::find(runs.processes.begin(), runs.processes.end(),
                               std::string(Clip(q.process))) == runs.processes.end();
  if (other)
    s += "The period's loans are the same under process " + q.process +
         ": closing it under that code would post its deductions a second time.\n";
  s += "Closing it again would post the period's deductions to its loans a second time "
       "(the loan-account rows of the period would be increased once more).\n"
       "Nothing was written. To go on, either\n"
       "  undo that close first" +
       ReverseHint(runs.processes) + ", then close again; or\n";
  // A close that passed over loans is finished by a resume; --again would
  // post every loan it did close a second time, so it is not offered.
  if (passed_over)
    s += "  close the loans its last close (run " + passed_over->id + ", under process " +
         passed_over->process + ") passed over, each once" +
         CommandAdvice(": kvalt close --resume --process " + passed_over->process +
                       " (with the same --db and period options)") +
         ".";
  else
    s += "  run the close once more on top of the earlier one, as the payroll host would" +
         CommandAdvice(": add --again", " (a close again)") + ".";
  return s;
}

const RecordedRun* UnfinishedRun(const std::vector<RecordedRun>& runs) {
  // A finished reversal undoes its own process's entries only: a reversal
  // under another code leaves the earlier run's work in place.
  std::map<std::string, std::size_t> reversed_before;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (Is(runs[i].direction, kReverse) && Is(runs[i].outcome, kRunFinished))
      reversed_before[runs[i].process] = i + 1;
  // A run taken up by a later resume ends as the resume ends.
  std::set<std::string> resumed;
  for (const RecordedRun& r : runs)
    if (std::string id = ResumedRunOf(r); !id.empty()) resumed.insert(id);
  const RecordedRun* last = nullptr;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RecordedRun& r = runs[i];
    const auto undone = reversed_before.find(r.process);
    if (undone != reversed_before.end() && i < undone->second) continue;
    if (resumed.count(r.id)) continue;
    const bool ended_early = Is(r.outcome, kRunStarted) || Is(r.outcome, kRunStopped) ||
                             Is(r.outcome, kRunInterrupted);
    // A reversal that passed over failed steps kept entries it could not
    // undo: the period stands half reversed.
    const bool half_reversed = Is(r.direction, kReverse) && Is(r.outcome, kRunFailedSteps);
    if (ended_early || half_reversed) last = &r;
  }
  return last;
}

std::string UnfinishedText(const CloseRequest& q, const RecordedRun& run,
                           const EarlierRuns& journal) {
  const bool reversal = Is(run.direction, kReverse);
  std::string how;
  if (Is(run.outcome, kRunStarted))
    how =
        "it never recorded its end: it was killed, or its machine or database stopped, "
        "before it ended";
  else if (Is(run.outcome, kRunInterrupted))
    how = "it was interrupted";
  else if (Is(run.outcome, kRunStopped))
    how = "it was ended at a failed step";
  else
    how = "steps of it failed and were passed over";
  std::string s = PeriodText(q) + (reversal ? ": the last reversal" : ": the last close") +
                  " of the period, under process " + run.process + ", did not finish (" + how +
                  "; run " + run.id + " started " + run.started + " UTC by " +
                  (run.user.empty() ? "an unnamed user" : run.user) + " on " +
                  (run.host.empty() ? "an unnamed host" : run.host) + ", process " +
                  std::to_string(run.pid) + ").\nThe period's journal holds " +
                  std::to_string(journal.entries) + " entr" + (journal.entries == 1 ? "y" : "ies") +
                  " of it.\n";
  if (reversal)
    s += "Closing the period now" + CommandAdvice(", with or without --again,", ", again or not,") +
         " would post on top of a close that is only partly undone. Nothing was written. Run "
         "the reversal again to its end first" +
         ReverseHint({run.process}) + ", then close again.";
  else
    s += "Closing it again" + CommandAdvice(", with or without --again,", ", again or not,") +
         " would post a second time the deductions of the loans that run had done. Nothing was "
         "written. Either close the loans it did not close" +
         ResumeHint(run.process) + "; or reverse it first" + ReverseHint({run.process}) +
         ", then close again.";
  return s;
}

// The period's journal count and run records, which both guards judge by;
// a failure to read either is told with `what` (period or partition), as a
// refusal.
namespace {
std::string ReadPeriodRuns(Backend& backend, const CloseRequest& q, const char* what,
                           EarlierRuns& earlier, std::vector<RecordedRun>& runs) {
  std::string e = ReadEarlierRuns(backend, q, earlier);
  if (e.empty()) e = ReadRecordedRuns(backend, q, runs);
  if (e.empty()) return {};
  return e + "\nThe close is refused: whether the " + what +
         " was closed before cannot be told. Nothing was written.";
}
}  // namespace

std::string GuardClose(Backend& backend, const CloseRequest& q, bool again) {
  EarlierRuns earlier;
  std::vector<RecordedRun> runs;
  if (std::string e = ReadPeriodRuns(backend, q, "period", earlier, runs); !e.empty()) return e;
  // Partitions of the period that are running write no entry yet: they
  // are told before the journal's count is looked at.
  if (std::string e = RefusedAfterPartitions(q, StandingCloses(runs)); !e.empty()) return e;
  // A run that wrote no entry changed nothing: closing after it is safe.
  if (earlier.entries == 0) return {};
  if (const RecordedRun* r = UnfinishedRun(runs)) return UnfinishedText(q, *r, earlier);
  if (again) return {};
  const std::vector<const RecordedRun*> standing = StandingCloses(runs);
  const bool passed_over = !standing.empty() && Is(standing.back()->outcome, kRunFailedSteps);
  return RefusalText(q, earlier, passed_over ? standing.back() : nullptr);
}

std::string GuardPartition(Backend& backend, const CloseRequest& q, uint32_t index,
                           uint32_t count) {
  EarlierRuns earlier;
  std::vector<RecordedRun> runs;
  if (std::string e = ReadPeriodRuns(backend, q, "partition", earlier, runs); !e.empty())
    return e;
  const std::string label = std::to_string(index) + "/" + std::to_string(count);
  bool partitions_before = false;
  // A partition's run taken up by a later resume ends as the resume ends.
  std::set<std::string> resumed;
  for (const RecordedRun& r : runs)
    if (std::string id = ResumedRunOf(r); !id.empty()) resumed.insert(id);
  for (const RecordedRun* r : StandingCloses(runs)) {
    uint32_t k = 0, n = 0;
    if (!PartitionOfRecord(*r, k, n)) {
      // A whole close that wrote nothing changed nothing, as for a whole
      // close after it; the journal's count below tells.
      continue;
    }
    partitions_before = true;
    if (n != count)
      return PeriodText(q) + " is being closed in " + std::to_string(n) +
             " partitions (run " + r->id + ", partition " + std::to_string(k) + "/" +
             std::to_string(n) + "): partition " + label +
             " would hold other employees' loans, some of them closed already. Nothing was "
             "written. Close the period's remaining partitions as K/" + std::to_string(n) + ".";
    if (k != index || resumed.count(r->id)) continue;
    if (Finished(*r))
      return PeriodText(q) + ": partition " + label + " has already been closed (run " + r->id +
             ", started " + r->started + " UTC). Nothing was written. The partitions of " +
             std::to_string(count) + " finished so far: " +
             Partitions(FinishedPartitions(runs, count), count) + ".";
    return PeriodText(q) + ": the close of partition " + label + " did not finish (run " + r->id +
           ", outcome " + r->outcome + ", started " + r->started + " UTC by " +
           (r->user.empty() ? "an unnamed user" : r->user) + " on " +
           (r->host.empty() ? "an unnamed host" : r->host) + ", process " + std::to_string(r->pid) +
           "). Closing it again would post a second time the loans it had done. Nothing was "
           "written. Either close the loans it did not close" +
           ResumeHint(r->process, label) + "; or reverse the period first" +
           ReverseHint({r->process}) + ", then close it again.";
  }
  // Entries of the period without a partition's run before: a whole close
  // (or another host's) posted the loans of every partition.
  if (earlier.entries > 0 && !partitions_before)
    return RefusalText(q, earlier) +
           CommandAdvice(
               "\n(--again does not go with --partition: a partition closes on top of "
               "nothing.)",
               "\n(A partition closes on top of nothing: it is not closed again.)");
  return {};
}

}  // namespace kvalt
