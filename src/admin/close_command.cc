// The host's run of a close or reversal: open the database, refuse what must
// not run, hold a dry run inside one transaction, call KVALT, gather the
// report from what the run did, roll a dry run back, print and write.
#include "admin/close_command.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "admin/close_guard.h"
#include "admin/close_report.h"
#include "admin/command_line.h"
#include "admin/exit_status.h"
#include "admin/history_left.h"
#include "admin/parallel_close.h"
#include "admin/period_order.h"
#include "admin/report_file.h"
#include "admin/resume.h"
#include "admin/reversal_order.h"
#include "admin/rollback_on_exit.h"
#include "admin/run_record.h"
#include "admin/run_settings.h"
#include "data/text.h"
#include "host/console.h"
#include "host/db/fault_tables.h"
#include "host/db/run_lock.h"
#include "host/db/transaction_tables.h"
#include "host/open.h"
#include "kvalt/kvalt.h"

namespace kvalt {
namespace {

// What a run that went on past failures left undone.
std::string PassedOverText(int stops, const RunReport& r) {
  std::vector<std::string> parts;
  if (stops > 0)
    parts.push_back(Plural(stops, "step failed and was", "steps failed and were") + " passed over");
  if (r.loans_not_closed > 0)
    parts.push_back(Plural(r.loans_not_closed, "loan was", "loans were") +
                    " not closed (left as before the run)");
  if (r.loans_not_marked > 0)
    parts.push_back(
        Plural(r.loans_not_marked, "loan of another payroll was", "loans of other payrolls were") +
        " not marked");
  if (r.loans_not_recreated > 0)
    parts.push_back(Plural(r.loans_not_recreated, "removed loan was", "removed loans were") +
                    " not re-created (the period's journal entries are kept)");
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i)
    s += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return s;
}

// What the steps of one close or reversal share. The members go in the
// reverse of their order: the run's own objects first, then a dry run's
// transaction is rolled back, then report files not put in place are
// removed, and the database is closed last.
struct CloseRun {
  CloseRun(CloseCommand asked, bool reverse_run, const CloseStreams& given, OpenedDatabase opened)
      : command(std::move(asked)),
        reverse(reverse_run),
        streams(given),
        out(given.out),
        err(given.err),
        records(opened.records ? *opened.records : own_records),
        backend(opened.backend),
        held_open(opened.backend != nullptr) {
    command.request.reverse = reverse;
    ClearAll(records);
    ClearGlobals(glo);
  }
  CloseRun(const CloseRun&) = delete;
  CloseRun& operator=(const CloseRun&) = delete;

  // The layer the run reads and writes through: a dry run's is held inside
  // its transaction.
  TableLayer& layer() { return held ? static_cast<TableLayer&>(*held) : backend->tables(); }
  // A message in the words the run's lines speak (CloseStreams).
  std::string Said(std::string_view m) const {
    return streams.command_words ? CommandWords(m) : HostWords(m);
  }
  // Tells a refusal or failure on the run's message stream.
  void Tell(const std::string& why) const { std::fprintf(err, "kvalt: %s\n", Said(why).c_str()); }
  bool reporting() const { return !report_files.empty(); }

  CloseCommand command;
  const bool reverse;
  const CloseStreams streams;
  // Standard output carries a report given as "-" alone; what the run tells
  // its user goes to standard error instead.
  std::FILE* out;
  std::FILE* const err;
  Records own_records{};
  Records& records;
  std::unique_ptr<Backend> own_backend;
  Backend* backend;
  const bool held_open;  // the caller's database, opened before the run
  // The period's run locks, and a partition's: held for the run alone, let
  // go of before the database closes (a handle's stays open for its next
  // runs).
  std::vector<std::unique_ptr<RunLock>> locks;
  std::string Lock(const std::string& key) {
    std::unique_ptr<RunLock> lock;
    if (std::string e = backend->LockRun(key, lock); !e.empty()) return e;
    locks.push_back(std::move(lock));
    return {};
  }
  std::vector<std::unique_ptr<ReportFile>> report_files;
  RollbackOnExit rollback;
  Globals glo{};
  std::unique_ptr<TransactionTables> held;
  ReversalLines reversal_lines;
  // The signals this run catches, when it was asked to, from its call of
  // KVALT to its end; the console reads them through it.
  std::optional<InterruptWatch> interrupts;
  HistoryLeft history_left;
  std::optional<TerminalConsole> console;
  RunReport report;
  std::unique_ptr<FaultTables> faults;
  std::optional<RunRecord> record;
  // A resumed close: the run it resumes and the loans closed before.
  ResumePlan resume;
  // A close split by employee: its workers, the period's lock a partition
  // holds for a moment, and whether the database is a server's (SQLite
  // lets one writer at a time: one worker, one partition at a time).
  std::unique_ptr<WorkerPool> pool;
  PeriodGate gate;
  bool server = false;
  bool partitioned() const { return command.partition_count > 1; }

  // How the run went, once it has.
  double seconds = 0;
  std::string broken;  // the database went away midway
  std::string ended;   // the dry run's transaction ended midway
  bool interrupted = false;
  std::string_view outcome = kRunFinished;
  int status = kExitDone;
  std::string message;
  std::string trouble;  // the first failure after the run that changed its status
  std::vector<LoanLine> lines;
  std::string lines_error;
};

// A year, month or period that can name no period is refused as the
// command's options refuse it; a value the run's fields would cut names
// another close: refused first. A mistyped server address is told before
// anything else is looked at.
std::string CheckRequest(CloseRun& run) {
  const CloseRequest& q = run.command.request;
  for (const std::string& e : {NotAYear(q.year), NotAMonth(q.month), NotAPeriod(q.period)})
    if (!e.empty()) return e;
  if (std::string e = RefusedRequest(run.command.request); !e.empty()) return e;
  if (run.held_open) return {};
  if (const TargetClass t = ClassifyTarget(run.command.db); t.kind == TargetKind::kRefused)
    return t.refusal;
  return {};
}

// What does not go with a close split over workers or partitions.
std::string CheckSplit(CloseRun& run) {
  const CloseCommand& c = run.command;
  run.server = ClassifyTarget(c.db).kind == TargetKind::kPostgres;
  // The reversal deletes the whole period's journal: it undoes every
  // partition's entries, and holds off every partition while it does.
  if (run.reverse && run.partitioned())
    return "a reversal undoes the close of the whole period, every partition of it at once, "
           "and takes no partition (asked for " +
           PartitionLabel(c.partition_index, c.partition_count) + ")" +
           CommandAdvice(": give no --partition") + ". Nothing was written.";
  if (c.jobs > 1 && c.dry_run && run.server)
    return CommandAdvice("--jobs does not go with --dry-run",
                         "a dry run does not go with more than one job") +
           ": a dry run is one transaction on one connection, which the workers cannot share. "
           "Nothing was written.";
  if (run.partitioned() && c.again)
    return CommandAdvice("--again does not go with --partition",
                         "a partition is not closed again on top of an earlier close") +
           ": a partition is closed once, on top of nothing; close the whole period" +
           CommandAdvice(" with --again", " again") + " instead. Nothing was written.";
  if (c.resume && run.reverse)
    return CommandAdvice("a reversal takes no --resume", "a reversal is not resumed") +
           ": a reversal that did not finish is run again, and undoes what is left. Nothing was "
           "written.";
  if (c.resume && c.again)
    return CommandAdvice("--resume does not go with --again",
                         "a resume does not go with a close again") +
           ": a resume closes the loans that the period's last close did not, " +
           CommandAdvice("--again", "a close again") +
           " closes every loan once more. Nothing was written.";
  return {};
}

// Before the database is opened, which may already write to it.
std::string CheckReportPaths(CloseRun& run) {
  bool report_to_stdout = false;
  for (const std::string& path : run.command.report_paths) {
    if (path == "-") {
      if (report_to_stdout)
        return CommandAdvice("--report - is given twice", "the report \"-\" is named twice") +
               ": standard output takes one report";
      report_to_stdout = true;
      continue;
    }
    if (std::string e = UnwritableReport(path); !e.empty()) return e;
  }
  run.out = report_to_stdout ? run.err : run.streams.out;
  return {};
}

std::string OpenDatabase(CloseRun& run) {
  if (!run.held_open) {
    std::string error;
    run.own_backend = OpenChecked(run.command.db, run.records, error);
    if (!run.own_backend) return error;
    run.backend = run.own_backend.get();
  }
  // Before the journal is looked at: a second run of the period started
  // meanwhile would find no entries yet and post everything again.
  // A partition on a server locks its own share of the period, so that the
  // other partitions may run beside it from other processes.
  const std::string key = run.partitioned() && run.server
                              ? PartitionLockKey(run.command.request, run.command.partition_index,
                                                 run.command.partition_count)
                              : RunKey(run.command.request);
  if (std::string e = run.Lock(key); !e.empty()) return e;
  // KVALT flushes before every stop and at its end, so the run's writes
  // may be committed in short groups.
  run.backend->SetGroupCommit(true);
  return {};
}

// A partition on a server holds the whole period's lock, for a moment, while
// it looks at the period's runs and records its start; a whole run takes
// the lock of every partition the period's records name, so that none of
// them is running beside it.
std::string LockSplitPeriod(CloseRun& run) {
  if (!run.server) return {};
  if (run.partitioned()) return run.gate.Take(run.command.db, run.command.request, 10);
  std::vector<RecordedRun> runs;
  if (std::string e = ReadRecordedRuns(*run.backend, run.command.request, runs); !e.empty())
    return e;
  std::set<std::pair<uint32_t, uint32_t>> partitions;
  for (const RecordedRun& r : runs) {
    uint32_t k = 0, n = 0;
    if (PartitionOfRecord(r, k, n)) partitions.emplace(k, n);
  }
  for (const auto& [k, n] : partitions)
    if (std::string e = run.Lock(PartitionLockKey(run.command.request, k, n)); !e.empty())
      return "partition " + std::to_string(k) + "/" + std::to_string(n) + ": " + e;
  return {};
}

// The report's file is opened before anything runs: a run whose report
// cannot be written is refused rather than done unreported.
std::string OpenReportFiles(CloseRun& run) {
  for (const std::string& path : run.command.report_paths) {
    if (path != "-" && IsDatabaseFile(path, run.backend->Files()))
      return "cannot write the report to " + path +
             ": it is a file of the database. Nothing was written.";
    run.report_files.push_back(std::make_unique<ReportFile>(run.streams.out));
    if (std::string e = run.report_files.back()->Open(path); !e.empty())
      return "cannot write the report to " + path + ": " + e;
  }
  return {};
}

// A dry run begins before the guard and the host's rows are read, so that
// all it sees is one state of the tables (on SQLite no one else can write
// until it ends).
std::string BeginDryRun(CloseRun& run) {
  if (!run.command.dry_run) return {};
  if (std::string e = run.backend->Begin(Backend::TransactionKind::kWrite); !e.empty())
    return e + " (a dry run needs one transaction around the whole run)";
  run.rollback.Arm(run.backend);
  run.held = std::make_unique<TransactionTables>(*run.backend);
  return {};
}

// A code with no close-process row would run as a process of its own over
// the same loans. A reversal with no close to undo, and a close of a period
// earlier than one closed already, are most often a mistyped period. The
// guard refuses a close over an earlier one; periods are
// reversed newest first, an older one is refused until then; and more of a
// period (a partition, --again) after later runs of the payroll is refused,
// which would leave neither reversible.
std::string CheckPeriod(CloseRun& run) {
  if (std::string e = UnknownProcess(run.backend->tables(), run.records, run.command.request);
      !e.empty())
    return e;
  if (run.reverse) {
    if (std::string e = RefusedNothingToReverse(*run.backend, run.command.request); !e.empty())
      return e;
    return RefusedReversal(*run.backend, run.command.request);
  }
  const std::string guard =
      run.command.resume
          ? GuardResume(*run.backend, run.command.request, run.command.partition_index,
                        run.command.partition_count, run.resume)
      : run.partitioned() ? GuardPartition(*run.backend, run.command.request,
                                           run.command.partition_index, run.command.partition_count)
                          : GuardClose(*run.backend, run.command.request, run.command.again);
  if (!guard.empty()) return guard;
  if (std::string e = RefusedLateClose(*run.backend, run.command.request); !e.empty()) return e;
  return RefusedEarlierPeriod(*run.backend, run.command.request, run.command.out_of_order);
}

std::string PrepareRows(CloseRun& run) {
  return PrepareHostRows(run.backend->tables(), run.records, run.glo, run.command.request);
}

// A reversal's report is read from the entries and rows as they stand
// before it undoes them.
std::string ReadReversalBefore(CloseRun& run) {
  if (!run.reverse || !run.reporting()) return {};
  return run.reversal_lines.Before(run.layer(), run.records, run.command.request);
}

// The loans a reversal puts back, read before it deletes their entries, so
// that their history rows it leaves as the close mirrored them can be told
// from other differences afterwards.
std::string ReadReversedLoans(CloseRun& run) {
  if (!run.reverse) return {};
  return run.history_left.Before(*run.backend, run.command.request);
}

// The reliability tests' fault hook, only when KVALT_FAULT asks for it.
std::string HookFaults(CloseRun& run) {
  std::string error;
  run.faults = FaultsFromEnvironment(run.layer(), error);
  if (!error.empty()) return error;
  // A run killed at its k-th write is checked against every write before
  // it having been committed; in groups, a kill would lose the open group
  // (at most a second of work: all of a small test payroll's close).
  if (run.faults) run.backend->SetGroupCommit(false);
  return {};
}

// The workers of --jobs open their connections and read the host's rows
// before anything is written. SQLite lets one writer at a time: there the
// close runs as one worker.
std::string OpenWorkers(CloseRun& run) {
  if (run.command.jobs <= 1 || run.reverse) return {};
  if (!run.server) {
    const std::string jobs = std::to_string(run.command.jobs);
    run.Tell(CommandAdvice("--jobs " + jobs, jobs + " jobs") +
             " runs as one worker on a SQLite database, which lets one writer at a time");
    return {};
  }
  Partition share;
  share.index = run.command.partition_index;
  share.count = run.command.partition_count;
  run.pool = std::make_unique<WorkerPool>();
  return run.pool->Open(run.command.db, run.command.request, run.command.trace, share,
                        run.command.jobs);
}

// Written past the fault hook: the hook's count and kill points are the
// close's own writes. A dry run's record goes with its transaction.
std::string StartRecord(CloseRun& run) {
  run.record.emplace(run.layer(), run.records);
  std::string label;
  if (run.partitioned())
    label = PartitionLabel(run.command.partition_index, run.command.partition_count);
  if (run.command.resume) label += (label.empty() ? "" : ", ") + ResumeLabel(run.resume.run_id);
  if (!label.empty()) run.record->SetLabel(label);
  return run.record->Start(run.command.request);
}

// Once its start is recorded, the other partitions may start beside it.
std::string ReleaseGate(CloseRun& run) {
  run.gate.Release();
  return {};
}

// The empty-run marker of a close split over several calls is decided once
// for the period, after they all finished: by the workers' run after they
// did, and by the partition that finishes last (under the period's lock,
// held until its end is recorded, so that two finishing together do not
// both take themselves for the last). A close ended early decides nothing.
void DecideEmptyRun(CloseRun& run, HostContext ctx) {
  const RunReport& r = run.report;
  if (!r.failure.empty() || r.ended_by_user || r.interrupted) return;
  if (run.partitioned()) {
    if (run.server) {
      if (std::string e = run.gate.Take(run.command.db, run.command.request, 60); !e.empty()) {
        run.console->ShowMessage("the marker of an empty run was not decided: " + e);
        return;
      }
    }
    std::vector<RecordedRun> runs;
    if (std::string e = ReadRecordedRuns(*run.backend, run.command.request, runs); !e.empty()) {
      run.console->ShowMessage("the marker of an empty run was not decided: " + e);
      return;
    }
    std::vector<uint32_t> done = FinishedPartitions(runs, run.command.partition_count);
    done.push_back(run.command.partition_index);
    std::sort(done.begin(), done.end());
    done.erase(std::unique(done.begin(), done.end()), done.end());
    if (done.size() < run.command.partition_count) return;
  } else if (!run.pool) {
    return;
  }
  Partition marker;
  marker.index = run.command.partition_index;
  marker.count = run.command.partition_count;
  marker.marker_only = true;
  ctx.partition = &marker;
  kvalt_attach(&ctx);
  KVALT();
  kvalt_detach();
}

// The run itself, on the console, settings and context of this command.
void CallKvalt(CloseRun& run) {
  OnError policy = run.command.on_error == "stop"       ? OnError::kStop
                   : run.command.on_error == "continue" ? OnError::kContinue
                                                        : OnError::kAsk;
  run.console.emplace(policy, run.command.quiet, run.err, run.streams.in);
  if (run.streams.progress_from_start) {
    ProgressLine::Options display = ProgressLine::For(run.err);
    display.plain_after = 0;
    run.console->SetDisplay(std::move(display));
  }
  if (run.command.dry_run)
    run.console->SetEndingNote("everything it did is rolled back, as in any dry run");
  run.console->SetKeptWritesLost([&run] { return run.backend->tables().LostKept(); });
  RunSettings settings(run.backend->settings(), run.command.trace);
  SystemClock clock;

  HostContext ctx;
  ctx.glo = &run.glo;
  ctx.records = &run.records;
  ctx.tables = run.faults ? static_cast<TableLayer*>(run.faults.get()) : &run.layer();
  ctx.console = &*run.console;
  ctx.settings = &settings;
  ctx.clock = &clock;
  ctx.report = &run.report;
  Partition share;
  share.index = run.command.partition_index;
  share.count = run.command.partition_count;
  share.empty_run_marker = !run.partitioned();
  // Each loan closed is kept under the run's id, in its unit, so that a
  // run that ends early can be resumed; a resume passes the loans closed
  // before it.
  if (!run.reverse) share.done_run = run.record->id().c_str();
  if (run.command.resume) share.closed_before = &run.resume.closed;

  // From here on an interrupt ends the run after the unit in hand.
  if (run.streams.catch_interrupts) {
    run.interrupts.emplace();
    run.console->SetInterruptWatch(&*run.interrupts);
  }
  // The trace lines of the run carry its id, so that trace --run finds
  // them beside the lines of runs of other periods written at the same
  // time; the layers are told no run again once KVALT has returned.
  struct TraceRunStamp {
    CloseRun& run;
    explicit TraceRunStamp(CloseRun& r) : run(r) { Set(run.record->id()); }
    ~TraceRunStamp() { Set({}); }
    void Set(std::string_view id) {
      run.backend->SetTraceRun(id);
      if (run.pool) run.pool->SetTraceRun(id);
    }
  } stamp(run);
  auto start = std::chrono::steady_clock::now();
  if (run.pool) {
    run.pool->Run(*run.console, run.report, share.done_run, share.closed_before);
  } else {
    ctx.partition = &share;
    kvalt_attach(&ctx);
    KVALT();
    kvalt_detach();
  }
  if (!run.reverse) DecideEmptyRun(run, ctx);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.console->Finish();
}

// What the run could not help: the trace switch unread, a failure that
// ended it, the database or the dry run's transaction gone midway.
void TellWhatCutItShort(CloseRun& run) {
  std::string unread = run.backend->settings().LastError();
  if (unread.empty() && run.pool) unread = run.pool->SettingsError();
  if (const std::string& e = unread; !e.empty())
    std::fprintf(run.err, "kvalt: warning: %s (the trace switch was read as off)\n", e.c_str());
  if (!run.report.failure.empty()) std::fprintf(run.err, "kvalt: %s\n", run.report.failure.c_str());
  // A run whose database went away midway did not finish, whatever it
  // reported before.
  run.broken = run.backend->Broken();
  if (!run.broken.empty()) std::fprintf(run.err, "kvalt: %s\n", run.broken.c_str());
  run.ended = run.held ? run.held->ended() : std::string();
  if (!run.ended.empty()) std::fprintf(run.err, "kvalt: %s\n", run.ended.c_str());
}

// How the run ended. A signal at a question ends the run as "end" does,
// and counts as the interrupt it is.
void JudgeOutcome(CloseRun& run) {
  const RunReport& report = run.report;
  const TerminalConsole& console = *run.console;
  const bool cut_off = !report.failure.empty() || !run.broken.empty() || !run.ended.empty();
  run.interrupted =
      !cut_off && (report.interrupted || (report.ended_by_user && console.InterruptSignal() != 0));
  const bool passed_over = console.stops() > 0 || report.loans_not_closed > 0 ||
                           report.loans_not_marked > 0 || report.loans_not_recreated > 0;
  if (run.interrupted) {
    run.outcome = kRunInterrupted;
    run.status = kExitInterrupted;
    run.message = "interrupted by " + SignalName(console.InterruptSignal());
  } else if (cut_off || report.ended_by_user) {
    run.outcome = kRunStopped;
    run.status = kExitStopped;
    run.message = !report.failure.empty() ? report.failure
                  : !run.broken.empty()   ? run.broken
                  : !run.ended.empty()    ? run.ended
                                          : "ended at a failed step: " + console.first_stop();
  } else if (passed_over) {
    run.outcome = kRunFailedSteps;
    run.status = kExitFailedSteps;
    run.message = PassedOverText(console.stops(), report);
    if (!console.first_stop().empty()) run.message += "; the first: " + console.first_stop();
  }
}

// What the reversal left in the history rows of the loans it put back,
// committed with the run's end: without it the check would take each such
// loan for a finding.
void RecordHistoryLeft(CloseRun& run) {
  if (!run.reverse || !run.broken.empty() || !run.ended.empty()) return;
  const std::string e =
      run.history_left.After(*run.backend, run.layer(), run.records, run.record->id());
  if (e.empty()) return;
  std::fprintf(run.err,
               "kvalt: the history rows the reversal left were not recorded: %s; kvalt check "
               "will take the loans' differences from their history rows for findings\n",
               e.c_str());
  if (run.status == kExitDone || run.status == kExitFailedSteps) run.status = kExitStopped;
  if (run.trouble.empty())
    run.trouble = "the history rows the reversal left were not recorded: " + e;
}

// The end of the run is recorded with a commit that waits for the disk,
// and carries every commit of the run before it there: a run is never
// told finished that a crash could still take back.
void RecordEnd(CloseRun& run) {
  std::string unrecorded;
  if (!run.command.dry_run) unrecorded = run.backend->SynchronousCommits();
  if (unrecorded.empty())
    unrecorded = run.record->Finish(run.outcome, run.report, run.console->stops(), run.message);
  if (!unrecorded.empty() && run.command.dry_run) {
    std::fprintf(run.err, "kvalt: %s (the dry run's record is rolled back with the rest)\n",
                 unrecorded.c_str());
  } else if (!unrecorded.empty()) {
    // The record still says "started": the guard takes the run for one that
    // did not finish, which is what can be vouched for.
    std::fprintf(run.err,
                 "kvalt: %s; run %s keeps the outcome \"started\" in table KVRUN, and "
                 "what the run wrote may not all be on disk yet\n",
                 unrecorded.c_str(), run.record->id().c_str());
    if (run.status == kExitDone || run.status == kExitFailedSteps) run.status = kExitStopped;
    if (run.trouble.empty()) run.trouble = unrecorded;
  }
}

// Once a close has closed every loan, or its period has been reversed,
// nothing can be resumed from the loans kept in KVDONE: they go. Only once
// the run's end is recorded, so that a close whose record still says it
// did not finish keeps them. Rows left behind are never read again.
void ForgetDone(CloseRun& run) {
  if (run.command.dry_run || run.outcome != kRunFinished || run.status != kExitDone) return;
  std::string e;
  if (run.reverse) {
    e = ForgetReversedLoans(run.layer(), run.command.request);
  } else {
    std::vector<std::string> runs = run.resume.runs;
    runs.push_back(run.record->id());
    e = ForgetClosedLoans(run.layer(), runs);
  }
  if (!e.empty())
    std::fprintf(run.err,
                 "kvalt: warning: the loans kept in table KVDONE for resuming the period's close "
                 "were not deleted: %s (they are not read again)\n",
                 e.c_str());
}

// The lines are read inside the dry run's transaction, before it is
// rolled back, from what the run left there.
void GatherLines(CloseRun& run) {
  if (!run.reporting()) return;
  if (!run.broken.empty() || !run.ended.empty())
    run.lines_error = "the database can no longer be read in this run";
  else if (run.reverse)
    run.lines_error = run.reversal_lines.After(run.layer(), run.records, run.lines);
  else
    run.lines_error =
        CollectCloseLines(run.layer(), run.records, run.command.request, run.report, run.lines);
  // Partitions closed at once from other processes stamp between this
  // run's first and last stamps: their loans are theirs to report.
  if (run.partitioned())
    std::erase_if(run.lines, [&](const LoanLine& l) {
      return EmployeeHash(l.employee) % run.command.partition_count !=
             run.command.partition_index;
    });
}

void EndDryRun(CloseRun& run) {
  if (!run.command.dry_run) return;
  if (std::string e = run.rollback.Now(); !e.empty()) {
    // Never committed, the changes go with the connection in any case.
    std::fprintf(run.err,
                 "kvalt: %s; the dry run's changes were not committed and are "
                 "discarded as the connection closes\n",
                 e.c_str());
    run.status = kExitStopped;
    if (run.trouble.empty()) run.trouble = e;
  }
}

RunHeading HeadingOf(const CloseRun& run) {
  RunHeading heading;
  heading.reverse = run.reverse;
  heading.dry_run = run.command.dry_run;
  heading.request = run.command.request;
  heading.seconds = run.seconds;
  heading.finished = run.outcome == kRunFinished || run.outcome == kRunFailedSteps;
  heading.command_words = run.streams.command_words;
  return heading;
}

// The totals, what was passed over, and after an interrupt what became of
// the run and the command that reverses it.
void PrintSummaryTo(CloseRun& run, std::FILE* const out) {
  PrintTotals(out, HeadingOf(run), run.report);
  // Which share of the payroll, and by how many workers.
  if (run.partitioned() || run.pool) {
    std::string share = run.partitioned() ? "the employees of " +
                                                PartitionLabel(run.command.partition_index,
                                                               run.command.partition_count)
                                          : std::string("the whole payroll");
    if (run.pool) share += ", closed by " + std::to_string(run.command.jobs) + " workers at once";
    std::fprintf(out, "%s\n", share.c_str());
  }
  if (run.outcome == kRunFailedSteps)
    std::fprintf(out, "the run finished, but %s; see the messages above\n",
                 PassedOverText(run.console->stops(), run.report).c_str());
  // A close that left loans undone is finished by its resume.
  const bool resumable =
      !run.reverse && !run.command.dry_run &&
      (run.interrupted || (run.outcome == kRunFailedSteps &&
                           (run.report.loans_not_closed > 0 || run.report.loans_not_marked > 0)));
  std::string resume;
  if (resumable) {
    resume = ReverseCommand(*run.backend, run.command.request, "close") + " --resume";
    if (run.partitioned())
      resume += " --partition " + std::to_string(run.command.partition_index) + "/" +
                std::to_string(run.command.partition_count);
    if (run.pool) resume += " --jobs " + std::to_string(run.command.jobs);
  }
  // The command lines to run are the command's advice; a host's user is
  // told what would go on instead.
  if (run.outcome == kRunFailedSteps && resumable)
    std::fputs(run.Said(CommandAdvice(
                            "To close the loans it did not close, each once:\n  " + resume + "\n",
                            "A resume of the close closes the loans it did not close, "
                            "each once.\n"))
                   .c_str(),
               out);
  if (!run.interrupted) return;
  std::string left_out = SecretsLeftOutNote(run.backend->TargetSecretsLeftOut());
  if (!left_out.empty()) left_out += "\n";
  if (run.command.dry_run) {
    std::fprintf(out,
                 "the run was %s after the unit of work in hand; as a dry run, nothing of it "
                 "was kept\n",
                 run.message.c_str());
    return;
  }
  const std::string command =
      std::string(run.reverse ? "To undo the rest of the close, run the reversal again:"
                              : "To undo what it did:") +
      "\n  " + ReverseCommand(*run.backend, run.command.request) + "\n" +
      (resumable ? "Or to close the loans it did not close, each once:\n  " + resume + "\n"
                 : std::string()) +
      left_out;
  const std::string host =
      std::string(run.reverse ? "The reversal run again undoes the rest of the close"
                              : "A reversal of the period undoes what it did") +
      (resumable ? "; or a resume of the close closes the loans it did not close, each once" : "") +
      ".\n";
  std::fprintf(out,
               "the run was %s after the unit of work in hand; what it did is committed and "
               "journalled.\n%s",
               run.message.c_str(), run.Said(CommandAdvice(command, host)).c_str());
}

// On a terminal the summary's lines are broken between words to its width
// (the command to copy stays whole); elsewhere each stays one line.
void PrintSummary(CloseRun& run) {
  const int width = TerminalColumns(run.out);
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* held = width > 0 ? open_memstream(&text, &size) : nullptr;
  if (!held) return PrintSummaryTo(run, run.out);
  PrintSummaryTo(run, held);
  std::fclose(held);
  const std::string wrapped = WrapToWidth(std::string_view(text, size), width);
  std::free(text);
  std::fwrite(wrapped.data(), 1, wrapped.size(), run.out);
}

void WriteReports(CloseRun& run) {
  const RunHeading heading = HeadingOf(run);
  for (std::size_t i = 0; i < run.report_files.size(); ++i) {
    const std::string& path = run.command.report_paths[i];
    ReportFile& file = *run.report_files[i];
    std::string e = run.lines_error;
    if (e.empty())
      e = WriteLines(file.get(), EndsWithJson(path), heading, run.report, run.lines, run.err);
    if (e.empty()) e = file.Commit();
    if (!e.empty()) {
      // An incomplete report is not put in place: any earlier one stays.
      std::fprintf(run.err, "kvalt: the report %s was not written: %s\n", path.c_str(), e.c_str());
      run.status = kExitStopped;
      if (run.trouble.empty()) run.trouble = "the report " + path + " was not written: " + e;
    } else {
      std::fprintf(run.out, "report of %zu loan%s written to %s\n", run.lines.size(),
                   run.lines.size() == 1 ? "" : "s", path.c_str());
    }
  }
}

}  // namespace

std::string LoginName() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  return "kvalt";
}

namespace {
bool AllDigits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

std::string NotAYear(std::string_view v) {
  if (AllDigits(v) && v.size() == 4) return {};
  return std::string(v) + " is not a year (four digits, e.g. 2026)";
}

std::string NotAMonth(std::string_view v) {
  if (AllDigits(v) && v.size() <= 2 && std::stoi(std::string(v)) >= 1 &&
      std::stoi(std::string(v)) <= 12)
    return {};
  return std::string(v) + " is not a month (a number from 1 to 12)";
}

std::string NotAPeriod(std::string_view v) {
  if (AllDigits(v) && v.size() <= 2) return {};
  return std::string(v) + " is not a period (a number, e.g. 1)";
}

int RunCloseCommand(CloseCommand command, bool reverse, const CloseStreams& streams,
                    CloseOutcome* outcome, OpenedDatabase opened) {
  CloseRun run(std::move(command), reverse, streams, opened);
  const auto tell_outcome = [&](int status, std::string error) {
    if (!outcome) return status;
    outcome->status = status;
    outcome->error = std::move(error);
    outcome->report = run.report;
    return status;
  };
  // Each step before the run refuses it or lets it go on; the first refusal
  // is the one told, so the order is which refusal wins when several apply.
  using Step = std::string (*)(CloseRun&);
  const Step before_the_run[] = {
      CheckRequest, CheckSplit,  CheckReportPaths,   OpenDatabase, LockSplitPeriod,
      OpenReportFiles, BeginDryRun, CheckPeriod, PrepareRows, ReadReversalBefore,
      ReadReversedLoans, HookFaults, OpenWorkers, StartRecord, ReleaseGate,
  };
  for (const Step step : before_the_run)
    if (std::string refusal = step(run); !refusal.empty()) {
      run.Tell(refusal);
      // A refusal comes before the run's record, so it wrote nothing; the
      // group its reads began on a database the caller keeps open ends
      // here, as it ends for one opened for the run as that closes: else
      // the handle would keep SQLite's write lock until its next run.
      if (run.held_open) run.backend->SetGroupCommit(false);
      return tell_outcome(kExitRefused, refusal);
    }

  CallKvalt(run);
  run.report.failed_steps = run.console->stops();
  TellWhatCutItShort(run);
  JudgeOutcome(run);
  RecordHistoryLeft(run);
  RecordEnd(run);
  ForgetDone(run);
  run.gate.Release();
  GatherLines(run);
  EndDryRun(run);
  PrintSummary(run);
  WriteReports(run);
  return tell_outcome(run.status, run.status == kExitDone ? std::string()
                                  : !run.message.empty()  ? run.message
                                                          : run.trouble);
}

}  // namespace kvalt
