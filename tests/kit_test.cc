// The host kit's C calls on every backend: a close and its reversal through
// an open handle, what the result and the lines say, the refusals a run
// gives back, the calls that fail and why, and the date conversions.
#include "kvalt/kit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin_helpers.h"
#include "demo_payroll.h"
#include "forwarding_vfs.h"
#include "snapshot.h"
#include "sweep.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// The demo's period, closed or reversed by user ana.
struct Request {
  kvalt_request r = DemoRequest();
};

// The result of a run, freed with the test.
struct Result {
  Result() = default;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { kvalt_result_free(p); }
  int64_t Counter(const char* name) const {
    int64_t v = -1;
    EXPECT_EQ(kvalt_result_counter(p, name, &v), KVALT_OK) << name << ": " << kvalt_last_error();
    return v;
  }
  Lines Messages() const {
    Lines out;
    for (std::size_t i = 0; i < kvalt_result_message_count(p); ++i) {
      int stream = 0;
      const char* text = kvalt_result_message(p, i, &stream);
      out.emplace_back(stream, text ? text : "(null)");
    }
    return out;
  }
  std::string Joined() const {
    std::string all;
    for (const auto& [stream, line] : Messages()) all += line + "\n";
    return all;
  }
  kvalt_result* p = nullptr;
};

// Words of the kvalt command's: an option, or a command line of it.
bool CommandTalk(const std::string& text) {
  return std::regex_search(
      text, std::regex("--[a-z]|kvalt (init|close|reverse|check|journal|runs|trace|settings)\\b"));
}

class KitTest : public KitScenario {
 protected:
  void RunOn(const kvalt_request& r, Result& result) {
    ASSERT_EQ(kvalt_run(db_, &r, &result.p), KVALT_OK) << kvalt_last_error();
    ASSERT_NE(result.p, nullptr);
  }
  Snapshot Take() { return SnapshotTaker(*backend).Take(ReversalResidue()); }
};

// A close through the handle writes the journal its result counts and
// stamps; the reversal through the same handle undoes every entry, and the
// tables stand as before the close.
TEST_P(KitTest, CloseAndReversalThroughAHandle) {
  EXPECT_NE(std::string(kvalt_db_describe(db_)), "");
  const Snapshot before = Take();
  Request close;
  Result closed;
  RunOn(close.r, closed);
  ASSERT_EQ(kvalt_result_status(closed.p), KVALT_EXIT_DONE) << closed.Joined();
  EXPECT_STREQ(kvalt_result_error(closed.p), "");
  const int64_t entries = Count("PCID");
  ASSERT_GT(entries, 0);
  EXPECT_EQ(closed.Counter("journal_entries"), entries);
  EXPECT_EQ(closed.Counter("journal_entries.PUTLIB"), Count("PCID", "CIERREDE = 'PUTLIB'"));
  EXPECT_GT(closed.Counter("loans_selected"), 0);
  EXPECT_EQ(closed.Counter("reverse"), 0);
  EXPECT_EQ(kvalt_result_first_stamp(closed.p), Value("SELECT MIN(CNSPCID) FROM PCID"));
  EXPECT_EQ(kvalt_result_last_stamp(closed.p), Value("SELECT MAX(CNSPCID) FROM PCID"));
  EXPECT_NE(Differences(before, Take()), "");
  // The totals are the command's, on the stream the command prints them on.
  bool totals = false;
  for (const auto& [stream, line] : closed.Messages())
    if (line.rfind("journal entries written: ", 0) == 0) totals = stream == KVALT_STREAM_OUT;
  EXPECT_TRUE(totals) << closed.Joined();

  Request reverse;
  reverse.r.reverse = 1;
  Result reversed;
  RunOn(reverse.r, reversed);
  ASSERT_EQ(kvalt_result_status(reversed.p), KVALT_EXIT_DONE) << reversed.Joined();
  EXPECT_EQ(reversed.Counter("reverse"), 1);
  EXPECT_EQ(reversed.Counter("journal_entries_undone") + reversed.Counter("journal_entries_already_as_journalled"), entries);
  EXPECT_EQ(reversed.Counter("journal_entries_passed_over"), 0);
  EXPECT_EQ(Count("PCID"), 0);
  EXPECT_EQ(Differences(before, Take()), "");
}

// Every counter listed by index is the one read by its name.
TEST_P(KitTest, CountersByIndexAreThoseByName) {
  Request close;
  Result closed;
  RunOn(close.r, closed);
  const std::size_t n = kvalt_result_counter_count(closed.p);
  ASSERT_GT(n, 20u);
  for (std::size_t i = 0; i < n; ++i) {
    const char* name = nullptr;
    int64_t value = -1;
    ASSERT_EQ(kvalt_result_counter_at(closed.p, i, &name, &value), KVALT_OK);
    EXPECT_EQ(closed.Counter(name), value) << name;
  }
  const char* name = nullptr;
  int64_t value = 0;
  EXPECT_EQ(kvalt_result_counter_at(closed.p, n, &name, &value), KVALT_E_NOTFOUND);
  EXPECT_EQ(kvalt_result_counter(closed.p, "loans_sold", &value), KVALT_E_NOTFOUND);
  EXPECT_NE(std::string(kvalt_last_error()).find("loans_sold"), std::string::npos);
}

// A run the command refuses comes back as a result with its exit status
// and reason, told among its lines too, and writes nothing.
TEST_P(KitTest, RefusedRunsComeBackAsResults) {
  struct Case {
    const char* what;
    void (*change)(kvalt_request&);
    const char* reason;
  } cases[] = {
      {"unknown process", [](kvalt_request& r) { r.process = "CIERRE99"; }, "CIERRE01"},
      {"no calendar row", [](kvalt_request& r) { r.year = "2031"; }, "calendar"},
      {"report into a missing folder",
       [](kvalt_request& r) {
         static const char* const paths[] = {"/nonexistent-kvalt/report.csv"};
         r.report_paths = paths;
         r.report_count = 1;
       },
       "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request q;
    c.change(q.r);
    Result result;
    RunOn(q.r, result);
    EXPECT_EQ(kvalt_result_status(result.p), KVALT_EXIT_REFUSED);
    const std::string reason = kvalt_result_error(result.p);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // The command has nothing to add to these.
    EXPECT_STREQ(kvalt_result_hint(result.p), "");
    const Lines lines = result.Messages();
    ASSERT_EQ(lines.size(), 1u) << result.Joined();
    EXPECT_EQ(lines[0], std::make_pair(int(KVALT_STREAM_ERR), "kvalt: " + reason));
    EXPECT_EQ(Count("PCID"), 0);
  }
  // A second close of the closed period is refused by the guard.
  Request close;
  Result first, second;
  RunOn(close.r, first);
  ASSERT_EQ(kvalt_result_status(first.p), KVALT_EXIT_DONE);
  const int64_t entries = Count("PCID");
  RunOn(close.r, second);
  EXPECT_EQ(kvalt_result_status(second.p), KVALT_EXIT_REFUSED);
  EXPECT_NE(std::string(kvalt_result_error(second.p)), "");
  EXPECT_EQ(Count("PCID"), entries);
}

// The lines go to the host's callback in order, the same as kept; without
// keep_messages none is kept. A dry run's result foretells and keeps nothing.
TEST_P(KitTest, LinesReachTheCallbackAndTheResult) {
  Request q;
  q.r.dry_run = 1;
  q.r.quiet = 0;
  Lines seen;
  q.r.message_data = &seen;
  q.r.on_message = [](void* data, int stream, const char* line) {
    static_cast<Lines*>(data)->emplace_back(stream, line);
  };
  Result kept;
  RunOn(q.r, kept);
  EXPECT_EQ(kvalt_result_status(kept.p), KVALT_EXIT_DONE) << kept.Joined();
  EXPECT_EQ(seen, kept.Messages());
  EXPECT_NE(kept.Joined().find("journal entries that would be written: "), std::string::npos)
      << kept.Joined();
  EXPECT_NE(kept.Joined().find("progress 100.0%"), std::string::npos) << kept.Joined();
  EXPECT_GT(kept.Counter("journal_entries"), 0);
  EXPECT_EQ(Count("PCID"), 0);

  seen.clear();
  q.r.keep_messages = 0;
  Result unkept;
  RunOn(q.r, unkept);
  EXPECT_EQ(kvalt_result_message_count(unkept.p), 0u);
  EXPECT_EQ(kvalt_result_message(unkept.p, 0, nullptr), nullptr);
  EXPECT_FALSE(seen.empty());
}

// A second run of the period while one runs, on another handle of the same
// process, is refused: the first holds the period.
TEST_P(KitTest, ASecondRunOfThePeriodMeanwhileIsRefused) {
  struct Inner {
    std::string target;
    int status = -1;
    std::string error;
  } inner{target_, -1, {}};
  Request q;
  q.r.quiet = 0;
  q.r.message_data = &inner;
  q.r.on_message = [](void* data, int, const char* line) {
    auto* in = static_cast<Inner*>(data);
    if (in->status >= 0 || std::string(line).rfind("progress", 0) != 0) return;
    Request again;
    kvalt_result* r = nullptr;
    if (kvalt_run_target(in->target.c_str(), &again.r, &r) != KVALT_OK) return;
    in->status = kvalt_result_status(r);
    in->error = kvalt_result_error(r);
    kvalt_result_free(r);
  };
  Result outer;
  RunOn(q.r, outer);
  EXPECT_EQ(kvalt_result_status(outer.p), KVALT_EXIT_DONE) << outer.Joined();
  EXPECT_EQ(inner.status, KVALT_EXIT_REFUSED);
  EXPECT_NE(inner.error.find("another kvalt run of this payroll period is in progress"),
            std::string::npos)
      << inner.error;
  EXPECT_EQ(Value("SELECT COUNT(DISTINCT CNSPCID) FROM PCID"), std::to_string(Count("PCID")));
}

// The host's own handling of the signals a run may catch: a handler that
// counts what reaches it, in place for the test and taken away after it.
class HostSignals {
 public:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  HostSignals() {
    reached = 0;
    struct sigaction own = {};
    own.sa_handler = Count;
    sigemptyset(&own.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &own, &before_[i]);
  }
  HostSignals(const HostSignals&) = delete;
  HostSignals& operator=(const HostSignals&) = delete;
  ~HostSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &before_[i], nullptr);
  }
  // How many of the three the host's handler handles now.
  static int Held() {
    int held = 0;
    for (int sig : kSignals) {
      struct sigaction now = {};
      sigaction(sig, nullptr, &now);
      held += now.sa_handler == Count;
    }
    return held;
  }
  static inline volatile sig_atomic_t reached = 0;

 private:
  static void Count(int) { reached = reached + 1; }
  struct sigaction before_[std::size(kSignals)];
};

// Raises `sig` at the run's first progress line, once.
struct RaiseAtProgress {
  int sig = SIGTERM;
  bool raised = false;
  std::function<void()> after;  // called once it is raised, in the run's thread
  static void At(void* data, int, const char* line) {
    auto* self = static_cast<RaiseAtProgress*>(data);
    if (self->raised || std::string(line).rfind("progress", 0) != 0) return;
    self->raised = true;
    ::raise(self->sig);
    if (self->after) self->after();
  }
  void Into(kvalt_request& r) {
    r.quiet = 0;
    r.on_message = At;
    r.message_data = this;
  }
};

// A host process that runs one close after another: a run interrupted by a
// signal it was asked to catch ends with 130, and leaves the process as it
// found it: the next runs start afresh, with or without catching signals,
// and the host's own handler gets the signals outside the runs that catch
// them and in runs that do not.
TEST_P(KitTest, AnInterruptedRunLeavesTheNextRunsOfTheProcessAlone) {
  const Snapshot before = Take();
  HostSignals host;
  ASSERT_EQ(HostSignals::Held(), 3);

  Request close;
  close.r.catch_signals = 1;
  RaiseAtProgress term;
  term.Into(close.r);
  Result cut;
  RunOn(close.r, cut);
  EXPECT_TRUE(term.raised);
  EXPECT_EQ(kvalt_result_status(cut.p), KVALT_EXIT_INTERRUPTED) << cut.Joined();
  EXPECT_STREQ(kvalt_result_error(cut.p), "interrupted by SIGTERM");
  // What would go on is told in the host's words, not as command lines.
  EXPECT_NE(cut.Joined().find("A reversal of the period undoes what it did"), std::string::npos)
      << cut.Joined();
  EXPECT_FALSE(CommandTalk(cut.Joined())) << cut.Joined();
  EXPECT_EQ(HostSignals::reached, 0);
  EXPECT_EQ(HostSignals::Held(), 3);
  const int64_t kept = Count("PCID");
  EXPECT_GT(kept, 0);

  // A reversal that catches no signal undoes it all.
  Request reverse;
  reverse.r.reverse = 1;
  Result undone;
  RunOn(reverse.r, undone);
  EXPECT_EQ(kvalt_result_status(undone.p), KVALT_EXIT_DONE) << undone.Joined();
  EXPECT_EQ(undone.Counter("journal_entries_undone") + undone.Counter("journal_entries_passed_over"), kept);
  EXPECT_EQ(Differences(before, Take()), "");

  // A close that catches none leaves a signal to the host and finishes.
  Request uncaught;
  RaiseAtProgress host_term;
  host_term.Into(uncaught.r);
  Result whole;
  RunOn(uncaught.r, whole);
  EXPECT_TRUE(host_term.raised);
  EXPECT_EQ(HostSignals::reached, 1);
  EXPECT_EQ(kvalt_result_status(whole.p), KVALT_EXIT_DONE) << whole.Joined();
  EXPECT_EQ(whole.Counter("interrupted"), 0);

  // And one that catches them, with none sent, finishes too.
  Request caught;
  caught.r.reverse = 1;
  caught.r.catch_signals = 1;
  Result again;
  RunOn(caught.r, again);
  EXPECT_EQ(kvalt_result_status(again.p), KVALT_EXIT_DONE) << again.Joined();
  EXPECT_EQ(Differences(before, Take()), "");
  EXPECT_EQ(HostSignals::Held(), 3);
  EXPECT_EQ(HostSignals::reached, 1);
}

// Runs in two threads of one host process at once, each on a database of
// its own, both catching signals: one is interrupted; the other, begun
// after the signal, is not and finishes; the signals stay caught while
// either runs, and go back to the host's handler when the last ends.
TEST_P(KitTest, RunsInThreadsCatchSignalsWhileAnyRuns) {
  // The second database: a file beside, or a schema of its own.
  TestFolder dir("kit-threads");
  std::string other = (dir / "other.db").string();
  const std::string other_schema = schema_ + "_other";
  if (Db().server) {
    other = target_;
    other.replace(other.find(schema_), schema_.size(), other_schema);
    Exec("DROP SCHEMA IF EXISTS " + other_schema + " CASCADE; CREATE SCHEMA " + other_schema);
  }
  struct DropOther {
    Backend& on;
    std::string schema;
    ~DropOther() {
      if (!schema.empty()) on.Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    }
  } drop{*backend, Db().server ? other_schema : std::string()};
  {
    Records r{};
    std::string error;
    auto b = OpenDatabase(other, r, OpenMode::kCreate, error);
    ASSERT_TRUE(b) << error;
    ASSERT_EQ(b->CreateSchema(), "");
    ASSERT_EQ(LoadDemo(*b, NoDate(), 20, 7), "");
  }
  HostSignals host;

  std::mutex mu;
  std::condition_variable cv;
  bool interrupted = false, other_done = false;
  int held_while_first_runs = -1;
  Request first;
  first.r.catch_signals = 1;
  RaiseAtProgress term;
  term.after = [&] {
    std::unique_lock<std::mutex> lock(mu);
    interrupted = true;
    cv.notify_all();
    cv.wait(lock, [&] { return other_done; });
    held_while_first_runs = HostSignals::Held();
  };
  term.Into(first.r);
  Result cut;
  bool first_ended = false;
  std::thread first_run([&] {
    RunOn(first.r, cut);
    std::lock_guard<std::mutex> lock(mu);
    first_ended = true;
    cv.notify_all();
  });
  {
    // A first run that ends before its first progress line is no test of
    // the second begun after its signal, but the second still runs.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return interrupted || first_ended; });
  }
  EXPECT_TRUE(term.raised);
  Request second;
  second.r.catch_signals = 1;
  Result whole;
  std::thread second_run([&] {
    ASSERT_EQ(kvalt_run_target(other.c_str(), &second.r, &whole.p), KVALT_OK) << kvalt_last_error();
  });
  second_run.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    other_done = true;
  }
  cv.notify_all();
  first_run.join();

  ASSERT_NE(whole.p, nullptr);
  EXPECT_EQ(kvalt_result_status(whole.p), KVALT_EXIT_DONE) << whole.Joined();
  EXPECT_EQ(whole.Counter("interrupted"), 0);
  EXPECT_GT(whole.Counter("journal_entries"), 0);
  ASSERT_NE(cut.p, nullptr);
  EXPECT_EQ(kvalt_result_status(cut.p), KVALT_EXIT_INTERRUPTED) << cut.Joined();
  // The second run's end did not give the signals back under the first.
  EXPECT_EQ(held_while_first_runs, 0);
  EXPECT_EQ(HostSignals::Held(), 3);
  EXPECT_EQ(HostSignals::reached, 0);
}

// A disk with no room left for SQLite: the shim refuses every write to a
// database file, its log and its journals while `full` is set.
class KitFullDisk : public ForwardingVfs {
 public:
  KitFullDisk() : ForwardingVfs("kvalt-kit-full-disk") {}
  static KitFullDisk& Get() { return Installed<KitFullDisk>(); }
  std::atomic<bool> full{false};

 private:
  int Write(File& f, const void* b, int n, sqlite3_int64 o) override {
    if (full) return SQLITE_FULL;
    return ForwardingVfs::Write(f, b, n, o);
  }
};

// The disk fills up while a close runs through the kit: SQLite rolls its
// grouped writes back at their commit, and the result's counters hold what
// the database kept, the loans it rolled back counted as not closed.
TEST_P(KitTest, CountersOfACloseTheDatabaseRolledBackHoldWhatItKept) {
  if (!Db().file) GTEST_SKIP() << "a server commits each loan as its unit ends";
  KitFullDisk& disk = KitFullDisk::Get();
  // Handles opened from here on write through the shim.
  kvalt_db_close(db_);
  db_ = nullptr;
  ASSERT_EQ(kvalt_db_open(target_.c_str(), &db_), KVALT_OK) << kvalt_last_error();
  const Snapshot before = Take();
  Request close;
  close.r.quiet = 0;
  close.r.message_data = &disk;
  close.r.on_message = [](void* data, int, const char* line) {
    if (std::string(line).rfind("progress", 0) == 0) static_cast<KitFullDisk*>(data)->full = true;
  };
  Result cut;
  RunOn(close.r, cut);
  disk.full = false;
  EXPECT_EQ(kvalt_result_status(cut.p), KVALT_EXIT_STOPPED) << cut.Joined();
  EXPECT_NE(std::string(kvalt_result_error(cut.p)).find("rolled back"), std::string::npos)
      << kvalt_result_error(cut.p);
  EXPECT_EQ(Count("PCID"), 0);
  EXPECT_EQ(Differences(before, Take()), "");
  EXPECT_EQ(cut.Counter("journal_entries"), 0);
  EXPECT_EQ(cut.Counter("loans_processed"), 0);
  EXPECT_EQ(cut.Counter("loans_changed"), 0);
  EXPECT_EQ(cut.Counter("installments_changed"), 0);
  EXPECT_EQ(cut.Counter("account_rows_created"), 0);
  EXPECT_STREQ(kvalt_result_first_stamp(cut.p), "");
  const int64_t selected = cut.Counter("loans_selected");
  EXPECT_GT(selected, 0);
  EXPECT_EQ(cut.Counter("loans_not_closed"), selected);
  EXPECT_GT(cut.Counter("loans_rolled_back"), 0);
  EXPECT_LE(cut.Counter("loans_rolled_back"),
            cut.Counter("loans_not_closed") + cut.Counter("loans_not_marked"));

  // With room again, the period closes whole on the same handle's database.
  Request again;
  Result whole;
  ASSERT_EQ(kvalt_run_target(target_.c_str(), &again.r, &whole.p), KVALT_OK);
  EXPECT_EQ(kvalt_result_status(whole.p), KVALT_EXIT_DONE) << whole.Joined();
  EXPECT_EQ(whole.Counter("journal_entries"), Count("PCID"));
}

// The kit's resume: after a close that passed over one loan (the record
// that it is closed could not be written, so nothing of it was kept), a
// request with `resume` closes that loan alone, and the loans end as one
// close leaves them; there is then nothing left to resume, and the
// reversal gives the tables back. A resume with `again`, or of a reversal,
// is refused.
TEST_P(KitTest, ResumeClosesTheLoanAPassedOverCloseLeft) {
  const Snapshot before = Take();
  Request close;
  Result whole;
  RunOn(close.r, whole);
  ASSERT_EQ(kvalt_result_status(whole.p), KVALT_EXIT_DONE) << whole.Joined();
  const auto closed = RowsByLoan(Take());
  const std::string loan = Value("SELECT MIN(CNSDEMODULO) FROM PCID WHERE CIERREDE = 'MSP'");
  ASSERT_NE(loan, "");
  Request reverse;
  reverse.r.reverse = 1;
  Result reversed;
  RunOn(reverse.r, reversed);
  ASSERT_EQ(kvalt_result_status(reversed.p), KVALT_EXIT_DONE) << reversed.Joined();

  const bool server = Db().server;
  Exec(server ? "CREATE FUNCTION one_loan() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                "NEW.N_PRESTAMO = '" +
                    loan +
                    "' THEN RAISE EXCEPTION 'this loan stays open "
                    "today'; END IF; RETURN NEW; END $$; CREATE TRIGGER one_loan BEFORE INSERT ON "
                    "KVDONE FOR EACH ROW EXECUTE FUNCTION one_loan()"
              : "CREATE TRIGGER one_loan BEFORE INSERT ON KVDONE WHEN NEW.N_PRESTAMO = '" + loan +
                    "' BEGIN SELECT RAISE(ABORT, 'this loan stays open today'); END");
  Request passing;
  passing.r.on_error = KVALT_ON_ERROR_CONTINUE;
  Result passed;
  RunOn(passing.r, passed);
  Exec(server ? "DROP TRIGGER one_loan ON KVDONE; DROP FUNCTION one_loan()"
              : "DROP TRIGGER one_loan");
  ASSERT_EQ(kvalt_result_status(passed.p), KVALT_EXIT_FAILED_STEPS) << passed.Joined();
  EXPECT_EQ(passed.Counter("loans_not_closed"), 1);
  EXPECT_NE(RowsByLoan(Take()), closed);

  Request both;
  both.r.resume = 1;
  both.r.again = 1;
  Result refused;
  RunOn(both.r, refused);
  EXPECT_EQ(kvalt_result_status(refused.p), KVALT_EXIT_REFUSED);
  EXPECT_NE(std::string(kvalt_result_error(refused.p)).find("a resume does not go with a close "
                                                            "again"),
            std::string::npos)
      << kvalt_result_error(refused.p);
  EXPECT_NE(std::string(kvalt_result_hint(refused.p)).find("--resume does not go with --again"),
            std::string::npos)
      << kvalt_result_hint(refused.p);
  Request undo;
  undo.r.resume = 1;
  undo.r.reverse = 1;
  Result no_undo;
  RunOn(undo.r, no_undo);
  EXPECT_EQ(kvalt_result_status(no_undo.p), KVALT_EXIT_REFUSED);

  Request resume;
  resume.r.resume = 1;
  Result resumed;
  RunOn(resume.r, resumed);
  ASSERT_EQ(kvalt_result_status(resumed.p), KVALT_EXIT_DONE) << resumed.Joined();
  EXPECT_EQ(resumed.Counter("loans_selected") - resumed.Counter("loans_closed_before"), 1);
  EXPECT_EQ(resumed.Counter("loans_processed") + resumed.Counter("loans_removed_paid_off") +
                resumed.Counter("loans_removed_inactive"),
            1);
  EXPECT_EQ(RowsByLoan(Take()), closed);
  EXPECT_EQ(Count("KVDONE"), 0);
  Result nothing;
  RunOn(resume.r, nothing);
  EXPECT_EQ(kvalt_result_status(nothing.p), KVALT_EXIT_REFUSED);
  EXPECT_NE(std::string(kvalt_result_error(nothing.p)).find("to resume"), std::string::npos)
      << kvalt_result_error(nothing.p);

  Result undone;
  RunOn(reverse.r, undone);
  ASSERT_EQ(kvalt_result_status(undone.p), KVALT_EXIT_DONE) << undone.Joined();
  EXPECT_EQ(Differences(before, Take()), "");
  EXPECT_EQ(Count("KVDONE"), 0);
}

// The same close on the target opened for the run alone, as the command runs.
TEST_P(KitTest, RunOnATargetOpenedForIt) {
  Request q;
  Result result;
  ASSERT_EQ(kvalt_run_target(target_.c_str(), &q.r, &result.p), KVALT_OK) << kvalt_last_error();
  EXPECT_EQ(kvalt_result_status(result.p), KVALT_EXIT_DONE) << result.Joined();
  EXPECT_EQ(result.Counter("journal_entries"), Count("PCID"));
}

// The command is built on the kit: the same run through the command and
// through the kit says the same lines, on the same streams, and ends with
// the same status. Times and stamps are all that may differ.
TEST_P(KitTest, TheCommandAndTheKitSayTheSame) {
  const auto plain = [](std::string text) {
    text = std::regex_replace(text, std::regex("[0-9]+\\.[0-9]+ s\\b"), "T s");
    return std::regex_replace(text, std::regex("[0-9]{16}"), "STAMP");
  };
  struct Case {
    const char* what;
    std::vector<std::string> options;
    void (*change)(kvalt_request&);
  } cases[] = {
      {"dry run", {"--dry-run"}, [](kvalt_request& r) { r.dry_run = 1; }},
      {"dry run with its report among the lines",
       {"--dry-run", "--report", "-"},
       [](kvalt_request& r) {
         static const char* const paths[] = {"-"};
         r.dry_run = 1;
         r.report_paths = paths;
         r.report_count = 1;
       }},
      {"unknown process", {}, [](kvalt_request& r) { r.process = "CIERRE7"; }},
  };
  TestFolder dir("kit");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request q;
    c.change(q.r);
    std::vector<std::string> args = {"close",     "--db",           target_,      "--process",
                                     q.r.process, "--payroll-type", "01",         "--payroll-class",
                                     "01",        "--year",         "2026",       "--month",
                                     "12",        "--period",       "1",          "--user",
                                     "ana",       "--quiet",        "--on-error", "stop"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CommandResult command = RunKvaltCommand(args, dir / "output.txt");
    Result kit;
    ASSERT_EQ(kvalt_run_target(target_.c_str(), &q.r, &kit.p), KVALT_OK);
    EXPECT_EQ(kvalt_result_status(kit.p), command.status);
    EXPECT_EQ(plain(kit.Joined()), plain(command.output));
  }
  EXPECT_EQ(Count("PCID"), 0);
}

// A refusal the command gives with its advice comes back to a host in
// words without it: the error and the line say what happened, and the
// hint is the error as the command tells it, advice in place, which the
// command prints. Nothing is written.
TEST_P(KitTest, RefusalsSpeakToTheHostAndTheHintToTheCommand) {
  Request close;
  Result first;
  RunOn(close.r, first);
  ASSERT_EQ(kvalt_result_status(first.p), KVALT_EXIT_DONE) << first.Joined();
  const int64_t entries = Count("PCID");
  struct Case {
    const char* what;
    void (*change)(kvalt_request&);
    std::vector<std::string> options;
    const char* said;    // in the error
    const char* advice;  // in the hint only
  } cases[] = {
      {"a second close", [](kvalt_request&) {}, {}, "has already been closed", "add --again"},
      {"a second close, to undo first", [](kvalt_request&) {}, {}, "undo that close first",
       "with: kvalt reverse --process CIERRE01 (with the same --db and period options)"},
      {"a resume with again",
       [](kvalt_request& r) {
         r.resume = 1;
         r.again = 1;
       },
       {"--resume", "--again"}, "a resume does not go with a close again",
       "--resume does not go with --again"},
      {"a close again of one partition",
       [](kvalt_request& r) {
         r.again = 1;
         r.partition_index = 0;
         r.partition_count = 2;
       },
       {"--again", "--partition", "0/2"}, "a partition is not closed again",
       "close the whole period with --again instead"},
  };
  TestFolder dir("kit");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request q;
    c.change(q.r);
    Result refused;
    RunOn(q.r, refused);
    EXPECT_EQ(kvalt_result_status(refused.p), KVALT_EXIT_REFUSED);
    const std::string error = kvalt_result_error(refused.p);
    const std::string hint = kvalt_result_hint(refused.p);
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_FALSE(CommandTalk(error)) << error;
    EXPECT_EQ(error.find(c.advice), std::string::npos) << error;
    EXPECT_NE(hint.find(c.advice), std::string::npos) << hint;
    EXPECT_EQ(refused.Joined(), "kvalt: " + error + "\n");
    // The command tells the hint, where it tells the refusal.
    std::vector<std::string> args = {"close",      "--db",           target_,   "--process",
                                     "CIERRE01",   "--payroll-type", "01",      "--payroll-class",
                                     "01",         "--year",         "2026",    "--month",
                                     "12",         "--period",       "1",       "--user",
                                     "ana",        "--quiet",        "--on-error", "stop"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CommandResult command = RunKvaltCommand(args, dir / "output.txt");
    EXPECT_EQ(command.status, KVALT_EXIT_REFUSED);
    EXPECT_NE(command.output.find("kvalt: " + hint + "\n"), std::string::npos) << command.output;
  }
  EXPECT_EQ(Count("PCID"), entries);
}

// A year, month or period that can name no period is refused as the
// command refuses it, in the same words, before anything is written; a
// request without a user names the login name in the journal, as the
// command does.
TEST_P(KitTest, TheRequestIsTakenAsTheCommandTakesIt) {
  struct Case {
    const char* option;
    const char* value;
    void (*set)(kvalt_request&, const char*);
  } cases[] = {
      {"--month", "13", [](kvalt_request& r, const char* v) { r.month = v; }},
      {"--month", "0", [](kvalt_request& r, const char* v) { r.month = v; }},
      {"--month", "012", [](kvalt_request& r, const char* v) { r.month = v; }},
      {"--year", "26", [](kvalt_request& r, const char* v) { r.year = v; }},
      {"--year", "2O26", [](kvalt_request& r, const char* v) { r.year = v; }},
      {"--period", "x", [](kvalt_request& r, const char* v) { r.period = v; }},
      {"--period", "", [](kvalt_request& r, const char* v) { r.period = v; }},
  };
  TestFolder dir("kit");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " '" + c.value + "'");
    Request q;
    c.set(q.r, c.value);
    Result refused;
    RunOn(q.r, refused);
    EXPECT_EQ(kvalt_result_status(refused.p), KVALT_EXIT_REFUSED) << refused.Joined();
    const std::string error = kvalt_result_error(refused.p);
    ASSERT_NE(error, "");
    std::vector<std::string> args = {"close",    "--db",           target_, "--process",
                                     "CIERRE01", "--payroll-type", "01",    "--payroll-class",
                                     "01",       "--year",         "2026",  "--month",
                                     "12",       "--period",       "1",     "--quiet"};
    args.insert(args.end(), {c.option, c.value});
    const CommandResult command = RunKvaltCommand(args, dir / "output.txt");
    EXPECT_EQ(command.status, KVALT_EXIT_REFUSED);
    EXPECT_NE(command.output.find(error), std::string::npos)
        << "kit: " << error << "\ncommand: " << command.output;
  }
  EXPECT_EQ(Count("PCID"), 0);

  const char* const saved = std::getenv("USER");
  const std::string user_before = saved ? saved : "";
  ASSERT_EQ(::setenv("USER", "kitlogin", 1), 0);
  for (const char* user : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(user ? "an empty user" : "no user");
    Request q;
    q.r.user = user;
    q.r.dry_run = 1;
    Result dry;
    RunOn(q.r, dry);
    EXPECT_EQ(kvalt_result_status(dry.p), KVALT_EXIT_DONE) << dry.Joined();
  }
  Request q;
  q.r.user = nullptr;
  Result closed;
  RunOn(q.r, closed);
  if (saved)
    ::setenv("USER", user_before.c_str(), 1);
  else
    ::unsetenv("USER");
  ASSERT_EQ(kvalt_result_status(closed.p), KVALT_EXIT_DONE) << closed.Joined();
  EXPECT_GT(Count("PCID"), 0);
  EXPECT_EQ(Count("PCID"), Count("PCID", "USUARIO = 'kitlogin'"));
}

// The counters have one name: the JSON report's totals are the kit's
// counters under the same names, per kind too, and the struct of counters
// holds what the names give.
TEST_P(KitTest, TheKitAndTheJsonReportNameEachCounterAlike) {
  TestFolder dir("kit");
  const std::string json = (dir / "close.json").string();
  const char* const paths[] = {json.c_str()};
  Request q;
  q.r.report_paths = paths;
  q.r.report_count = 1;
  Result closed;
  RunOn(q.r, closed);
  ASSERT_EQ(kvalt_result_status(closed.p), KVALT_EXIT_DONE) << closed.Joined();
  const nlohmann::json totals = nlohmann::json::parse(ReadFile(json))["run"]["totals"];
  ASSERT_GT(totals.size(), 10u);
  for (const auto& [name, value] : totals.items()) {
    SCOPED_TRACE(name);
    if (value.is_object()) {
      int64_t sum = 0;
      for (const auto& [kind, n] : value.items()) {
        EXPECT_EQ(closed.Counter((name + "." + kind).c_str()), n.get<int64_t>());
        sum += n.get<int64_t>();
      }
      EXPECT_EQ(closed.Counter(name.c_str()), sum);
    } else {
      EXPECT_EQ(closed.Counter(name.c_str()), value.is_boolean() ? int64_t{value.get<bool>()}
                                                                 : value.get<int64_t>());
    }
  }
  EXPECT_GT(closed.Counter("loans_removed_paid_off"), 0);
  const kvalt_counts* counts = kvalt_result_counts(closed.p);
  ASSERT_NE(counts, nullptr);
  EXPECT_EQ(counts->size, sizeof(kvalt_counts));
#define KVALT_COUNTER(name, form, runs, gloss) EXPECT_EQ(counts->name, closed.Counter(#name)) << #name;
#include "kvalt/counters.inc"
#undef KVALT_COUNTER
  EXPECT_EQ(kvalt_result_counts(nullptr), nullptr);
}

// A run refused on a handle the host keeps open leaves the database free
// for every other connection, as a refused command does.
TEST_P(KitTest, ARefusedRunOnAHandleLeavesTheDatabaseFree) {
  Request unknown;
  unknown.r.process = "CIERRE99";
  Result refused;
  RunOn(unknown.r, refused);
  ASSERT_EQ(kvalt_result_status(refused.p), KVALT_EXIT_REFUSED);
  Request close;
  Result elsewhere;
  ASSERT_EQ(kvalt_run_target(target_.c_str(), &close.r, &elsewhere.p), KVALT_OK);
  EXPECT_EQ(kvalt_result_status(elsewhere.p), KVALT_EXIT_DONE) << elsewhere.Joined();
  EXPECT_GT(Count("PCID"), 0);
}

// kvalt_db_init leaves a kvalt database as it is: its rows stay, and the
// kit opens it as before.
TEST_P(KitTest, InitLeavesAKvaltDatabaseAsItIs) {
  const Snapshot before = Take();
  ASSERT_EQ(kvalt_db_init(target_.c_str()), KVALT_OK) << kvalt_last_error();
  EXPECT_EQ(Differences(before, Take()), "");
  kvalt_db* again = nullptr;
  ASSERT_EQ(kvalt_db_open(target_.c_str(), &again), KVALT_OK) << kvalt_last_error();
  kvalt_db_close(again);
}

KVALT_SCENARIOS(KitTest);

// Calls that cannot be made fail with a status and a reason, and give no
// handle or result.
TEST(KitCalls, FailingCallsSayWhy) {
  Request q;
  kvalt_result* result = reinterpret_cast<kvalt_result*>(&q);
  kvalt_db* db = reinterpret_cast<kvalt_db*>(&q);
  EXPECT_EQ(kvalt_db_open(nullptr, &db), KVALT_E_ARGUMENT);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(kvalt_db_open("x.db", nullptr), KVALT_E_ARGUMENT);
  EXPECT_EQ(kvalt_run(nullptr, &q.r, &result), KVALT_E_ARGUMENT);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(kvalt_run_target(nullptr, &q.r, &result), KVALT_E_ARGUMENT);
  EXPECT_EQ(kvalt_run_target("x.db", nullptr, &result), KVALT_E_ARGUMENT);
  EXPECT_EQ(kvalt_run_target("x.db", &q.r, nullptr), KVALT_E_ARGUMENT);
  EXPECT_NE(std::string(kvalt_last_error()), "");

  // A request that is not whole, or asks what this library does not do.
  struct Case {
    const char* what;
    void (*change)(kvalt_request&);
    const char* reason;
  } cases[] = {
      {"no size", [](kvalt_request& r) { r.size = 0; }, "kvalt_request_init"},
      {"no process", [](kvalt_request& r) { r.process = nullptr; }, "no process"},
      {"on_error 7", [](kvalt_request& r) { r.on_error = 7; }, "on_error is 7"},
      {"jobs 65", [](kvalt_request& r) { r.jobs = 65; }, "jobs is 65: give 1 to 64"},
      {"jobs -1", [](kvalt_request& r) { r.jobs = -1; }, "jobs is -1"},
      {"partition 2 of 2",
       [](kvalt_request& r) {
         r.partition_index = 2;
         r.partition_count = 2;
       },
       "partition 2 of 2 is none"},
      {"partition 1 of the whole", [](kvalt_request& r) { r.partition_index = 1; },
       "partition 1 of 0 is none"},
      {"partition -1 of 3",
       [](kvalt_request& r) {
         r.partition_index = -1;
         r.partition_count = 3;
       },
       "partition -1 of 3 is none"},
      {"reports without paths", [](kvalt_request& r) { r.report_count = 1; }, "report_paths"},
  };
  TestFolder dir("kit");
  const std::string file = (dir / "payroll.db").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request bad;
    c.change(bad.r);
    result = reinterpret_cast<kvalt_result*>(&bad);
    EXPECT_EQ(kvalt_run_target(file.c_str(), &bad.r, &result), KVALT_E_ARGUMENT);
    EXPECT_EQ(result, nullptr);
    EXPECT_NE(std::string(kvalt_last_error()).find(c.reason), std::string::npos)
        << kvalt_last_error();
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A target that is no database kvalt can use is refused without being made,
// and its password is never repeated.
TEST(KitCalls, BadTargetsAreRefusedUnmade) {
  TestFolder dir("kit");
  const std::string missing = (dir / "missing.db").string();
  const std::string empty = (dir / "empty.db").string();
  {
    std::FILE* f = std::fopen(empty.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  for (const std::string& target : {missing, empty, std::string("pg://ana:secret@db/payroll"),
                                    std::string("ana:secret@db/payroll")}) {
    SCOPED_TRACE(target);
    kvalt_db* db = nullptr;
    EXPECT_EQ(kvalt_db_open(target.c_str(), &db), KVALT_E_OPEN);
    EXPECT_EQ(db, nullptr);
    const std::string why = kvalt_last_error();
    EXPECT_NE(why, "");
    EXPECT_EQ(why.find("secret"), std::string::npos) << why;
    // The same through a run: a refused result, the database left as it was.
    Request q;
    Result result;
    ASSERT_EQ(kvalt_run_target(target.c_str(), &q.r, &result.p), KVALT_OK);
    EXPECT_EQ(kvalt_result_status(result.p), KVALT_EXIT_REFUSED);
    EXPECT_EQ(std::string(kvalt_result_error(result.p)).find("secret"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

// kvalt_db_init makes a new database the kit opens and runs on; a missing
// one is told in the host's words, without the command's advice, and a
// target that is none is refused unmade.
TEST(KitCalls, InitMakesTheDatabaseTheKitOpens) {
  TestFolder dir("kit");
  const std::string file = (dir / "new.db").string();
  kvalt_db* db = nullptr;
  EXPECT_EQ(kvalt_db_open(file.c_str(), &db), KVALT_E_OPEN);
  const std::string missing = kvalt_last_error();
  EXPECT_NE(missing.find("does not exist"), std::string::npos) << missing;
  EXPECT_FALSE(CommandTalk(missing)) << missing;
  {
    Request q;
    Result refused;
    ASSERT_EQ(kvalt_run_target(file.c_str(), &q.r, &refused.p), KVALT_OK);
    EXPECT_FALSE(CommandTalk(kvalt_result_error(refused.p))) << kvalt_result_error(refused.p);
    EXPECT_NE(std::string(kvalt_result_hint(refused.p)).find("kvalt init --db " + file),
              std::string::npos)
        << kvalt_result_hint(refused.p);
  }
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_EQ(kvalt_db_init(file.c_str()), KVALT_OK) << kvalt_last_error();
  ASSERT_EQ(kvalt_db_open(file.c_str(), &db), KVALT_OK) << kvalt_last_error();
  // An empty payroll: no close process to close under.
  Request q;
  Result result;
  ASSERT_EQ(kvalt_run(db, &q.r, &result.p), KVALT_OK);
  EXPECT_EQ(kvalt_result_status(result.p), KVALT_EXIT_REFUSED);
  EXPECT_NE(std::string(kvalt_result_error(result.p)).find("in table PCI"), std::string::npos)
      << kvalt_result_error(result.p);
  kvalt_db_close(db);
  EXPECT_EQ(kvalt_db_init(file.c_str()), KVALT_OK) << kvalt_last_error();

  EXPECT_EQ(kvalt_db_init(nullptr), KVALT_E_ARGUMENT);
  const std::string folder = (dir / "no-such-folder" / "x.db").string();
  EXPECT_EQ(kvalt_db_init(folder.c_str()), KVALT_E_OPEN);
  EXPECT_NE(std::string(kvalt_last_error()), "");
  EXPECT_EQ(kvalt_db_init("pg://ana:secret@db/payroll"), KVALT_E_OPEN);
  const std::string why = kvalt_last_error();
  EXPECT_EQ(why.find("secret"), std::string::npos) << why;
  EXPECT_FALSE(CommandTalk(why)) << why;
  EXPECT_NE(why.find("the database target"), std::string::npos) << why;
}

// The headers' version is the library's, and its parts make it up.
TEST(KitCalls, TheVersionMacrosAreTheLibrarysVersion) {
  EXPECT_STREQ(kvalt_version(), KVALT_VERSION_STRING);
  EXPECT_EQ(std::to_string(KVALT_VERSION_MAJOR) + "." + std::to_string(KVALT_VERSION_MINOR) + "." +
                std::to_string(KVALT_VERSION_PATCH),
            KVALT_VERSION_STRING);
}

TEST(KitCalls, DatesToAndFromIsoText) {
  const std::pair<const char*, int32_t> days[] = {
      {"1800-01-01", 1},     {"1800-01-02", 2},       {"1800-03-01", 60},     {"1799-12-30", -1},
      {"2024-02-29", 81874}, {"0000-01-01", -657436}, {"9999-12-31", 2994988}};
  for (const auto& [text, day] : days) {
    SCOPED_TRACE(text);
    int32_t d = 12345;
    ASSERT_EQ(kvalt_date_from_iso(text, &d), KVALT_OK) << kvalt_last_error();
    EXPECT_EQ(d, day);
    char iso[11];
    ASSERT_EQ(kvalt_date_to_iso(d, iso, sizeof iso), KVALT_OK);
    EXPECT_STREQ(iso, text);
  }
  int32_t d = 7;
  EXPECT_EQ(kvalt_date_from_iso("", &d), KVALT_OK);
  EXPECT_EQ(d, 0);
  for (const char* bad : {"2026-02-30", "2026-13-01", "15.12.2026", "2026-12-1", "2026-12-15 ",
                          "2026-12-15T00:00", "+026-12-15", "1799-12-31", "infinity"}) {
    SCOPED_TRACE(bad);
    d = 7;
    EXPECT_EQ(kvalt_date_from_iso(bad, &d), KVALT_E_DATE);
    EXPECT_EQ(d, 0);
    EXPECT_NE(std::string(kvalt_last_error()).find(bad), std::string::npos);
  }
  char iso[11] = "x";
  EXPECT_EQ(kvalt_date_to_iso(0, iso, sizeof iso), KVALT_OK);
  EXPECT_STREQ(iso, "");
  EXPECT_EQ(kvalt_date_to_iso(2994989, iso, sizeof iso), KVALT_E_DATE);
  EXPECT_EQ(kvalt_date_to_iso(-657437, iso, sizeof iso), KVALT_E_DATE);
  EXPECT_EQ(kvalt_date_to_iso(1, iso, 10), KVALT_E_ARGUMENT);
  EXPECT_EQ(kvalt_date_from_iso(nullptr, &d), KVALT_E_ARGUMENT);
}

}  // namespace
}  // namespace kvalt::testing
