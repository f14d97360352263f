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

// What one call of KVALT did, for the host's summary. Optional. Its counters
// are those of kvalt/counters.inc, each described there: a COUNT is an
// int64_t, a FLAG a bool, KINDS a count per kind of journal entry.
struct RunReport {
#define KVALT_REPORT_COUNT(name) int64_t name = 0;
#define KVALT_REPORT_FLAG(name) bool name = false;
#define KVALT_REPORT_KINDS(name) std::map<std::string, int64_t> name;
#define KVALT_COUNTER(name, form, runs, gloss) KVALT_REPORT_##form(name)
#include "kvalt/counters.inc"
#undef KVALT_COUNTER
#undef KVALT_REPORT_COUNT
#undef KVALT_REPORT_FLAG
#undef KVALT_REPORT_KINDS
  // Loan numbers removed for an inactive employee: the journal entry of a
  // removal does not say why the loan went.
  std::set<std::string> removed_inactive;
  // Stamps (CNSPCID) of the first and last journal entry the run wrote,
  // empty when it wrote none: with the period they select the run's entries.
  std::string first_stamp;
  std::string last_stamp;
  std::string failure;  // set when the run could not proceed at all
};

// One counter of the list, for code that goes through all of them: its
// name, form, the runs that count it, its gloss and its member.
enum class CounterForm { kCount, kFlag, kKinds };
enum class CounterRuns { kClose, kReversal, kBoth };
struct CounterDef {
  const char* name;
  CounterForm form;
  CounterRuns runs;
  const char* gloss;
  int64_t RunReport::*count;                         // a COUNT's member, else null
  bool RunReport::*flag;                             // a FLAG's
  std::map<std::string, int64_t> RunReport::*kinds;  // KINDS'
};
// clang-format off
#define KVALT_COUNTER_RUNS_CLOSE CounterRuns::kClose
#define KVALT_COUNTER_RUNS_REVERSAL CounterRuns::kReversal
#define KVALT_COUNTER_RUNS_BOTH CounterRuns::kBoth
#define KVALT_COUNTER_DEF_COUNT(name, runs, gloss) \
  {#name, CounterForm::kCount, KVALT_COUNTER_RUNS_##runs, gloss, &RunReport::name, nullptr, nullptr}
#define KVALT_COUNTER_DEF_FLAG(name, runs, gloss) \
  {#name, CounterForm::kFlag, KVALT_COUNTER_RUNS_##runs, gloss, nullptr, &RunReport::name, nullptr}
#define KVALT_COUNTER_DEF_KINDS(name, runs, gloss) \
  {#name, CounterForm::kKinds, KVALT_COUNTER_RUNS_##runs, gloss, nullptr, nullptr, &RunReport::name}
// clang-format on
#define KVALT_COUNTER(name, form, runs, gloss) KVALT_COUNTER_DEF_##form(name, runs, gloss),
inline constexpr CounterDef kCounters[] = {
#include "kvalt/counters.inc"
};
#undef KVALT_COUNTER
#undef KVALT_COUNTER_DEF_COUNT
#undef KVALT_COUNTER_DEF_FLAG
#undef KVALT_COUNTER_DEF_KINDS
#undef KVALT_COUNTER_RUNS_CLOSE
#undef KVALT_COUNTER_RUNS_REVERSAL
#undef KVALT_COUNTER_RUNS_BOTH

// A counter's value in `r`: a flag as 0 or 1, kinds as their total.
inline int64_t CounterValue(const CounterDef& c, const RunReport& r) {
  switch (c.form) {
    case CounterForm::kCount:
      return r.*c.count;
    case CounterForm::kFlag:
      return r.*c.flag ? 1 : 0;
    case CounterForm::kKinds:
      break;
  }
  int64_t total = 0;
  for (const auto& [kind, n] : r.*c.kinds) total += n;
  return total;
}

// Whether the runs of one direction count it.
inline bool CountedIn(const CounterDef& c, bool reverse) {
  return c.runs == CounterRuns::kBoth || (c.runs == CounterRuns::kReversal) == reverse;
}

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
