// The administrator's read-only views: kvalt runs, the journal's and the
// trace's filters and JSON on every backend; the laying out of lines to a
// width; and the pager, met on a pseudo-terminal as a user meets it.
#include <errno.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "admin/trace_view.h"
#include "admin/view_output.h"
#include "admin_helpers.h"
#include "data/text.h"
#include "test_folder.h"

extern char** environ;

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- Laying out to a width.

TEST(ViewLayout, CellsFitTheWidthAndNothingIsLost) {
  struct Case {
    const char* what;
    std::vector<Cell> cells;
    int width, indent;
    std::string want;
  };
  const Case cases[] = {
      {"no width: one line, cells padded", {{"ab", 4}, {"c", 0}}, 0, 2, "ab    c\n"},
      {"fits as it is", {{"ab", 4}, {"c", 0}}, 7, 2, "ab    c\n"},
      {"the next cell on a continuation", {{"abcd", 4}, {"efgh", 0}}, 8, 2, "abcd\n  efgh\n"},
      {"a wide cell broken at its blanks",
       {{"one two three four", 0}},
       10,
       2,
       "one two\n  three\n  four\n"},
      {"a word wider than a line is cut", {{"abcdefghij", 0}}, 4, 0, "abcd\nefgh\nij\n"},
      {"characters are counted, not bytes", {{"año", 4}, {"x", 0}}, 7, 2, "año   x\n"},
      {"flowing text starts on the line",
       {{"stamp", 6}, {"A=1 B=2 C=3 D=4", 0, true}},
       20,
       2,
       "stamp   A=1 B=2 C=3\n  D=4\n"},
      {"a cell that is not flowing moves whole",
       {{"stamp", 6}, {"A=1 B=2 C=3 D=4", 0}},
       20,
       2,
       "stamp\n  A=1 B=2 C=3 D=4\n"},
      {"trailing blanks are left out", {{"a", 10}, {"", 0}}, 0, 0, "a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = LayOut(c.cells, c.width, c.indent);
    EXPECT_EQ(got, c.want);
    for (const std::string& line : Lines(got)) {
      if (c.width > 0) {
        EXPECT_LE(Columns(line), c.width) << line;
      }
    }
    // Every character of every cell is there, in order.
    std::string all, shown;
    for (const Cell& cell : c.cells) all += cell.text;
    for (char ch : got)
      if (ch != ' ' && ch != '\n') shown += ch;
    all.erase(std::remove(all.begin(), all.end(), ' '), all.end());
    EXPECT_EQ(shown, all);
  }
}

TEST(ViewLayout, PagerAndWidthAsTheTerminalAndTheEnvironmentSay) {
  struct PagerCase {
    bool terminal, no_pager;
    const char *kvalt_pager, *pager;
    std::string want;
  };
  const PagerCase pagers[] = {
      {false, false, nullptr, "less", ""},      // piped: never
      {true, true, "most", "less", ""},         // --no-pager
      {true, false, nullptr, nullptr, "less"},  // the default
      {true, false, nullptr, "most -s", "most -s"},
      {true, false, "pg", "most", "pg"},    // KVALT_PAGER first
      {true, false, "", "most", ""},        // set empty: none
      {true, false, nullptr, " cat ", ""},  // cat is no pager
      {true, false, nullptr, "", ""},
  };
  for (const PagerCase& c : pagers)
    EXPECT_EQ(PagerCommand(c.terminal, c.no_pager, c.kvalt_pager, c.pager), c.want)
        << c.terminal << c.no_pager << (c.kvalt_pager ? c.kvalt_pager : "-") << "/"
        << (c.pager ? c.pager : "-");
  EXPECT_EQ(ViewWidth(false, 120, "100"), 0);  // piped: whole lines
  EXPECT_EQ(ViewWidth(true, 120, "100"), 120);
  EXPECT_EQ(ViewWidth(true, 0, "100"), 100);
  EXPECT_EQ(ViewWidth(true, 0, "wide"), 80);
  EXPECT_EQ(ViewWidth(true, 0, nullptr), 80);
}

TEST(TraceMatch, WholeWordsAndOpeningWords) {
  EXPECT_TRUE(NamesWord("MLQ.N_PRESTAMO = 'P0000001' AND", "P0000001"));
  EXPECT_TRUE(NamesWord(" MSP:N_PRESTAMO P0000001", "P0000001"));
  EXPECT_FALSE(NamesWord("MSP:N_PRESTAMO P00000012 ", "P0000001"));
  EXPECT_FALSE(NamesWord("XP0000001", "P0000001"));
  EXPECT_TRUE(NamesWord("x XP0000001 P0000001", "P0000001"));  // a later whole one
  EXPECT_TRUE(OpensWith(" KAPITAL WVALOR[1] 10", "kapital"));
  EXPECT_TRUE(OpensWith(" FILTRO MLQ SELECT", "FILTRO MLQ"));
  EXPECT_TRUE(OpensWith(" FILTRO COUNT PCD", "FILTRO"));
  EXPECT_FALSE(OpensWith(" FILTRO COUNT PCD", "FILTRO MLQ"));
  EXPECT_FALSE(OpensWith("FILTRADO MSP", "FILTR"));
  EXPECT_FALSE(OpensWith("   ", "FILTRO"));
}

// ---- The views on a closed demo payroll, on every backend.

class ViewsTest : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(LoadDemo(*backend, NoDate(), 400, 11), "");
  }
  struct Out {
    int status = -1;
    std::string out, err;
  };
  // The command with its standard output and error apart.
  Out Kvalt(const std::vector<std::string>& args) {
    const fs::path out = dir_ / ("out-" + std::to_string(runs_)),
                   err = dir_ / ("err-" + std::to_string(runs_));
    ++runs_;
    ChildEnd end =
        RunCommand(args, {"KVALT_TEST_ERR=" + err.string()}, out, std::chrono::seconds(300),
                   {"sh", "-c", "exec \"$0\" \"$@\" 2>\"$KVALT_TEST_ERR\""});
    return {end.exited ? end.status : -1, end.output, ReadFile(err)};
  }
  Out Run(const std::string& verb, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {verb,       "--db",           target_,      "--process",
                                     "CIERRE01", "--payroll-type", "01",         "--payroll-class",
                                     "01",       "--year",         "2026",       "--month",
                                     "12",       "--period",       "1",          "--user",
                                     "ana",      "--quiet",        "--on-error", "stop"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Kvalt(args);
  }
  Out View(const std::string& command, std::vector<std::string> extra) {
    std::vector<std::string> args = {command, "--db", target_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Kvalt(args);
  }
  json Json(const std::string& command, std::vector<std::string> extra) {
    extra.push_back("--json");
    Out r = View(command, extra);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    json j = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_array()) << r.out;
    return j.is_array() ? j : json::array();
  }
  // The stamps of the journal entries a statement's condition picks,
  // newest first.
  std::vector<std::string> Stamps(const std::string& where) {
    std::vector<std::string> out;
    for (auto& r : Rows("SELECT CNSPCID FROM PCID WHERE " + where + " ORDER BY CNSPCID DESC"))
      out.push_back(r[0]);
    return out;
  }
  static std::vector<std::string> StampsOf(const json& entries) {
    std::vector<std::string> out;
    for (const json& e : entries) out.push_back(e.at("stamp").get<std::string>());
    return out;
  }
  std::string L(const std::string& v) { return backend->tables().FNSQLFMT(v); }

  TestFolder dir_{"views"};
  int runs_ = 0;
};

// Every run is listed, newest first, with what its record holds; the
// filters keep the runs of their payroll and period; the text names the
// same runs in the same order.
TEST_P(ViewsTest, RunsListsTheRecordsNewestFirst) {
  ASSERT_EQ(Run("close").status, 0);
  const int64_t entries = Count("PCID");
  ASSERT_EQ(Run("reverse").status, 0);
  ASSERT_EQ(Run("close").status, 0);

  json runs = Json("runs", {});
  ASSERT_EQ(runs.size(), 3u);
  const char* const directions[] = {"forward", "reverse", "forward"};
  auto stored = Rows("SELECT RUN_ID, LOANS_SELECTED, LOANS_CHANGED, ENTRIES, STARTED FROM KVRUN");
  ASSERT_EQ(stored.size(), 3u);
  std::map<std::string, std::vector<std::string>> by_id;
  for (auto& r : stored) by_id[r[0]] = r;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const json& r = runs[i];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r.at("direction"), directions[i]);
    EXPECT_EQ(r.at("outcome"), "finished");
    EXPECT_EQ(r.at("user"), "ana");
    EXPECT_EQ(r.at("process"), "CIERRE01");
    EXPECT_EQ(r.at("period"), "1");
    EXPECT_TRUE(r.at("partition").is_null());
    EXPECT_TRUE(r.at("ended_utc").is_string());
    const auto& row = by_id.at(r.at("run_id").get<std::string>());
    EXPECT_EQ(r.at("loans_selected").get<int64_t>(), std::stoll(row[1]));
    EXPECT_EQ(r.at("loans_changed").get<int64_t>(), std::stoll(row[2]));
    EXPECT_EQ(r.at("started_utc"), row[4]);
    EXPECT_EQ(r.at("journal_entries").get<int64_t>(), std::stoll(row[3]));
    // A close counts what it wrote; a reversal what it undid.
    if (i != 1) {
      EXPECT_EQ(r.at("journal_entries").get<int64_t>(), entries);
    }
  }
  EXPECT_GT(runs[0].at("loans_selected").get<int64_t>(), 0);
  EXPECT_NE(runs[0].at("run_id"), runs[2].at("run_id"));
  EXPECT_GE(runs[0].at("started_utc").get<std::string>(),
            runs[2].at("started_utc").get<std::string>());

  EXPECT_EQ(Json("runs", {"--payroll-type", "01", "--payroll-class", "01", "--year", "2026",
                          "--month", "12", "--period", "1"})
                .size(),
            3u);
  EXPECT_EQ(Json("runs", {"--period", "2"}).size(), 0u);
  EXPECT_EQ(Json("runs", {"--payroll-type", "02"}).size(), 0u);

  Out text = View("runs", {"--payroll-type", "01"});
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> heads;
  for (const std::string& l : Lines(text.out))
    if (l.find("  01/01 2026/12/1  CIERRE01  ") != std::string::npos) heads.push_back(l);
  ASSERT_EQ(heads.size(), 3u) << text.out;
  EXPECT_NE(heads[0].find("forward  finished"), std::string::npos) << heads[0];
  EXPECT_NE(heads[1].find("reverse  finished"), std::string::npos) << heads[1];
  for (std::size_t i = 0; i < runs.size(); ++i)
    EXPECT_NE(text.out.find("run id: " + runs[i].at("run_id").get<std::string>()),
              std::string::npos);
  EXPECT_NE(text.out.find("\n3 runs\n"), std::string::npos) << text.out;
}

// A loan's, an employee's and some kinds' entries are exactly those the
// journal holds, newest first, with what each saved; a kind that does not
// exist is refused naming those that do.
TEST_P(ViewsTest, JournalFiltersByLoanEmployeeAndKind) {
  ASSERT_EQ(Run("close").status, 0);
  // A loan with several entries, and its employee.
  auto busy = Rows(
      "SELECT CNSDEMODULO, EMPLEADO FROM PCID WHERE CIERREDE = 'PUTLIB' "
      "GROUP BY CNSDEMODULO, EMPLEADO ORDER BY COUNT(*) DESC, CNSDEMODULO");
  ASSERT_FALSE(busy.empty());
  const std::string loan = busy[0][0], employee = busy[0][1];

  json of_loan = Json("journal", {"--loan", loan});
  EXPECT_EQ(StampsOf(of_loan), Stamps("CNSDEMODULO = " + L(loan)));
  ASSERT_GT(of_loan.size(), 2u);
  for (const json& e : of_loan) {
    EXPECT_EQ(e.at("loan"), loan);
    EXPECT_EQ(e.at("employee"), employee);
  }
  // What an installment's entry saved, in full.
  auto lib = Rows(
      "SELECT CNSPCID, CUOTA_P, VALOR, ACUM_PAG FROM PCID WHERE CIERREDE = 'PUTLIB' "
      "AND CNSDEMODULO = " +
      L(loan) + " ORDER BY CNSPCID");
  ASSERT_FALSE(lib.empty());
  for (const json& e : of_loan)
    if (e.at("stamp") == lib[0][0]) {
      EXPECT_EQ(e.at("kind"), "PUTLIB");
      EXPECT_EQ(e.at("saved").at("CUOTA_P"), lib[0][1]);
      EXPECT_DOUBLE_EQ(e.at("saved").at("VALOR").get<double>(), std::stod(lib[0][2]));
      EXPECT_DOUBLE_EQ(e.at("saved").at("ACUM_PAG").get<double>(), std::stod(lib[0][3]));
    }

  EXPECT_EQ(StampsOf(Json("journal", {"--employee", employee})),
            Stamps("EMPLEADO = " + L(employee)));
  EXPECT_EQ(StampsOf(Json("journal", {"--kind", "putlib", "--kind", "ADDLIB"})),
            Stamps("CIERREDE IN ('PUTLIB', 'ADDLIB')"));
  EXPECT_EQ(StampsOf(Json("journal", {"--loan", loan, "--kind", "MSP", "--month", "12"})),
            Stamps("CNSDEMODULO = " + L(loan) + " AND CIERREDE = 'MSP'"));
  EXPECT_EQ(Json("journal", {"--loan", "NO-SUCH-LOAN"}).size(), 0u);

  // The counts by kind of one loan, as JSON and as text.
  json summary = Json("journal", {"--loan", loan, "--summary"});
  std::map<std::string, int64_t> counted, stored;
  for (const json& k : summary) counted[k.at("kind")] = k.at("entries").get<int64_t>();
  for (auto& r : Rows("SELECT CIERREDE, COUNT(*) FROM PCID WHERE CNSDEMODULO = " + L(loan) +
                      " GROUP BY CIERREDE"))
    stored[r[0]] = std::stoll(r[1]);
  EXPECT_EQ(counted, stored);

  Out text = View("journal", {"--loan", loan});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("loan " + loan + ", newest first"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n" + std::to_string(of_loan.size()) + " entries\n"), std::string::npos)
      << text.out;

  Out bad = View("journal", {"--kind", "PUTLIBS"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("kvalt: there is no kind of journal entry PUTLIBS; the kinds are: MSP "
                         "(loan's columns changed), BORRAMSP"),
            std::string::npos)
      << bad.err;
}

// A run's entries are those its record's stamps bound in its period, of
// its partition's employees: a close on top of another shows only its own;
// a reversal's are gone, and says so; an unknown run is refused.
TEST_P(ViewsTest, JournalOfOneRun) {
  ASSERT_EQ(Run("close").status, 0);
  const int64_t first_close = Count("PCID");
  // Another close on top (--again) of the same period writes entries of
  // its own after the first close's.
  ASSERT_EQ(Run("close", {"--again"}).status, 0);
  ASSERT_GT(Count("PCID"), first_close);
  json runs = Json("runs", {});
  ASSERT_EQ(runs.size(), 2u);
  const std::string again = runs[0].at("run_id"), first = runs[1].at("run_id");

  json of_first = Json("journal", {"--run", first});
  EXPECT_EQ(static_cast<int64_t>(of_first.size()), first_close);
  EXPECT_EQ(static_cast<int64_t>(of_first.size()), runs[1].at("journal_entries").get<int64_t>());
  json of_again = Json("journal", {"--run", again});
  EXPECT_EQ(static_cast<int64_t>(of_again.size()), runs[0].at("journal_entries").get<int64_t>());
  EXPECT_EQ(static_cast<int64_t>(of_first.size() + of_again.size()), Count("PCID"));
  const std::vector<std::string> first_stamps = StampsOf(of_first);
  const std::set<std::string> earlier(first_stamps.begin(), first_stamps.end());
  for (const std::string& s : StampsOf(of_again)) EXPECT_EQ(earlier.count(s), 0u) << s;

  // A run record of partition 0 of 2 whose stamps span every entry, as
  // when the partitions close at the same time: only its employees'.
  Exec(
      "INSERT INTO KVRUN (RUN_ID, PROCESO, TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, DIRECTION, "
      "USUARIO, HOST, PID, STARTED, ENDED, OUTCOME, FIRST_CNSPCID, LAST_CNSPCID, LOANS_SELECTED, "
      "LOANS_PROCESSED, LOANS_CHANGED, LOANS_REMOVED, LOANS_MARKED, LOANS_NOT_CLOSED, ENTRIES, "
      "FAILED_STEPS, MESSAGE) SELECT 'part-0', 'CIERRE01', '01', '01', '2026', '12', '1', "
      "'forward', 'ana', 'h', 1, '2026-12-22 10:00:00.000000', '2026-12-22 10:00:01.000000', "
      "'finished', MIN(CNSPCID), MAX(CNSPCID), 0, 0, 0, 0, 0, 0, 0, 0, 'partition 0 of 2' "
      "FROM PCID");
  json part = Json("journal", {"--run", "part-0"});
  int64_t theirs = 0;
  for (auto& r : Rows("SELECT EMPLEADO FROM PCID"))
    if (r[0].empty() || EmployeeHash(r[0]) % 2 == 0) ++theirs;
  EXPECT_EQ(static_cast<int64_t>(part.size()), theirs);
  EXPECT_LT(theirs, Count("PCID"));
  for (const json& e : part)
    EXPECT_EQ(EmployeeHash(e.at("employee").get<std::string>()) % 2, 0u) << e.dump();
  json part_summary = Json("journal", {"--run", "part-0", "--summary"});
  int64_t summed = 0;
  for (const json& k : part_summary) summed += k.at("entries").get<int64_t>();
  EXPECT_EQ(summed, theirs);

  ASSERT_EQ(Run("reverse").status, 0);
  json after = Json("runs", {"--period", "1"});
  ASSERT_EQ(after.size(), 4u);
  ASSERT_EQ(after[0].at("direction"), "reverse");
  Out reversal = View("journal", {"--run", after[0].at("run_id")});
  EXPECT_EQ(reversal.status, 0) << reversal.err;
  EXPECT_NE(reversal.err.find("is a reversal: it deleted the entries it undid"), std::string::npos)
      << reversal.err;
  EXPECT_NE(reversal.out.find("\n0 entries\n"), std::string::npos) << reversal.out;

  Out unknown = View("journal", {"--run", "no-such-run"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("kvalt: there is no run no-such-run in table KVRUN"),
            std::string::npos)
      << unknown.err;

  // A run that recorded no end cannot be told from its period's others.
  Exec(
      "UPDATE KVRUN SET ENDED = '', OUTCOME = 'started', FIRST_CNSPCID = '', LAST_CNSPCID = '' "
      "WHERE RUN_ID = 'part-0'");
  Out killed = View("journal", {"--run", "part-0"});
  EXPECT_EQ(killed.status, 2);
  EXPECT_NE(killed.err.find("recorded no end (still running, or killed)"), std::string::npos)
      << killed.err;
}

// The trace's lines of a run are the lines its command inserted, stamped
// with its id by the table layer: two closes of different periods and a
// reversal each get exactly their own, in the order they were written,
// whatever else the log holds; a line inserted by no command's run is of
// none; an unknown run is refused as the journal refuses it.
TEST_P(ViewsTest, TraceOfOneRun) {
  auto close_period = [&](const std::string& verb, const std::string& period) {
    std::vector<std::string> args = {verb,       "--db",           target_,      "--process",
                                     "CIERRE01", "--payroll-type", "01",         "--payroll-class",
                                     "01",       "--year",         "2026",       "--month",
                                     "12",       "--period",       period,       "--user",
                                     "ana",      "--quiet",        "--on-error", "stop",
                                     "--trace"};
    Out r = Kvalt(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return TraceLines().size();
  };
  auto texts = [](const json& lines) {
    std::vector<std::string> out;
    for (const json& l : lines) out.push_back(l.at("text"));
    return out;
  };
  const std::size_t after_first = close_period("close", "1");
  // A line another program wrote between the runs.
  Exec("INSERT INTO RRU (LINEA) VALUES ('WRITTEN BY ANOTHER PROGRAM')");
  const std::size_t after_second = close_period("close", "2");
  const std::size_t after_reversal = close_period("reverse", "2");
  // A line the table layer inserts outside a command's run.
  Clear(records.RRU);
  records.RRU.LINEA = "WRITTEN BY A HOST";
  backend->tables().InsertRow(Table::RRU);
  ASSERT_EQ(backend->tables().ErrorText(), "");
  ASSERT_EQ(backend->tables().Flush(), "");
  const std::vector<std::string> all = TraceLines();
  ASSERT_EQ(all.size(), after_reversal + 1);
  ASSERT_GT(after_first, 0u);
  ASSERT_GT(after_second, after_first + 1);
  ASSERT_GT(after_reversal, after_second);

  json runs = Json("runs", {});
  ASSERT_EQ(runs.size(), 3u);
  ASSERT_EQ(runs[0].at("direction"), "reverse");
  const std::string reversal = runs[0].at("run_id"), second = runs[1].at("run_id"),
                    first = runs[2].at("run_id");
  auto part = [&](std::size_t from, std::size_t to) {
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                    all.begin() + static_cast<std::ptrdiff_t>(to));
  };
  EXPECT_EQ(texts(Json("trace", {"--run", first})), part(0, after_first));
  EXPECT_EQ(texts(Json("trace", {"--run", second})), part(after_first + 1, after_second));
  EXPECT_EQ(texts(Json("trace", {"--run", reversal})), part(after_second, after_reversal));
  EXPECT_EQ(Count("RRU", "KVRUN_ID = ''"), 2);
  // With the other filters: the run's lines of the kind, and the last of them.
  std::vector<std::string> finished;
  for (const std::string& l : part(after_first + 1, after_second))
    if (OpensWith(l, "FINALIZO")) finished.push_back(l);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(texts(Json("trace", {"--run", second, "--kind", "finalizo"})), finished);
  EXPECT_EQ(texts(Json("trace", {"--run", first, "--tail", "2"})),
            part(after_first - 2, after_first));
  Out text = View("trace", {"--run", reversal, "--no-pager"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(Lines(text.out), part(after_second, after_reversal));

  Out unknown = View("trace", {"--run", "no-such-run"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("kvalt: there is no run no-such-run in table KVRUN"),
            std::string::npos)
      << unknown.err;

  // A run that traced nothing is told so.
  ASSERT_EQ(Run("reverse").status, 0);
  const std::string untraced = Json("runs", {})[0].at("run_id");
  Out quiet = View("trace", {"--run", untraced});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_NE(quiet.err.find("kvalt: run " + untraced + " wrote no trace line"), std::string::npos)
      << quiet.err;

  // A close on several connections: every worker's lines carry the run.
  if (Db().server) {
    const std::size_t before = TraceLines().size();
    ASSERT_EQ(Run("close", {"--trace", "--jobs", "3"}).status, 0);
    const std::string parallel = Json("runs", {})[0].at("run_id");
    const std::vector<std::string> now = TraceLines();
    ASSERT_GT(now.size(), before);
    EXPECT_EQ(Json("trace", {"--run", parallel}).size(), now.size() - before);
  }
}

// --run last names the newest run in write order, as kvalt runs lists it
// first, even when its clock stood behind an earlier run's; the trace and
// the journal then keep that run's lines alone. Before any run, both say
// there is none.
TEST_P(ViewsTest, RunLastIsTheNewestRunInWriteOrder) {
  for (const char* view : {"trace", "journal"}) {
    SCOPED_TRACE(view);
    Out none = View(view, {"--run", "last"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("kvalt: there is no run in table KVRUN yet, so --run last names none"),
              std::string::npos)
        << none.err;
  }
  auto close_period = [&](const std::string& period) {
    Out r = Kvalt({"close",    "--db",           target_,      "--process",
                   "CIERRE01", "--payroll-type", "01",         "--payroll-class",
                   "01",       "--year",         "2026",       "--month",
                   "12",       "--period",       period,       "--user",
                   "ana",      "--quiet",        "--on-error", "stop",
                   "--trace"});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  close_period("1");
  close_period("2");
  json runs = Json("runs", {});
  ASSERT_EQ(runs.size(), 2u);
  const std::string newest = runs[0].at("run_id"), older = runs[1].at("run_id");
  // The newest run's clock set back behind the older's.
  Exec(
      "UPDATE KVRUN SET STARTED = '2000-01-01 00:00:00.000000', ENDED = '2000-01-01 "
      "00:00:01.000000' WHERE RUN_ID = " +
      L(newest));
  ASSERT_EQ(Json("runs", {})[0].at("run_id"), newest);

  const json trace_last = Json("trace", {"--run", "last"});
  EXPECT_FALSE(trace_last.empty());
  EXPECT_EQ(trace_last, Json("trace", {"--run", newest}));
  EXPECT_NE(trace_last, Json("trace", {"--run", older}));
  EXPECT_LT(trace_last.size(), TraceLines().size());

  const json journal_last = Json("journal", {"--run", "last"});
  EXPECT_FALSE(journal_last.empty());
  EXPECT_EQ(journal_last, Json("journal", {"--run", newest}));
  for (const json& e : journal_last) EXPECT_EQ(e.at("period"), "2") << e.dump();
  Out heading = View("journal", {"--run", "last", "--no-pager"});
  EXPECT_EQ(heading.status, 0) << heading.err;
  EXPECT_NE(heading.out.find("run " + newest + " "), std::string::npos) << heading.out;
}

// A trace table made before its lines named their run is refused, by the
// views as by the close, until kvalt init adds the column at its end; the
// lines it held are then of no run, and a close's lines after it of the
// close's run.
TEST_P(ViewsTest, TraceMadeBeforeItsRunColumnGetsItFromInit) {
  if (Db().server) {
    Exec("ALTER TABLE RRU DROP COLUMN KVRUN_ID");
  } else {
    Exec("DROP TABLE RRU");
    Exec("CREATE TABLE RRU (LINEA TEXT NOT NULL DEFAULT '', SEC INTEGER PRIMARY KEY)");
  }
  Exec("INSERT INTO RRU (LINEA) VALUES ('OLD LINE 1')");
  Exec("INSERT INTO RRU (LINEA) VALUES ('OLD LINE 2')");
  const std::string asked = backend->CheckSchema();
  EXPECT_NE(asked.find("table RRU"), std::string::npos) << asked;
  EXPECT_NE(asked.find("has no column KVRUN_ID"), std::string::npos) << asked;
  EXPECT_NE(asked.find("run kvalt init with the same --db"), std::string::npos) << asked;
  Out trace = View("trace", {});
  EXPECT_EQ(trace.status, 2) << trace.err;
  EXPECT_NE(trace.err.find("has no column KVRUN_ID"), std::string::npos) << trace.err;
  Out refused = Run("close", {"--trace"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(Count("KVRUN"), 0);
  EXPECT_EQ(Count("RRU"), 2);

  for (int pass = 0; pass < 2; ++pass) {  // a second init changes nothing
    Out init = View("init", {});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(backend->CheckSchema(), "");
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{"OLD LINE 1", "OLD LINE 2"}));
    EXPECT_EQ(Count("RRU", "KVRUN_ID = ''"), 2);
  }
  ASSERT_EQ(Run("close", {"--trace"}).status, 0);
  const std::string id = Json("runs", {})[0].at("run_id");
  const std::vector<std::string> all = TraceLines();
  ASSERT_GT(all.size(), 2u);
  std::vector<std::string> of_run;
  for (const json& l : Json("trace", {"--run", id})) of_run.push_back(l.at("text"));
  EXPECT_EQ(of_run, std::vector<std::string>(all.begin() + 2, all.end()));
}

// The trace's lines of a loan or employee are those whose text names it
// whole; of a kind, those opening with its words; --tail keeps the last of
// those; JSON holds each line in full.
TEST_P(ViewsTest, TraceFiltersByTheWordsOfItsLines) {
  ASSERT_EQ(Run("close", {"--trace"}).status, 0);
  const std::vector<std::string> all = TraceLines();
  auto texts = [](const json& lines) {
    std::vector<std::string> out;
    for (const json& l : lines) out.push_back(l.at("text"));
    return out;
  };
  auto where = [&](const std::regex& re) {
    std::vector<std::string> out;
    for (const std::string& l : all)
      if (std::regex_search(l, re)) out.push_back(l);
    return out;
  };
  EXPECT_EQ(texts(Json("trace", {})), all);
  // P0000001 is also the start of P0000010 to P0000019, which the trace names.
  ASSERT_FALSE(where(std::regex("P000001[0-9]")).empty());
  const std::vector<std::string> loan =
      where(std::regex("(^|[^A-Za-z0-9_])P0000001($|[^A-Za-z0-9_])"));
  ASSERT_GE(loan.size(), 2u);
  EXPECT_EQ(texts(Json("trace", {"--loan", "P0000001"})), loan);
  const std::string employee = Value("SELECT EMPLEADO FROM MSP WHERE N_PRESTAMO = 'P0000001'");
  if (!employee.empty()) {
    const std::vector<std::string> of_employee =
        where(std::regex("(^|[^A-Za-z0-9_])" + employee + "($|[^A-Za-z0-9_])"));
    EXPECT_EQ(texts(Json("trace", {"--employee", employee})), of_employee);
  }
  const std::vector<std::string> postings = where(std::regex("^ *(KAPITAL|INTERESES) "));
  ASSERT_GT(postings.size(), 3u);
  EXPECT_EQ(texts(Json("trace", {"--kind", "kapital", "--kind", "Intereses"})), postings);
  EXPECT_EQ(texts(Json("trace", {"--kind", "KAPITAL", "--kind", "INTERESES", "--tail", "2"})),
            std::vector<std::string>(postings.end() - 2, postings.end()));
  EXPECT_EQ(texts(Json("trace", {"--tail", "3"})),
            std::vector<std::string>(all.end() - 3, all.end()));

  Out none = View("trace", {"--loan", "NO-SUCH-LOAN"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("kvalt: no trace line matches"), std::string::npos) << none.err;
  // A loan number holding LIKE's own characters matches only itself.
  for (const char* pattern : {"P00000_1", "P%"}) {
    Out r = View("trace", {"--loan", pattern, "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[]\n") << pattern;
  }
}

KVALT_SCENARIOS(ViewsTest);

// ---- On a terminal.

struct Screen {
  int status = -1;
  std::string text;  // what the terminal received, without carriage returns
};

// Runs the command on a new pseudo-terminal of `columns` columns, with the
// environment's PAGER, KVALT_PAGER, LESS, LV and COLUMNS replaced by `env`,
// and reads the terminal until the command and its pager have closed it.
Screen OnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  int columns) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('='));
    if (name != "PAGER" && name != "KVALT_PAGER" && name != "LESS" && name != "LV" &&
        name != "COLUMNS")
      vars.push_back(v);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp, argv;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = KVALT_COMMAND;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = 24;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  Screen s;
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return s;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      s.text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: every end of the terminal is closed
    }
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  ::close(master);
  s.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  s.text.erase(std::remove(s.text.begin(), s.text.end(), '\r'), s.text.end());
  return s;
}

class TerminalViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandResult demo =
        RunKvaltCommand({"demo", "--db", db_.string(), "--loans", "400"}, dir_ / "demo.txt");
    ASSERT_EQ(demo.status, 0) << demo.output;
    CommandResult close =
        RunKvaltCommand({"close", "--db", db_.string(), "--process", "CIERRE01", "--payroll-type",
                         "01", "--payroll-class", "01", "--year", "2026", "--month", "12",
                         "--period", "1", "--quiet", "--trace"},
                        dir_ / "close.txt");
    ASSERT_EQ(close.status, 0) << close.output;
    // A pager that tells what it was given and keeps what it reads.
    WriteScript(pager_, "printf 'fake pager: LESS=%s LV=%s\\n' \"$LESS\" \"$LV\"\ncat > \"$1\"\n");
  }
  void WriteScript(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::string> Journal(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"journal", "--db", db_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string Pager() const { return pager_.string() + " " + paged_.string(); }

  TestFolder dir_{"terminal"};
  fs::path db_ = dir_ / "demo.db";
  fs::path pager_ = dir_ / "pager.sh";
  fs::path paged_ = dir_ / "paged.txt";
};

// On a terminal the view goes through PAGER, which gets LESS=FRX and
// LV=-c unless they are set; KVALT_PAGER comes before PAGER; what the
// pager reads is laid out to the terminal's width.
TEST_F(TerminalViewsTest, LongOutputGoesThroughThePager) {
  Screen s = OnTerminal(Journal(), {"PAGER=" + Pager()}, 60);
  EXPECT_EQ(s.status, 0) << s.text;
  EXPECT_EQ(s.text, "fake pager: LESS=FRX LV=-c\n");
  const std::string paged = ReadFile(paged_);
  const std::vector<std::string> lines = Lines(paged);
  ASSERT_GT(lines.size(), 100u);
  EXPECT_EQ(lines.front().rfind("journal of every process and period", 0), 0u) << lines.front();
  EXPECT_NE(paged.find(" entries\n"), std::string::npos);
  for (const std::string& l : lines) EXPECT_LE(Columns(l), 60) << l;

  fs::remove(paged_);
  s = OnTerminal(Journal(), {"PAGER=no-such-pager-here", "KVALT_PAGER=" + Pager(), "LESS=-S"}, 60);
  EXPECT_EQ(s.status, 0) << s.text;
  EXPECT_EQ(s.text, "fake pager: LESS=-S LV=-c\n");
  EXPECT_EQ(ReadFile(paged_), paged);
}

// --no-pager, PAGER=cat or empty, and JSON on a terminal: written to the
// terminal itself, laid out to its width (JSON whole); piped, never paged
// and never cut, whatever COLUMNS says.
TEST_F(TerminalViewsTest, WithoutAPagerLinesFitTheTerminalAndPipedOnesAreWhole) {
  for (const std::vector<std::string>& env : std::vector<std::vector<std::string>>{
           {"PAGER=" + Pager(), "COLUMNS=200"}, {"PAGER=cat"}, {"PAGER="}}) {
    const bool flag = env.size() == 2;
    Screen s = OnTerminal(Journal(flag ? std::vector<std::string>{"--no-pager", "--kind", "MSP"}
                                       : std::vector<std::string>{"--kind", "MSP"}),
                          env, 50);
    SCOPED_TRACE(env[0]);
    EXPECT_EQ(s.status, 0);
    EXPECT_FALSE(fs::exists(paged_));
    EXPECT_EQ(s.text.find("fake pager"), std::string::npos);
    const std::vector<std::string> lines = Lines(s.text);
    ASSERT_GT(lines.size(), 10u) << s.text;
    EXPECT_NE(s.text.find("IND_PAG="), std::string::npos);
    for (const std::string& l : lines) EXPECT_LE(Columns(l), 50) << l;
  }
  Screen as_json = OnTerminal(Journal({"--json", "--kind", "MSP"}), {"PAGER=cat"}, 50);
  EXPECT_EQ(as_json.status, 0);
  EXPECT_TRUE(json::parse(as_json.text, nullptr, false).is_array()) << as_json.text;

  // Piped: the pager is left alone and a line holds its whole entry.
  const fs::path out = dir_ / "piped.txt";
  ChildEnd piped = RunCommand(Journal({"--kind", "MSP"}), {"PAGER=" + Pager(), "COLUMNS=50"}, out);
  EXPECT_EQ(piped.status, 0) << piped.output;
  EXPECT_FALSE(fs::exists(paged_));
  std::size_t longest = 0;
  for (const std::string& l : Lines(piped.output)) {
    longest = std::max(longest, l.size());
    if (l.find("  MSP  ") != std::string::npos) {
      EXPECT_NE(l.find("ACUM_IC="), std::string::npos) << l;
    }
  }
  EXPECT_GT(longest, 100u);
}

// A pager quit before the end (here after one line) ends the view as done,
// with no word of a broken pipe; a pager that cannot be found is named, and
// the view is written to the terminal instead.
TEST_F(TerminalViewsTest, AQuitPagerEndsTheViewAndAMissingOneIsNamed) {
  WriteScript(pager_, "head -n 1 > \"$1\"\n");
  Screen quit = OnTerminal(Journal(), {"PAGER=" + Pager()}, 80);
  EXPECT_EQ(quit.status, 0) << quit.text;
  EXPECT_EQ(quit.text, "");
  EXPECT_EQ(ReadFile(paged_), "journal of every process and period, newest first\n");

  Screen trace = OnTerminal({"trace", "--db", db_.string()}, {"PAGER=" + Pager()}, 80);
  EXPECT_EQ(trace.status, 0) << trace.text;
  EXPECT_EQ(trace.text, "");

  Screen missing = OnTerminal(Journal({"--kind", "MSP"}), {"PAGER=/no/such/pager -x"}, 80);
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.text.rfind("kvalt: the pager '/no/such/pager -x' (PAGER) cannot be found; "
                               "writing to the terminal\n",
                               0),
            0u)
      << missing.text;
  EXPECT_NE(missing.text.find(" entries\n"), std::string::npos);

  // Runs and the trace go through the pager as the journal does.
  WriteScript(pager_, "cat > \"$1\"\n");
  Screen runs = OnTerminal({"runs", "--db", db_.string()}, {"PAGER=" + Pager()}, 80);
  EXPECT_EQ(runs.status, 0);
  EXPECT_EQ(runs.text, "");
  EXPECT_NE(ReadFile(paged_).find("\n1 run\n"), std::string::npos) << ReadFile(paged_);
}

}  // namespace
}  // namespace kvalt::testing
