// The library's entry point and how a host attaches its context to a thread.
// A host fills a HostContext, attaches it on the thread that will call KVALT,
// fills the PCI, PMP and CPR buffers and the globals, then calls KVALT().
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "kvalt/host.h"
#include "kvalt/records.h"

namespace kvalt {

// What one call of KVALT did, for the host's summary. Optional.
struct RunReport {
  std::map<std::string, int64_t> journal_entries;  // written, by kind
  int64_t journal_retries = 0;  // inserts refused and stamped again
  int64_t loans_selected = 0;   // loans the pass's selection returned
  int64_t loans_processed = 0;  // loans brought up to date (kept)
  int64_t loans_changed = 0;    // of those, changed and written back
  int64_t loans_paid_off = 0;   // removed as paid off
  int64_t loans_inactive = 0;   // removed for an inactive employee
  int64_t installments_changed = 0;
  int64_t installments_added = 0;  // open installments added again
  int64_t account_rows_created = 0;   // loan-account rows of the period
  int64_t account_rows_updated = 0;
  int64_t loans_marked = 0;           // loans of other payrolls marked "2"
  // Loan numbers removed for an inactive employee: the journal entry of a
  // removal does not say why the loan went.
  std::set<std::string> removed_inactive;
  // Stamps (CNSPCID) of the first and last journal entry the run wrote,
  // empty when it wrote none: with the period they select the run's entries.
  std::string first_stamp;
  std::string last_stamp;
  // Reversal: entries undone, entries whose row was already as the entry
  // holds it (nothing to undo), and entries passed over, their row missing,
  // by kind; entries of kinds it does not know, left in place.
  std::map<std::string, int64_t> journal_undone;
  std::map<std::string, int64_t> journal_already;
  std::map<std::string, int64_t> journal_passed_over;
  int64_t journal_markers = 0;      // empty-run markers deleted with the rest
  int64_t journal_other_kinds = 0;
  bool journal_kept = false;        // the entries could not be read and were kept
  // Loans whose unit of work failed and was rolled back whole, so that
  // they stand as before the run: loans of the payroll not closed, and
  // loans of other payrolls not marked.
  int64_t loans_not_closed = 0;
  int64_t loans_not_marked = 0;
  // Of those, the loans whose unit was kept and then rolled back by the
  // database with the run's writes it had not committed yet (a full disk
  // at a commit of grouped writes); in a reversal, the entries whose undo
  // the database so rolled back, left for the reversal run again. Every
  // other count then holds only what the database kept.
  int64_t loans_rolled_back = 0;
  int64_t undos_rolled_back = 0;
  // Batches of loans (one transaction each) that the database rolled back
  // on a failure inside, whose loans were then run again one by one, so
  // that the failure landed on its own loan only.
  int64_t batches_run_again = 0;
  // Reversal: removed loans that could not be re-created (neither their
  // whole row nor their history row was kept), which keeps the entries;
  // and installments put back as the journal holds them whose loan is not
  // there at the end.
  int64_t loans_not_recreated = 0;
  int64_t installments_without_loan = 0;
  // A resumed close: loans of the selection that the runs it resumes had
  // closed, passed without a write.
  int64_t loans_closed_before = 0;
  bool interrupted = false;     // the run ended early at the user's request
  bool reverse = false;         // the run took the reverse path
  bool ended_by_user = false;   // a stop was answered by ending the program
  std::string failure;          // set when the run could not proceed at all
};

// The share of the payroll one call of KVALT closes: the loans of the
// employees whose code hashes (EmployeeHash, trailing blanks ignored) to
// `index` modulo `count`, and of those the ones whose hash divided by
// `count` is `worker` modulo `workers`. Every row a loan's unit writes is
// the loan's or its employee's, so calls on disjoint shares never touch one
// row. The default is the whole payroll.
struct Partition {
  uint32_t index = 0;  // 0 .. count-1
  uint32_t count = 1;
  uint32_t worker = 0;  // 0 .. workers-1, threads of one process sharing the partition
  uint32_t workers = 1;
  // Whether this call decides the empty-run marker after its pass: a host
  // that splits one close over several calls decides it once, after all.
  bool empty_run_marker = true;
  // Only the empty-run marker is decided: no loan is selected.
  bool marker_only = false;
  // Called once the call's loans are counted and their selection is open,
  // before the first loan is gone through; never again. Threads of one
  // process sharing a close wait there for each other (one that ends first
  // counts as come), so that every call counts and selects the payroll
  // before any removes a loan and their counts agree. Null: no wait.
  void (*selected)(void* context) = nullptr;
  void* selected_context = nullptr;
  // The run under whose id each loan the pass closes is kept in table
  // KVDONE, inside the loan's unit of work, so that a close that ends
  // early can be resumed; null or empty: nothing is kept.
  const char* done_run = nullptr;
  // A resumed close: the loans the runs it resumes closed. Each is passed
  // (counted as closed before), never closed a second time. Null: none.
  const std::unordered_set<std::string>* closed_before = nullptr;
};

// Everything a call of KVALT works on. The host owns all of it; the library
// keeps only the pointers, for the thread that attached them.
struct HostContext {
  Globals* glo = nullptr;
  Records* records = nullptr;  // the buffers bound to `tables`
  TableLayer* tables = nullptr;
  Console* console = nullptr;
  Settings* settings = nullptr;
  Clock* clock = nullptr;
  RunReport* report = nullptr;  // may be null
  const Partition* partition = nullptr;  // null: the whole payroll
};

}  // namespace kvalt

extern "C" {
// Attaches the context to the calling thread, replacing any attached before.
// The context is copied; the objects it points to must outlive the calls.
void kvalt_attach(const kvalt::HostContext* context);
// Detaches the calling thread's context.
void kvalt_detach(void);
// The close of the period named by the globals, on the attached context.
// Without an attached context (or with one missing a member) it does nothing.
void KVALT(void);
}
