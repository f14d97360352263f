// Units of work of the close: a loan's writes, journal entries first, are
// kept together or dropped together, and the report counts only what was
// kept. The table layer brackets them (TableLayer::BeginUnit, EndUnit).
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "data/text.h"
#include "run/frame.h"

namespace kvalt {
namespace {

std::string NotDone(bool marking, const std::string& loan) {
  return marking ? "The loan " + loan + " of another payroll was not marked as paid by it"
                 : "The loan " + loan + " was not closed";
}

// The report as it stood when the unit began, with the removed loans the
// run has set since, and the loan counted as not done.
void Restore(RunReport& report, const RunReport& saved, const std::string& loan,
             bool inactive_before, bool marking) {
  std::set<std::string> inactive;
  inactive.swap(report.removed_inactive);
  report = saved;
  inactive.swap(report.removed_inactive);
  if (!inactive_before) report.removed_inactive.erase(loan);
  (marking ? report.loans_not_marked : report.loans_not_closed) += 1;
}

}  // namespace

bool Run::BeginUnit(bool marking) {
  if (!running_again_) {
    // A lost batch's units are run again before the unit in hand, which
    // runs on its own too: it may be the one whose failure lost the batch.
    if (RunBatchAgain()) {
      batches_paused_ = true;
    } else if (batches_paused_) {
      batches_paused_ = false;
      db.SetBatches(true);
    }
  }
  unit_loan_ = std::string(Clip(MSP.N_PRESTAMO));
  unit_marking_ = marking;
  unit_selected_ = MSP;
  unit_trace_.clear();
  std::string begun = db.BeginUnit();
  if (begun.empty() && !running_again_ && db.BatchLost()) {
    // The layer found the batch failed as the unit began, and began the
    // next with it: nothing of the unit is written yet.
    db.EndUnit(false);
    if (RunBatchAgain()) batches_paused_ = true;
    unit_loan_ = std::string(Clip(MSP.N_PRESTAMO));
    unit_marking_ = marking;
    unit_selected_ = MSP;
    begun = db.BeginUnit();
  }
  if (std::string e = begun; !e.empty()) {
    if (report) (marking ? report->loans_not_marked : report->loans_not_closed) += 1;
    Stop(NotDone(marking, unit_loan_) + ": its changes could not begin as one unit (" + e +
         "). Nothing of it was written.");
    return false;
  }
  // A group that reached its bound is committed as the unit begins.
  NoteCommitted();
  if (report) {
    // The set of removed loans grows with the run: it is set aside rather
    // than copied for every loan.
    std::set<std::string> inactive;
    inactive.swap(report->removed_inactive);
    unit_report_ = *report;
    inactive.swap(report->removed_inactive);
    unit_inactive_before_ = report->removed_inactive.count(unit_loan_) != 0;
  }
  in_unit_ = true;
  return true;
}

void Run::DropUnit() {
  if (!in_unit_) return;
  in_unit_ = false;
  unit_again_left_ = true;
  std::string e;
  if (unit_drop_failed_.empty())
    e = db.EndUnit(false);
  else
    e.swap(unit_drop_failed_);
  // A unit that could not be dropped stands, and so does its trace.
  EndUnitTrace(!e.empty());
  if (report) Restore(*report, unit_report_, unit_loan_, unit_inactive_before_, unit_marking_);
  // The buffer may hold a history row that was written and rolled back: no
  // later mirror may take it for the stored one.
  Clear(HIP);
  if (e.empty()) {
    unit_note_ = NotDone(unit_marking_, unit_loan_) +
                 ": a step of it failed, and nothing of it was kept; it stands as it was before "
                 "this run.";
  } else {
    unit_note_ = NotDone(unit_marking_, unit_loan_) +
                 ": a step of it failed, and what was written of it could not be undone (" + e +
                 "). Its journal entries say what was changed.";
    if (report && report->failure.empty())
      report->failure = "the changes of loan " + unit_loan_ + " could not be undone: " + e;
  }
}

std::string Run::UnitStops() const {
  return unit_marking_ ? "so the marking of the loan stops here."
                       : "so the close of the loan stops here.";
}

void Run::ShowDropped() {
  if (unit_note_.empty()) return;
  std::string note;
  note.swap(unit_note_);
  console.ShowMessage(note);
}

void Run::UnitAgainIfAsked() {
  if (!in_unit_ || !unit_again_left_ || !db.RunUnitAgain()) return;
  in_unit_ = false;
  if (std::string e = db.EndUnit(false); !e.empty()) {
    // Not dropped: what stands is told as for any unit that could not be,
    // by the DropUnit that follows.
    in_unit_ = true;
    unit_again_left_ = false;
    unit_drop_failed_ = e;
    return;
  }
  RunAgain();
}

void Run::RunAgain() {
  EndUnitTrace(false);
  if (report) {
    // As when the unit began: the loan is run again, not counted as not
    // done; the taken stamp is stamped again, as a write answered at once is.
    Restore(*report, unit_report_, unit_loan_, unit_inactive_before_, unit_marking_);
    (unit_marking_ ? report->loans_not_marked : report->loans_not_closed) -= 1;
    // A unit run again because its batch was lost is counted with the
    // batch, and one the database rolled back for another writer's
    // transaction drew no stamp that was taken.
    if (!db.BatchLost() && db.KeyTaken()) report->journal_inserts_stamped_again += 1;
  }
  Clear(HIP);
  throw UnitAgain{};
}

bool Run::KeepUnit() {
  if (!in_unit_) return true;
  in_unit_ = false;
  const std::string e = db.EndUnit(true);
  EndUnitTrace(e.empty());
  if (e.empty()) {
    unit_again_left_ = true;
    // Kept, and committed once the layer commits its group, perhaps now.
    // A loan of another payroll left unmarked wrote nothing to lose: its
    // mark is its one change, journalled first.
    if (!unit_marking_ || (report && report->journal_entries != unit_report_.journal_entries))
      kept_since_[unit_marking_ ? 1 : 0] += 1;
    if (batching_) batch_kept_.push_back({unit_selected_, unit_marking_});
    NoteCommitted();
    return true;
  }
  // Dropped already by its failed end.
  if (unit_again_left_ && db.RunUnitAgain()) RunAgain();
  unit_again_left_ = true;
  if (report) Restore(*report, unit_report_, unit_loan_, unit_inactive_before_, unit_marking_);
  Clear(HIP);
  Stop(NotDone(unit_marking_, unit_loan_) + ": its changes could not be kept (" + e + ").");
  return false;
}

namespace {

int64_t Sum(const std::map<std::string, int64_t>& by_kind) {
  int64_t n = 0;
  for (const auto& [kind, count] : by_kind) n += count;
  return n;
}

std::optional<int64_t> TallyIn(const std::map<std::string, int64_t>& by_kind,
                               const std::string& kind) {
  const auto it = by_kind.find(kind);
  if (it == by_kind.end()) return std::nullopt;
  return it->second;
}

void PutTally(std::map<std::string, int64_t>& by_kind, const std::string& kind,
              const std::optional<int64_t>& n) {
  if (n)
    by_kind[kind] = *n;
  else
    by_kind.erase(kind);
}

}  // namespace

void Run::NoteCommitted() {
  // After a loss nothing more is written, and what was kept since the
  // last commit is not known to be the report now.
  if (!report || db.LostKept() || db.GroupsCommitted() == kept_groups_) return;
  TakeKept();
}

void Run::TakeKept() {
  kept_groups_ = db.GroupsCommitted();
  batch_kept_.clear();
  if (!report) return;
  // The set of removed loans names the reason of a removal the journal
  // holds: it is not needed of what was kept, and not copied.
  std::set<std::string> inactive;
  inactive.swap(report->removed_inactive);
  kept_report_ = *report;
  inactive.swap(report->removed_inactive);
  kept_since_[0] = kept_since_[1] = 0;
}

Run::EntryTally Run::TallyOf(std::string_view code) const {
  EntryTally t;
  if (!report) return t;
  // Tallied under its code, when the reversal knows the kind.
  t.kind = std::string(code);
  t.undone = TallyIn(report->journal_entries_undone, t.kind);
  t.passed_over = TallyIn(report->journal_entries_passed_over, t.kind);
  t.already = TallyIn(report->journal_entries_already_as_journalled, t.kind);
  return t;
}

void Run::NoteCommittedBefore(const EntryTally& tally) {
  const uint64_t before = kept_groups_;
  NoteCommitted();
  if (kept_groups_ == before || tally.kind.empty()) return;
  PutTally(kept_report_.journal_entries_undone, tally.kind, tally.undone);
  PutTally(kept_report_.journal_entries_passed_over, tally.kind, tally.passed_over);
  PutTally(kept_report_.journal_entries_already_as_journalled, tally.kind, tally.already);
}

void Run::CountOnlyKept() {
  NoteCommitted();
  if (!report || !db.LostKept()) return;
  RunReport& r = *report;
  const RunReport& k = kept_report_;
  const int64_t undos = Sum(r.journal_entries_undone) + Sum(r.journal_entries_passed_over) +
                        Sum(r.journal_entries_already_as_journalled) -
                        Sum(k.journal_entries_undone) - Sum(k.journal_entries_passed_over) -
                        Sum(k.journal_entries_already_as_journalled);
  PutBackKept();
  // The loans whose kept units went stand as before the run.
  r.loans_not_closed += kept_since_[0];
  r.loans_not_marked += kept_since_[1];
  r.loans_rolled_back += kept_since_[0] + kept_since_[1];
  r.undos_rolled_back += std::max<int64_t>(undos, 0);
  TakeKept();
}

void Run::PutBackKept() {
  RunReport& r = *report;
  const RunReport& k = kept_report_;
  // What was written and kept; the loans selected and the journal inserts
  // stamped again are what the run met, and stay.
  r.journal_entries = k.journal_entries;
  r.first_stamp = k.first_stamp;
  r.last_stamp = k.last_stamp;
  r.loans_processed = k.loans_processed;
  r.loans_changed = k.loans_changed;
  r.loans_removed_paid_off = k.loans_removed_paid_off;
  r.loans_removed_inactive = k.loans_removed_inactive;
  r.installments_changed = k.installments_changed;
  r.installments_added = k.installments_added;
  r.account_rows_created = k.account_rows_created;
  r.account_rows_increased = k.account_rows_increased;
  r.loans_marked_other_payment = k.loans_marked_other_payment;
  r.journal_entries_undone = k.journal_entries_undone;
  r.journal_entries_passed_over = k.journal_entries_passed_over;
  r.journal_entries_already_as_journalled = k.journal_entries_already_as_journalled;
  r.journal_markers = k.journal_markers;
  r.journal_entries_of_other_kinds = k.journal_entries_of_other_kinds;
}

void Run::BeginBatches() {
  batching_ = db.SetBatches(true);
  batches_paused_ = false;
  batch_kept_.clear();
}

void Run::EndBatches() {
  if (!batching_) {
    // Off in the layer too, whether or not it batched.
    db.SetBatches(false);
    return;
  }
  const std::string e = db.Flush();
  NoteCommitted();
  // Lost at the commit, or earlier by the trace lines of the pass's last
  // loan, which leave nothing to commit: run again either way.
  const bool again = RunBatchAgain();
  if (!e.empty() && !again) {
    // Lost, and not to be run again (the connection is gone): told as at
    // the run's end, and counted by CountOnlyKept.
    if (report && report->failure.empty()) report->failure = e;
    console.ShowMessage(e);
  }
  db.SetBatches(false);
  batching_ = false;
  batches_paused_ = false;
  batch_kept_.clear();
}

bool Run::RunBatchAgain() {
  if (running_again_ || !db.TakeBatchAgain()) return false;
  std::vector<KeptUnit> units;
  units.swap(batch_kept_);
  if (report) {
    // The lost units' counts go; each is counted again as it is run again.
    PutBackKept();
    kept_since_[0] = kept_since_[1] = 0;
    report->batches_run_again += 1;
    // Lost on a journal stamp another writer took: stamped again as the
    // loans are run again.
    if (db.KeyTaken()) report->journal_inserts_stamped_again += 1;
  }
  // Running them again is a side trip: the unit state, the buffers and
  // the locals of the step in hand are as they were after it.
  const Records records = R;
  const Locals locals = LOC;
  const bool in_unit = in_unit_;
  const bool marking = unit_marking_;
  const std::string loan = unit_loan_;
  const RunReport unit_report = unit_report_;
  const bool inactive_before = unit_inactive_before_;
  const bool again_left = unit_again_left_;
  std::string note;
  note.swap(unit_note_);
  std::vector<std::string> trace;
  trace.swap(unit_trace_);
  const MSPRecord selected = unit_selected_;
  in_unit_ = false;
  running_again_ = true;
  db.SetBatches(false);
  // Nor may the first loan run again take the history row in the buffer,
  // which the lost batch may have written for it, for the stored one.
  Clear(HIP);
  std::size_t done = 0;
  try {
    for (const KeptUnit& u : units) {
      MSP = u.selected;
      unit_again_left_ = true;
      if (u.marking)
        InUnit(true, [this] { MarkSelectedLoan(); });
      else
        InUnit(false, [this] { CloseSelectedLoan(); });
      ++done;
    }
  } catch (const RunEnded&) {
    // The user ended the run inside: the units not run again stand as
    // before the run.
    running_again_ = false;
    if (report) {
      for (std::size_t i = done + 1; i < units.size(); ++i) {
        (units[i].marking ? report->loans_not_marked : report->loans_not_closed) += 1;
        report->loans_rolled_back += 1;
      }
    }
    throw;
  }
  running_again_ = false;
  R = records;
  // The history row in the buffer may be one the lost batch wrote: no
  // later mirror may take it for the stored one.
  Clear(HIP);
  LOC = locals;
  in_unit_ = in_unit;
  unit_marking_ = marking;
  unit_loan_ = loan;
  unit_report_ = unit_report;
  unit_inactive_before_ = inactive_before;
  unit_again_left_ = again_left;
  unit_note_.swap(note);
  unit_trace_.swap(trace);
  unit_selected_ = selected;
  return true;
}

bool Run::InPartition() const {
  if (part_.count <= 1 && part_.workers <= 1) return true;
  const uint64_t h = EmployeeHash(MSP.EMPLEADO);
  return h % part_.count == part_.index && h / part_.count % part_.workers == part_.worker;
}

bool Run::NextSelected(bool marking) {
  for (;;) {
    const bool read = db.NextRow(Table::MSP) == 0;
    if (!read && db.ErrorCode() != kBadValue) return false;
    // Another partition's loan (or its row that cannot be read, which that
    // partition tells) still moves the count: every call of a split close
    // counts against the whole selection, so their sum ends at the sum of
    // their totals. The employee code is read as every call reads it.
    if (!InPartition()) {
      StepProgress();
      continue;
    }
    if (read) return true;
    // The row was found and passed: the loan is not done, and the loans
    // after it are.
    if (report) {
      if (!marking) report->loans_selected += 1;
      (marking ? report->loans_not_marked : report->loans_not_closed) += 1;
    }
    // It counts against the pass's total as every selected loan does, so
    // that a finished pass still ends at its total.
    StepProgress();
    Stop(NotDone(marking, std::string(Clip(MSP.N_PRESTAMO))) + ": " + db.ErrorText() +
         ". Nothing of it was written.");
    if (Interrupted()) return false;
  }
}

bool Run::ReadLoanAgain(std::string_view outcome) {
  const std::string loan(Clip(MSP.N_PRESTAMO));
  if (db.LockByKey(Table::MSP, Key::MSPLLAVE) == 0) return true;
  if (db.ErrorCode() != kNoRow) {
    // Shown as a stop, which drops the unit.
    Found(Table::MSP, "loan " + loan, outcome);
    return false;
  }
  console.ShowMessage("The loan " + loan +
                      " is no longer in table MSP since the loans were selected; it was passed "
                      "over.");
  return false;
}

}  // namespace kvalt
