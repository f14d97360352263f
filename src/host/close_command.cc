// The host's run of a close or reversal: open the database, refuse what must
// not run, hold a dry run inside one transaction, call KVALT, gather the
// report from what the run did, roll a dry run back, print and write.
#include "host/close_command.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "host/backend.h"
#include "host/close_guard.h"
#include "host/close_report.h"
#include "host/console.h"
#include "host/exit_status.h"
#include "host/fault_tables.h"
#include "host/reversal_order.h"
#include "host/run_lock.h"
#include "host/run_record.h"
#include "host/transaction_tables.h"
#include "kvalt/kvalt.h"

namespace kvalt {
namespace {

// Settings as the close reads them, with the trace switch forced on for
// this run only when --trace is given.
class RunSettings final : public Settings {
 public:
  RunSettings(Settings& inner, bool trace) : inner_(inner), trace_(trace) {}
  std::string LEERVSV(std::string_view name, uint8_t flags, std::string_view description,
                      std::string_view type, std::string_view default_value) override {
    std::string v = inner_.LEERVSV(name, flags, description, type, default_value);
    if (trace_ && name == "TOLVA:Debug") return "1";
    return v;
  }

 private:
  Settings& inner_;
  bool trace_;
};

// A report being written: into a temporary file beside its path, put in
// its place only once complete, so that a run refused or failed before it
// ends never empties the report an earlier run left there.
class ReportFile {
 public:
  ReportFile() = default;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile() {
    if (file_ && file_ != stdout) std::fclose(file_);
    if (!temp_.empty()) std::remove(temp_.c_str());
  }

  // Error text, or empty once the temporary file is open. "-" is standard
  // output, written as it comes.
  std::string Open(const std::string& path) {
    path_ = path;
    if (path == "-") {
      file_ = stdout;
      return {};
    }
    std::string name = path + ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return std::strerror(errno);
    temp_ = name;
    // As any file the user makes: mkstemp keeps it to its owner.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    (void)::fchmod(fd, 0666 & ~mask);
    file_ = ::fdopen(fd, "w");
    if (!file_) {
      ::close(fd);
      return std::strerror(errno);
    }
    return {};
  }
  std::FILE* get() { return file_; }
  // Closes the file and puts it in its place. Error text or empty.
  std::string Commit() {
    std::FILE* f = file_;
    file_ = nullptr;
    if (f == stdout) return std::fflush(f) != 0 || std::ferror(f) ? std::strerror(errno) : "";
    if (std::fclose(f) != 0) return std::strerror(errno);
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) return std::strerror(errno);
    temp_.clear();
    return {};
  }

 private:
  std::string path_, temp_;
  std::FILE* file_ = nullptr;
};

// Whether `path` names one of the database's own files: a report written
// there would destroy the database.
bool IsDatabaseFile(const std::string& path, const std::vector<std::string>& files) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path report = fs::weakly_canonical(path, ec);
  for (const std::string& f : files) {
    std::error_code fe;
    if (!ec && fs::weakly_canonical(f, fe) == report && !fe) return true;
    if (fs::exists(path, fe) && fs::exists(f, fe) && fs::equivalent(path, f, fe)) return true;
  }
  return false;
}

// Why the report cannot be written to `path`, found before the database is
// opened: a run that could only fail at its end to put its report in place
// would have closed the period unreported. Empty when it can be tried.
std::string UnwritableReport(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(path, ec))
    return "cannot write the report to " + path + ": it is a folder. Nothing was written.";
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::exists(folder, ec))
    return "cannot write the report to " + path + ": folder " + folder.string() +
           " does not exist. Nothing was written.";
  if (!fs::is_directory(folder, ec))
    return "cannot write the report to " + path + ": " + folder.string() +
           " is not a folder. Nothing was written.";
  // The temporary file and its renaming both need to write in the folder.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "cannot write the report to " + path + ": no permission to write in folder " +
           folder.string() + " (" + std::strerror(errno) + "). Nothing was written.";
  return {};
}

bool EndsWithJson(const std::string& path) {
  if (path.size() < 5) return false;
  std::string tail = path.substr(path.size() - 5);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".json";
}

// Rolls the transaction back on every way out, so that an early return
// cannot leave a dry run's changes to be committed by anyone.
class RollbackOnExit {
 public:
  RollbackOnExit() = default;
  RollbackOnExit(const RollbackOnExit&) = delete;
  RollbackOnExit& operator=(const RollbackOnExit&) = delete;
  void Arm(Backend* b) { backend_ = b; }
  ~RollbackOnExit() {
    if (backend_) backend_->Rollback();
  }
  std::string Now() {
    Backend* b = backend_;
    backend_ = nullptr;
    return b ? b->Rollback() : std::string();
  }

 private:
  Backend* backend_ = nullptr;
};

// A word as the shell takes it back: quoted unless it is plain.
std::string ShellWord(const std::string& w) {
  bool plain = !w.empty();
  for (char c : w)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_-./:=@%+,", c)))
      plain = false;
  if (plain) return w;
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command that reverses the period as this run was asked to close it.
std::string ReverseCommand(const Backend& backend, const CloseRequest& q) {
  std::string s = "kvalt reverse --db " + ShellWord(backend.TargetForCommand());
  const std::pair<const char*, const std::string*> options[] = {
      {"--process", &q.process},
      {"--payroll-type", &q.payroll_type},
      {"--payroll-class", &q.payroll_class},
      {"--year", &q.year},
      {"--month", &q.month},
      {"--period", &q.period}};
  for (const auto& [name, value] : options) s += std::string(" ") + name + " " + ShellWord(*value);
  return s;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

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
  if (r.installments_not_put_back > 0)
    parts.push_back(Plural(r.installments_not_put_back, "installment was", "installments were") +
                    " not put back (their loan is not there)");
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i)
    s += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return s;
}

}  // namespace

int RunCloseCommand(CloseCommand o, bool reverse) {
  o.request.reverse = reverse;
  // A value the run's fields would cut names another close: refused first.
  if (std::string e = RefusedRequest(o.request); !e.empty()) return Refuse(e);
  // A mistyped server address is told before anything else is looked at.
  if (const TargetClass t = ClassifyTarget(o.db); t.kind == TargetKind::kRefused)
    return Refuse(t.refusal);
  // Before the database is opened, which may already write to it.
  bool report_to_stdout = false;
  for (const std::string& path : o.report_paths) {
    if (path == "-") {
      if (report_to_stdout)
        return Refuse("--report - is given twice: standard output takes one report");
      report_to_stdout = true;
      continue;
    }
    if (std::string e = UnwritableReport(path); !e.empty()) return Refuse(e);
  }
  // Standard output carries the report alone; what the run tells its user
  // goes to standard error instead.
  std::FILE* const out = report_to_stdout ? stderr : stdout;
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenChecked(o.db, records, error);
  if (!backend) return Refuse(error);
  // Before the journal is looked at: a second run of the period started
  // meanwhile would find no entries yet and post everything again.
  if (std::string e = backend->LockRun(RunKey(o.request)); !e.empty()) return Refuse(e);
  // KVALT flushes before every stop and at its end, so the run's writes
  // may be committed in short groups.
  backend->SetGroupCommit(true);

  // The report's file is opened before anything runs: a run whose report
  // cannot be written is refused rather than done unreported.
  std::vector<std::unique_ptr<ReportFile>> report_files;
  for (const std::string& path : o.report_paths) {
    if (path != "-" && IsDatabaseFile(path, backend->Files()))
      return Refuse("cannot write the report to " + path +
                    ": it is a file of the database. Nothing was written.");
    report_files.push_back(std::make_unique<ReportFile>());
    if (std::string e = report_files.back()->Open(path); !e.empty())
      return Refuse("cannot write the report to " + path + ": " + e);
  }
  const bool reporting = !report_files.empty();

  // A dry run begins before the guard and the host's rows are read, so that
  // all it sees is one state of the tables (on SQLite no one else can write
  // until it ends).
  RollbackOnExit rollback;
  if (o.dry_run) {
    if (std::string e = backend->Begin(Backend::TransactionKind::kWrite); !e.empty())
      return Refuse(e + " (a dry run needs one transaction around the whole run)");
    rollback.Arm(backend.get());
  }

  // A code with no close-process row would run as a process of its own
  // over the same loans.
  if (std::string e = UnknownProcess(backend->tables(), records, o.request); !e.empty())
    return Refuse(e);
  if (!reverse) {
    if (std::string e = GuardClose(*backend, o.request, o.again); !e.empty()) return Refuse(e);
  }
  // Periods are reversed newest first; an older one is refused until then.
  if (reverse) {
    if (std::string e = RefusedReversal(*backend, o.request); !e.empty()) return Refuse(e);
  }

  Globals glo{};
  ClearGlobals(glo);
  if (std::string e = PrepareHostRows(backend->tables(), records, glo, o.request); !e.empty())
    return Refuse(e);

  std::unique_ptr<TransactionTables> held;
  if (o.dry_run) held = std::make_unique<TransactionTables>(*backend);
  TableLayer& layer = held ? static_cast<TableLayer&>(*held) : backend->tables();

  ReversalLines reversal_lines;
  if (reverse && reporting) {
    if (std::string e = reversal_lines.Before(layer, records, o.request); !e.empty())
      return Refuse(e);
  }

  OnError policy = o.on_error == "stop"       ? OnError::kStop
                   : o.on_error == "continue" ? OnError::kContinue
                                              : OnError::kAsk;
  TerminalConsole console(policy, o.quiet);
  if (o.dry_run) console.SetEndingNote("everything it did is rolled back, as in any dry run");
  RunSettings settings(backend->settings(), o.trace);
  SystemClock clock;
  RunReport report;

  HostContext ctx;
  ctx.glo = &glo;
  ctx.records = &records;
  // The reliability tests' fault hook, only when KVALT_FAULT asks for it.
  std::unique_ptr<FaultTables> faults = FaultsFromEnvironment(layer, error);
  if (!error.empty()) return Refuse(error);
  // A run killed at its k-th write is checked against every write before
  // it having been committed; in groups, a kill would lose the open group
  // (at most 100 ms of work: all of a small test payroll's close).
  if (faults) backend->SetGroupCommit(false);
  ctx.tables = faults ? static_cast<TableLayer*>(faults.get()) : &layer;
  ctx.console = &console;
  ctx.settings = &settings;
  ctx.clock = &clock;
  ctx.report = &report;

  // Written past the fault hook: the hook's count and kill points are the
  // close's own writes. A dry run's record goes with its transaction.
  RunRecord record(layer, records);
  if (std::string e = record.Start(o.request); !e.empty()) return Refuse(e);
  // From here on an interrupt ends the run after the unit in hand.
  CatchInterrupts();

  auto start = std::chrono::steady_clock::now();
  kvalt_attach(&ctx);
  KVALT();
  kvalt_detach();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  console.Finish();

  if (std::string e = backend->settings().LastError(); !e.empty())
    std::fprintf(stderr, "kvalt: warning: %s (the trace switch was read as off)\n", e.c_str());
  if (!report.failure.empty()) std::fprintf(stderr, "kvalt: %s\n", report.failure.c_str());
  // A run whose database went away midway did not finish, whatever it
  // reported before.
  const std::string broken = backend->Broken();
  if (!broken.empty()) std::fprintf(stderr, "kvalt: %s\n", broken.c_str());
  const std::string ended = held ? held->ended() : std::string();
  if (!ended.empty()) std::fprintf(stderr, "kvalt: %s\n", ended.c_str());

  // How the run ended. A signal at a question ends the run as "end" does,
  // and counts as the interrupt it is.
  const bool cut_off = !report.failure.empty() || !broken.empty() || !ended.empty();
  const bool interrupted =
      !cut_off && (report.interrupted || (report.ended_by_user && InterruptSignal() != 0));
  const bool passed_over =
      console.stops() > 0 || report.loans_not_closed > 0 || report.loans_not_marked > 0 ||
      report.installments_not_put_back > 0;
  std::string_view outcome = kRunFinished;
  int status = kExitDone;
  std::string message;
  if (interrupted) {
    outcome = kRunInterrupted;
    status = kExitInterrupted;
    message = "interrupted by " + SignalName(InterruptSignal());
  } else if (cut_off || report.ended_by_user) {
    outcome = kRunStopped;
    status = kExitStopped;
    message = !report.failure.empty() ? report.failure
              : !broken.empty()       ? broken
              : !ended.empty()        ? ended
                                      : "ended at a failed step: " + console.first_stop();
  } else if (passed_over) {
    outcome = kRunFailedSteps;
    status = kExitFailedSteps;
    message = PassedOverText(console.stops(), report);
    if (!console.first_stop().empty()) message += "; the first: " + console.first_stop();
  }

  // The end of the run is recorded with a commit that waits for the disk,
  // and carries every commit of the run before it there: a run is never
  // told finished that a crash could still take back.
  std::string unrecorded;
  if (!o.dry_run) unrecorded = backend->SynchronousCommits();
  if (unrecorded.empty()) unrecorded = record.Finish(outcome, report, console.stops(), message);
  if (!unrecorded.empty() && o.dry_run) {
    std::fprintf(stderr, "kvalt: %s (the dry run's record is rolled back with the rest)\n",
                 unrecorded.c_str());
  } else if (!unrecorded.empty()) {
    // The record still says "started": the guard takes the run for one that
    // did not finish, which is what can be vouched for.
    std::fprintf(stderr,
                 "kvalt: %s; run %s keeps the outcome \"started\" in table KVRUN, and "
                 "what the run wrote may not all be on disk yet\n",
                 unrecorded.c_str(), record.id().c_str());
    if (status == kExitDone || status == kExitFailedSteps) status = kExitStopped;
  }

  // The lines are read inside the dry run's transaction, before it is
  // rolled back, from what the run left there.
  std::vector<LoanLine> lines;
  std::string lines_error;
  if (reporting) {
    if (!broken.empty() || !ended.empty())
      lines_error = "the database can no longer be read in this run";
    else if (reverse)
      lines_error = reversal_lines.After(layer, records, lines);
    else
      lines_error = CollectCloseLines(layer, records, o.request, report, lines);
  }

  if (o.dry_run) {
    if (std::string e = rollback.Now(); !e.empty()) {
      // Never committed, the changes go with the connection in any case.
      std::fprintf(stderr,
                   "kvalt: %s; the dry run's changes were not committed and are "
                   "discarded as the connection closes\n",
                   e.c_str());
      status = kExitStopped;
    }
  }

  RunHeading heading;
  heading.reverse = reverse;
  heading.dry_run = o.dry_run;
  heading.request = o.request;
  heading.seconds = secs;
  heading.finished = outcome == kRunFinished || outcome == kRunFailedSteps;
  heading.failed_steps = console.stops();
  PrintTotals(out, heading, report);
  if (outcome == kRunFailedSteps)
    std::fprintf(out, "the run finished, but %s; see the messages above\n",
                 PassedOverText(console.stops(), report).c_str());
  if (interrupted) {
    if (o.dry_run)
      std::fprintf(out,
          "the run was %s after the unit of work in hand; as a dry run, nothing of it "
          "was kept\n",
          message.c_str());
    else
      std::fprintf(out,
          "the run was %s after the unit of work in hand; what it did is committed "
          "and journalled.\n%s\n  %s\n%s",
          message.c_str(),
          reverse ? "To undo the rest of the close, run the reversal again:"
                  : "To undo what it did:",
          ReverseCommand(*backend, o.request).c_str(),
          backend->TargetHadPassword()
              ? "(the password of --db is left out: give it as before, or keep it in "
                "PGPASSWORD or ~/.pgpass)\n"
              : "");
  }

  for (std::size_t i = 0; i < report_files.size(); ++i) {
    const std::string& path = o.report_paths[i];
    std::string e = lines_error;
    if (e.empty())
      e = WriteLines(report_files[i]->get(), EndsWithJson(path), heading, report, lines);
    if (e.empty()) e = report_files[i]->Commit();
    if (!e.empty()) {
      // An incomplete report is not put in place: any earlier one stays.
      std::fprintf(stderr, "kvalt: the report %s was not written: %s\n", path.c_str(), e.c_str());
      status = kExitStopped;
    } else {
      std::fprintf(out, "report of %zu loan%s written to %s\n", lines.size(),
                   lines.size() == 1 ? "" : "s", path.c_str());
    }
  }
  return status;
}

}  // namespace kvalt
