// Bad input, one table of cases: each row puts one input where it enters
// (stored by another client, given to the command, a setting, the schema),
// runs the close and says what the run must answer in clear words, and the
// proof that nothing was lost: the reversal gives every table back, or the
// run changed nothing at all. Nothing may crash, hang or write half a row.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

#include "child_process.h"
#include "sweep.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

// Declared ahead because Case holds functions that take the test, while the class in turn has a
// member that returns a list of cases.
class BadInputTest;

// The rows in Cases() name their fields with designated initializers, which C++ accepts only in
// the order of declaration. Moving a field here breaks the rows that use it, and a new field needs
// a default so that the other rows can leave it out.
struct Case {
  std::string input;    // what is fed
  std::string enters;   // where it enters
  // Looked for as a part of any stop, message or output of the run. An empty one also demands that
  // a library run made no stop at all. Rows of kind kNone have no run, so there it is only a
  // description, and `put` does the checking.
  std::string message = "";  // words the run must say; empty: it runs without a failure
  // What the case needs of the database it runs on; none: it runs on every one.
  bool BackendTraits::*needs = nullptr;
  // kLibrary: KVALT called by the host with the user going on past every
  // stop (kLibraryStopping: ending the run at the first); kCommand: the
  // kvalt command with --on-error stop; kNone: the input is refused before
  // any run (by the database, or the host's loading of its rows).
  enum How { kLibrary, kLibraryStopping, kCommand, kNone } how = kLibrary;
  // kReversal: close, then the reversal restores every table; kUnchanged:
  // every table is as before the run.
  enum Proof { kReversal, kUnchanged } proof = kReversal;
  // Runs on a freshly seeded database before the state is recorded, so the bad input itself
  // belongs to what the proof expects to find afterwards. If it fails, the row ends before any
  // run.
  std::function<void(BadInputTest&)> put;  // puts the input in place
  // Names and values in turn: {"--process", "X"} replaces the value of an option the command
  // already has, or adds both at the end. A name without a value is ignored.
  std::vector<std::string> args = {};      // command options replaced or added
  // Environment settings handed to the command, both for the close and for its reversal.
  std::vector<std::string> env = {};
  int status = 0;  // the command's exit status; -1 for any but 0
  // Runs between the close and the proof. It can therefore see what the close wrote before a
  // reversal takes it back, and it is the place to undo locks, permissions or session settings
  // that `put` made.
  std::function<void(BadInputTest&)> check = nullptr;  // more, after the run
  // The command's --db when not this test's database as it is: another
  // file, or the connection string with a setting added to its options.
  std::string db = "";
  // Put inside the options='...' part of the connection string, so a row that sets it must need a
  // server and a string that has that part.
  std::string pg_option = "";
  // Trailing blanks count for nothing in a text; those beyond its field's
  // width cannot come back, and the proof leaves them aside.
  bool blanks_aside = false;
  // Root may write to a file whatever its permissions say, so a row about permissions would prove
  // nothing when run as root.
  bool as_other_user = false;  // the command runs as nobody when the test runs as root
};

// A typed snapshot with the trailing blanks of every text left out (and
// the md5 of whole tables, which cannot leave them out).
std::string Unpadded(const std::string& cell) {
  // Matches blanks just before a closing quote, where the quote is followed by a | or by the end.
  // The replacement puts back the quote and the separator: 'E1   '|'P 1 ' becomes 'E1'|'P 1', and
  // the blank inside the text stays.
  static const std::regex kPadded(" +'(\\||$)");
  return std::regex_replace(cell, kPadded, "'$1");
}
// Trims the keys as well as the values, because padded text can be part of a row's key. Rows whose
// keys differ in trailing blanks alone would fall together here, so this weaker comparison is kept
// for the rows that ask for it.
Snapshot Unpadded(const Snapshot& s) {
  Snapshot out;
  for (auto& [t, rows] : s)
    for (auto& [key, row] : rows)
      if (key != "(all rows)")
        for (auto& [col, v] : row) out[t][Unpadded(key)][col] = Unpadded(v);
  return out;
}

// One test goes through the whole table of cases, so each row has to build its own database with
// Fresh and leave no lock behind for the next. Try is the path of a row: put, record, run, compare
// the words, check, prove.
class BadInputTest : public SweepScenario {
 public:
  static std::vector<Case> Cases();

  // A row that ends early at a fatal assertion never reaches its own check, and so may still hold
  // a lock. It has to go before the database is taken down.
  void TearDown() override {
    Release();
    SweepScenario::TearDown();
  }
  // Takes the database down before building it again, since the test framework, or the row before,
  // has already set one up. The base class is named outright so that the overriding TearDown of
  // this class is not run.
  void Fresh() {
    Scenario::TearDown();
    Scenario::SetUp();
    SeedPeriod();
    EveryKindPayroll();
    // The trace switch is there already, so that a run that writes nothing
    // else leaves every table as it was.
    SetSetting("TOLVA:Debug", "0");
  }
  // Another client holding the journal table against writes: a SQLite
  // connection with the write lock, or a PostgreSQL session with the table
  // locked in exclusive mode (reads go on).
  void Hold() {
    // The lock needs a connection of its own: Try closes the test's connection before it starts
    // the command, and a lock held there would go with it.
    if (Db().server) {
      admin_ = PQconnectdb(std::getenv("KVALT_TEST_PG"));
      ASSERT_EQ(PQstatus(admin_), CONNECTION_OK);
      // The new session does not know the schema of this test, so it is told first. The
      // transaction is left open on purpose, because PostgreSQL keeps a table lock until its
      // transaction ends.
      const std::string sql = "SET search_path = " + schema_ + "; BEGIN; LOCK TABLE PCID IN "
                              "EXCLUSIVE MODE";
      PGresult* r = PQexec(admin_, sql.c_str());
      // PQexec stops at the first statement that fails and returns the last result it has, so this
      // one test covers all three statements.
      ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(admin_);
      PQclear(r);
    } else {
      ASSERT_EQ(sqlite3_open(target_.c_str(), &blocker_), SQLITE_OK);
      // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first
      // write, and the command would find the database free.
      ASSERT_EQ(sqlite3_exec(blocker_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
  }
  // Can be called any number of times, as a row's check calls it and TearDown calls it again: each
  // pointer is cleared once its connection is closed. Ending the PostgreSQL session rolls back its
  // open transaction and so frees the table.
  void Release() {
    if (admin_) PQfinish(admin_);
    admin_ = nullptr;
    if (blocker_) sqlite3_exec(blocker_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (blocker_) sqlite3_close(blocker_);
    blocker_ = nullptr;
  }
  void DropAll() {
    for (const std::string& name : AllTableNames()) Exec("DROP TABLE " + name);
  }
  void Sql(const std::string& sql) { Exec(sql); }
  // A value a field cannot hold, which the tables kvalt makes refuse: as in
  // a database made before they did.
  void SqlUnchecked(const std::string& sql) { ExecUnchecked(sql); }
  // A statement another client runs that the database must refuse.
  void Refused(const std::string& sql) {
    // Exec returns the error text, empty when the statement went through, so an empty text is the
    // failure here.
    EXPECT_NE(backend->Exec(sql), "") << "the database took: " << sql;
  }
  std::string One(const std::string& sql) { return Value(sql); }
  const BackendTraits& Traits() const { return Db(); }
  std::string Target() const { return target_; }
  std::string DateLiteral(const std::string& d) const { return "'" + d + "'"; }

  // Every table's rows as the database gives them, whatever its columns.
  // Every table but the run records: a run that began and stopped at its
  // first failure keeps its record ("stopped") by design.
  std::map<std::string, std::string> Dump() {
    std::map<std::string, std::string> out;
    for (const std::string& t : AllTableNames()) {
      if (t == "KVRUN") continue;
      std::string error;
      // The error text becomes part of the dump. A table that cannot be read in the same way
      // before and after compares as equal, while one that becomes unreadable through the run
      // shows as a change.
      auto rows = backend->Query("SELECT * FROM " + t, error);
      std::vector<std::string> lines;
      for (auto& r : rows) {
        std::string line;
        for (auto& c : r) line += c + "|";
        lines.push_back(line);
      }
      // Without an ORDER BY the database may give the rows in any order, so they are sorted before
      // they are compared.
      std::sort(lines.begin(), lines.end());
      std::string all = error;
      for (auto& l : lines) all += l + "\n";
      out[t] = all;
    }
    return out;
  }

  // The same arguments serve the close and the reversal, with only the verb changed, so that the
  // reversal finds the process and period that were closed.
  std::vector<std::string> CommandArgs(const std::string& verb, const Case& c) const {
    std::string db = c.db.empty() ? target_ : c.db;
    // 9 is the length of options=' and so the place just behind the quote. With -c
    // lock_timeout=300, options='-c a=b' becomes options='-c lock_timeout=300 -c a=b'; the added
    // blank keeps the two settings apart.
    if (!c.pg_option.empty()) db.insert(db.find("options='") + 9, c.pg_option + " ");
    std::vector<std::string> a = {verb,          "--db",           db,
                                  "--process",   request.process,  "--payroll-type",
                                  request.payroll_type, "--payroll-class", request.payroll_class,
                                  "--year",      request.year,     "--month",
                                  request.month, "--period",       request.period,
                                  "--user",      "ana",            "--on-error",
                                  "stop",        "--quiet"};
    // Goes in steps of two and replaces a known option in place, so that it is not given twice.
    // With {"--on-error", "continue"} the stop in the list above becomes continue.
    for (std::size_t i = 0; i + 1 < c.args.size(); i += 2) {
      auto at = std::find(a.begin(), a.end(), c.args[i]);
      if (at != a.end())
        *(at + 1) = c.args[i + 1];
      else
        a.insert(a.end(), {c.args[i], c.args[i + 1]});
    }
    return a;
  }

  // Runs one row from start to end. The fatal assertions in it leave this function only, so the
  // loop over the cases goes on with the next row.
  void Try(const Case& c) {
    SCOPED_TRACE(c.input + " (" + c.enters + ")");
    Fresh();
    c.put(*this);
    if (HasFailure()) return;
    ++tried_;
    // The typed snapshot is what a reversal is measured against; rows that must change nothing are
    // compared by the plain dump, which copes with altered or missing columns.
    const Snapshot before = c.proof == Case::kReversal ? Typed() : Snapshot{};
    const auto dump = Dump();
    std::vector<std::string> told;
    // The process id keeps the output files of tests that run side by side apart.
    const fs::path out = fs::temp_directory_path() / ("kvalt-bad-" + std::to_string(getpid()));
    if (c.how == Case::kLibrary || c.how == Case::kLibraryStopping) {
      // Emptied so that the words searched below come from this run and not from the preparation.
      console.stops.clear();
      console.messages.clear();
      // The answer tells the run whether to end at a stop: true for kLibraryStopping, false to go
      // on past it. The lambda refers to this call's row, which is why it is taken out again right
      // after the run.
      console.end_program = [&c](std::string_view) { return c.how == Case::kLibraryStopping; };
      RunKvalt();
      console.end_program = nullptr;
      told = console.stops;
      told.insert(told.end(), console.messages.begin(), console.messages.end());
    } else if (c.how == Case::kCommand) {
      backend.reset();  // the command alone holds the database
      std::vector<std::string> wrapper;
      // 65534 is the user nobody, and the extra groups are dropped too, so that no group right
      // lets the command write. When the test does not run as root the wrapper stays empty, as an
      // ordinary user is already bound by the file's permissions.
      if (c.as_other_user && geteuid() == 0)
        wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      ChildEnd end =
          RunCommand(CommandArgs("close", c), c.env, out, std::chrono::seconds(60), wrapper);
      std::string error;
      // Opened again because the checks and the proof read through it. It is the test's own
      // database even when the row pointed the command at another file, and kExisting keeps a lost
      // database from being replaced by a new one.
      backend = OpenDatabase(target_, records, OpenMode::kExisting, error);
      ASSERT_TRUE(backend) << error;
      EXPECT_TRUE(end.exited) << "no crash, no hang: " << end.output;
      // A negative status in the row accepts any failure, for cases where the exact number is not
      // what is tested.
      if (c.status < 0)
        EXPECT_NE(end.status, 0) << end.output;
      else
        EXPECT_EQ(end.status, c.status) << end.output;
      told.push_back(end.output);
    }
    if (c.how != Case::kNone) {
      // A row without a message counts as answered. What it expects instead, a run without
      // failure, is tested below for the library and by the exit status for the command.
      bool said = c.message.empty();
      for (const std::string& t : told) said = said || t.find(c.message) != std::string::npos;
      EXPECT_TRUE(said) << "expected \"" << c.message << "\" in:\n"
                        << ::testing::PrintToString(told);
      if (c.message.empty() && c.how != Case::kCommand) {
        EXPECT_EQ(console.stops, std::vector<std::string>{});
      }
    }
    // Must come before the proof: a reversal would take back the payments and journal entries that
    // the checks look for, and a lock or a changed session setting has to be gone before the
    // tables are read.
    if (c.check) c.check(*this);
    if (c.proof == Case::kUnchanged) {
      EXPECT_EQ(Dump(), dump) << "the run changed the tables";
    } else {
      if (c.how == Case::kCommand) {
        // The reversal has to succeed with status 0 whatever the close returned. The row that
        // closes with --on-error continue ends its close with 3 and still must be reversed in
        // full.
        backend.reset();
        ChildEnd end = RunCommand(CommandArgs("reverse", c), c.env, out);
        std::string error;
        backend = OpenDatabase(target_, records, OpenMode::kExisting, error);
        ASSERT_TRUE(backend) << error;
        EXPECT_EQ(end.status, 0) << end.output;
      } else {
        // The stops of the close are expected and already compared; only those of the reversal may
        // count from here on.
        console.stops.clear();
        RunReverse();
        EXPECT_EQ(console.stops, std::vector<std::string>{});
      }
      if (c.blanks_aside)
        EXPECT_EQ(Differences(Unpadded(before), Unpadded(Typed())), "")
            << "the reversal did not restore";
      else
        EXPECT_EQ(Differences(before, Typed()), "") << "the reversal did not restore";
    }
    // Library rows write no such file; removing a file that is not there is no error.
    fs::remove(out);
  }

  // Rows or numbers tried, for the line of figures each test prints at its end; rows that do not
  // apply to the database are not in it.
  int64_t tried_ = 0;
  // Null unless Hold has taken the SQLite lock. Release owns the closing of this connection and of
  // the PostgreSQL one below.
  sqlite3* blocker_ = nullptr;
  PGconn* admin_ = nullptr;
};

// Every change made through the close's statements must take its values
// literally: a loan whose employee code and number would change the
// statement pays its own installment, dated after every other one, and no
// other.
void LoanOf(BadInputTest& t, const std::string& emp, const std::string& loan) {
  // Makes an SQL literal by doubling the quotes, so O'Brien becomes 'O''Brien'. Backslashes stay
  // as they are, which is right in SQLite and in PostgreSQL with standard strings, the state in
  // which these rows are inserted.
  auto q = [](const std::string& v) {
    std::string out = "'";
    for (char ch : v) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
  };
  t.Sql("INSERT INTO EMP (EMPLEADO, TIPO_NOM, CLASE_NOM) VALUES (" + q(emp) + ", '01', '01')");
  // A loan of 500 with nothing paid yet, so that the one movement below accounts for everything
  // its sums can show.
  t.Sql("INSERT INTO MSP (EMPLEADO, N_PRESTAMO, CLASE_PRE, MONTO, MONTO_T, ACUM_PAG) VALUES (" +
        q(emp) + ", " + q(loan) + ", 'C1', 500, 500, 0)");
  // The single installment asks for 50 and the movement brings 7, so it is paid in part and its
  // paid sum must go from 0 to exactly 7. A second posting, or one from another loan, would give
  // another number.
  t.Sql("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, FECHA, VALOR, ACUM_PAG, "
        "TP_CUOTA, FECHA_COBRO) VALUES (" + q(emp) + ", " + q(loan) +
        ", '001', 'K01', '2026-11-30', 50, 0, '1', '2026-11-30')");
  t.Sql("INSERT INTO MLQ (EMPLEADO, CONCEPTO, VALOR, N_PRESTAMO, CPTO_ASOC, ESTADO, TIPO_NOM, "
        "CLASE_NOM, ANO, MES, PERIODO) VALUES (" + q(emp) + ", 'K01', 7, " + q(loan) +
        ", '', ' ', '01', '01', '2026', '12', '1')");
}
// Returns the check for later, so the loan number is copied into it; the text it was made from is
// gone by the time the row runs.
std::function<void(BadInputTest&)> PaysOnlyItsOwn(const std::string& loan) {
  return [loan](BadInputTest& t) {
    std::string lit = "'";
    for (char ch : loan) lit += ch == '\'' ? std::string("''") : std::string(1, ch);
    lit += "'";
    // Looks the installment up by its loan number alone, quoted as in LoanOf. A statement that
    // lost its quoting would have missed this row or paid others with it.
    EXPECT_EQ(t.One("SELECT ACUM_PAG FROM LIB WHERE N_PRESTAMO = " + lit), "7");
    // P1's first installment is paid by P1's own movement, 60 of 60, not
    // by this loan's 7 on top.
    EXPECT_EQ(t.One("SELECT ACUM_PAG FROM LIB WHERE N_PRESTAMO = 'P1' AND CUOTA_P = '001'"), "60");
  };
}

// The loans named were not closed: no entry journals a change of them (every
// change is journalled first, and a loan's changes stand or fall together),
// while the run went on to remove the paid-off P2.
std::function<void(BadInputTest&)> NotClosed(std::vector<std::string> loans) {
  // The pattern ends in % because an entry's text may go on after the loan number. It would also
  // match any longer number that begins the same, which the row with P5ABCDEFGHIJK makes use of:
  // asking for P5 covers it.
  return [loans](BadInputTest& t) {
    for (const std::string& l : loans)
      EXPECT_EQ(t.One("SELECT COUNT(*) FROM PCID WHERE CNSDEMODULO LIKE '" + l + "%'"), "0")
          << "something of " << l << " was closed";
    // Without this a run that stopped at the bad loan, or did nothing at all, would pass as well.
    EXPECT_NE(t.One("SELECT COUNT(*) FROM PCID WHERE CNSDEMODULO = 'P2'"), "0")
        << "the run did not go on past them";
  };
}

// Builds the whole table anew at each call. The lambdas capture local texts by value, since they
// run after this function has returned.
std::vector<Case> BadInputTest::Cases() {
  // 20 bytes more than the 80 that OBSERVACION holds.
  const std::string long_text(100, 'x');
  // The process's own, as tests run at once.
  const std::string not_a_db =
      (fs::temp_directory_path() / ("kvalt-not-a-db-" + std::to_string(getpid()) + ".txt"))
          .string();
  std::vector<Case> c;
  // Text that tries to change a statement.
  c.push_back({.input = "O'Brien", .enters = "stored employee code and loan number",
               .put = [](BadInputTest& t) { LoanOf(t, "O'Brien", "P'7"); },
               .check = PaysOnlyItsOwn("P'7")});
  // Put into a statement without quoting, the first quote would end the literal, OR 1=1 would make
  // the condition true for every row, and -- would hide the rest of the line.
  c.push_back({.input = "X' OR 1=1 --", .enters = "stored employee code and loan number",
               .put = [](BadInputTest& t) { LoanOf(t, "X' OR 1=1 --", "Y' OR 1=1 --"); },
               .check = PaysOnlyItsOwn("Y' OR 1=1 --")});
  c.push_back({.input = "backslashes E\\', \\\\ and a trailing \\",
               .enters = "stored employee code and loan number",
               .put = [](BadInputTest& t) { LoanOf(t, "E\\'", "L\\\\ 7\\"); },
               .check = PaysOnlyItsOwn("L\\\\ 7\\")});
  // The process code given is C' OR '1'='1, exactly the 12 bytes that are kept, so it is not
  // refused for its length. Between plain quotes it would read 'C' OR '1'='1', which is true for
  // every journal row.
  c.push_back({.input = "CIERRE' OR '1'='1", .enters = "the command's --process",
               .how = Case::kCommand,
               .put = [](BadInputTest& t) {
                 // Another process's entry of the same period must outlive the
                 // reversal's delete of this one's entries.
                 t.Sql("INSERT INTO PCID (PROCESO, CNSPCID, CIERREDE, TIPO_NOM, CLASE_NOM, ANO, "
                       "MES, PERIODO) VALUES ('CIERRE01', '2026010100000001', 'MSPVACIO', '01', "
                       "'01', '2026', '12', '1')");
                 // The command runs only a process that has its row.
                 t.Sql("INSERT INTO PCI (PROCESO) VALUES ('C'' OR ''1''=''1')");
               },
               .args = {"--process", "C' OR '1'='1"}});
  // With this setting off PostgreSQL reads backslashes in ordinary literals as escapes, so
  // doubling quotes no longer keeps a value literal. The run must refuse to go on, and the check
  // turns the setting on again for the same session.
  c.push_back({.input = "standard_conforming_strings off",
               .enters = "the host's session, after it was opened",
               .message = "standard_conforming_strings is off",
               .needs = &BackendTraits::server,
               .how = Case::kLibraryStopping, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) { t.Sql("SET standard_conforming_strings = off"); },
               .check = [](BadInputTest& t) { t.Sql("SET standard_conforming_strings = on"); }});
  // The same setting, but there from the moment the command connects. Here the run has to succeed
  // and still take the backslashes literally; the loan itself is stored through the test's own
  // session.
  c.push_back({.input = "standard_conforming_strings off",
               .enters = "the connection string's options",
               .needs = &BackendTraits::server,
               .how = Case::kCommand,
               .put = [](BadInputTest& t) { LoanOf(t, "E\\'", "L\\\\ 7\\"); },
               .check = PaysOnlyItsOwn("L\\\\ 7\\"),
               .pg_option = "-c standard_conforming_strings=off"});
  c.push_back({.input = "a NUL byte", .enters = "stored loan column MSP.OBSERVACION",
               .message = "holds a NUL character",
               .needs = &BackendTraits::keeps_any_text,
               .put = [](BadInputTest& t) {
                 // Joined from pieces with char(0), because a NUL cannot stand in the text of the
                 // statement itself.
                 t.SqlUnchecked(
                     "UPDATE MSP SET OBSERVACION = 'a' || char(0) || 'b' WHERE N_PRESTAMO = 'P1'");
               },
               .check = [](BadInputTest& t) {
                 // Compared in hex, as a text reader may end at the NUL: 61 00 62 shows that the
                 // close left all three bytes in place.
                 EXPECT_EQ(t.One("SELECT hex(OBSERVACION) FROM MSP WHERE N_PRESTAMO = 'P1'"),
                           "610062");
               }});
  c.push_back({.input = "a NUL byte", .enters = "stored text (PostgreSQL)",
               .needs = &BackendTraits::typed_columns,
               .how = Case::kNone, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 // The octal escape asks PostgreSQL for a NUL, which its text types do not take.
                 // The refusal is the whole test, so there is no run.
                 t.Refused("UPDATE MSP SET OBSERVACION = E'a\\000b' WHERE N_PRESTAMO = 'P1'");
               }});
  c.push_back({.input = "a NUL byte", .enters = "the process code a host gives",
               .message = "holds a NUL character",
               .how = Case::kNone, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 // A copy, so that the test's own request keeps its process code.
                 CloseRequest q = t.request;
                 // The length is given because a literal alone would end at the NUL and leave a
                 // harmless C.
                 q.process = std::string("C\0X", 3);
                 Globals glo{};
                 EXPECT_NE(PrepareHostRows(t.backend->tables(), t.records, glo, q)
                               .find("holds a NUL character"),
                           std::string::npos);
               }});
  c.push_back({.input = "bytes that are not UTF-8", .enters = "stored loan column MSP.OBSERVACION",
               .needs = &BackendTraits::keeps_any_text,
               .put = [](BadInputTest& t) {
                 // C3 announces a two-byte character, but 28 cannot continue one, and FF occurs
                 // nowhere in UTF-8. The cast stores the bytes unchanged; the run must pass over
                 // them without a failure and the reversal must give them back.
                 t.Sql("UPDATE MSP SET OBSERVACION = CAST(X'C328FF41' AS TEXT) WHERE N_PRESTAMO "
                       "= 'P1'");
               }});
  // Unlike the same kind of bytes found in a stored column, those given on the command line are
  // refused before the start, with status 2.
  c.push_back({.input = "bytes that are not UTF-8", .enters = "the command's --process",
               .message = "is not valid UTF-8 text",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest&) {},
               .args = {"--process", "C\xC3\x28"},
               .status = 2});
  c.push_back({.input = "text longer than its column",
               .enters = "stored loan column MSP.OBSERVACION (80)",
               .message = "holds 100 bytes",
               .put = [long_text](BadInputTest& t) {
                 t.SqlUnchecked("UPDATE MSP SET OBSERVACION = '" + long_text +
                                "' WHERE N_PRESTAMO = 'P1'");
               },
               .check = [long_text](BadInputTest& t) {
                 // The full 100 bytes must still be there after the close; a value cut to 80 on
                 // the way would show here even before the reversal is compared.
                 EXPECT_EQ(t.One("SELECT OBSERVACION FROM MSP WHERE N_PRESTAMO = 'P1'"), long_text);
               }});
  c.push_back({.input = "text longer than its column",
               .enters = "stored installment column LIB.TP_CES (1)",
               .message = "holds 3 bytes",
               .put = [](BadInputTest& t) {
                 // P2 is the paid-off loan that a run removes, so this value sits in a row that a
                 // close would otherwise delete and the reversal would have to bring back whole.
                 t.SqlUnchecked(
                     "UPDATE LIB SET TP_CES = 'ABC' WHERE N_PRESTAMO = 'P2' AND CUOTA_P = '001'");
               }});
  // The code has 14 bytes. Cut to 12 it would be CIERRE-2026-, the same for every month of the
  // year, so it must be refused and not shortened.
  c.push_back({.input = "CIERRE-2026-12", .enters = "the command's --process (12 bytes kept)",
               .message = "is longer than the 12 bytes",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest&) {},
               .args = {"--process", "CIERRE-2026-12"},
               .status = 2});
  // Cut to four digits this would be 2026, a valid year that was not asked for.
  c.push_back({.input = "20266", .enters = "the command's --year",
               .message = "--year: 20266 is not a year (four digits, e.g. 2026)",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest&) {},
               .args = {"--year", "20266"},
               .status = 2});
  // Text stored by another client.
  c.push_back({.input = "trailing blanks", .enters = "stored employee code and installment numbers",
               .put = [](BadInputTest& t) {
                 // Three blanks after the employee code in the loan row and, below, two after each
                 // of the loan's installment numbers, so the stored texts no longer equal their
                 // counterparts in other tables byte for byte.
                 t.Sql("UPDATE MSP SET EMPLEADO = 'E1   ' WHERE N_PRESTAMO = 'P1'");
                 t.Sql("UPDATE LIB SET CUOTA_P = CUOTA_P || '  ' WHERE N_PRESTAMO = 'P1'");
               },
               .check = [](BadInputTest& t) {
                 // Exactly one entry for the loan: the blanks must neither hide it from the close
                 // nor make it count twice.
                 EXPECT_EQ(t.One("SELECT COUNT(*) FROM PCID WHERE CIERREDE = 'MSP' AND "
                                 "CNSDEMODULO = 'P1'"),
                           "1");
               },
               .blanks_aside = true});
  c.push_back({.input = "NULL", .enters = "another client's insert, in every column of every table",
               .how = Case::kNone, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 // Walks the schema's own definitions, so a table or column added there is tested
                 // without a change here.
                 for (const TableDef& d : AllTables())
                   for (const Column& col : d.columns)
                     t.Refused("INSERT INTO " + std::string(d.name) + " (" + std::string(col.name) +
                               ") VALUES (NULL)");
               }});
  // Stored dates.
  for (const char* bad : {"2024-02-30", "2024-13-01", "mañana", "2026-12-15 10:30:00"})
    c.push_back({.input = bad, .enters = "stored loan date MSP.F_VENCE (SQLite keeps any text)",
                 .message = "which is not a calendar date",
                 .needs = &BackendTraits::keeps_any_text,
                 .put = [bad](BadInputTest& t) {
                   // The pointer is captured by value and points to a literal, which lives as long
                   // as the program. The last of the four dates is a real day with a time behind
                   // it, and is refused like the impossible ones.
                   t.SqlUnchecked(std::string("UPDATE MSP SET F_VENCE = '") + bad +
                                  "' WHERE N_PRESTAMO = 'P1'");
                 }});
  // The day before 1800-01-01, which the row of extreme dates further down stores and gets through
  // without a failure. The two rows together fix the border.
  c.push_back({.input = "1799-12-31", .enters = "stored loan date MSP.F_VENCE",
               .message = "stands for no date",
               .needs = &BackendTraits::empty_no_date,
               .put = [](BadInputTest& t) {
                 t.SqlUnchecked("UPDATE MSP SET F_VENCE = '1799-12-31' WHERE N_PRESTAMO = 'P1'");
               }});
  c.push_back({.input = "infinity", .enters = "stored loan date MSP.F_VENCE",
               .message = "which is not a calendar date",
               .needs = &BackendTraits::typed_columns,
               .put = [](BadInputTest& t) {
                 // PostgreSQL's date type accepts infinity, so the column's type is no protection
                 // and the run itself has to refuse the value.
                 t.SqlUnchecked("UPDATE MSP SET F_VENCE = 'infinity' WHERE N_PRESTAMO = 'P1'");
               }});
  c.push_back({.input = "2024-02-30", .enters = "another client's update of a date (PostgreSQL)",
               .needs = &BackendTraits::typed_columns,
               .how = Case::kNone, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 t.Refused("UPDATE MSP SET F_VENCE = '2024-02-30' WHERE N_PRESTAMO = 'P1'");
               }});
  // Real dates at the far ends of four-digit years: they must neither be refused nor come back
  // changed from the reversal.
  c.push_back({.input = "1800-01-01, 0001-01-01 and 9999-12-31",
               .enters = "stored loan and installment dates",
               .put = [](BadInputTest& t) {
                 t.Sql("UPDATE MSP SET F_ULT_DSCTO = '1800-01-01', F_VENCE = '0001-01-01', "
                       "F_ULT_INT = '9999-12-31' WHERE N_PRESTAMO = 'P1'");
                 t.Sql("UPDATE LIB SET FECHA = '9999-12-31' WHERE N_PRESTAMO = 'P1' AND CUOTA_P = "
                       "'002'");
               }});
  c.push_back({.input = "12,50", .enters = "stored loan amount MSP.MONTO (SQLite keeps it as text)",
               .message = "where a number belongs",
               .needs = &BackendTraits::keeps_any_text,
               .put = [](BadInputTest& t) {
                 // SQLite keeps a text it cannot turn into a number even in a numeric column, so
                 // the comma survives as text and reaches the run.
                 t.SqlUnchecked("UPDATE MSP SET MONTO = '12,50' WHERE N_PRESTAMO = 'P1'");
               }});
  // PostgreSQL's number columns refuse such values, but a table another
  // program made with other column types passes the schema check (names,
  // order and keys): the value is then read as the text it is.
  c.push_back({.input = "12,50",
               .enters = "stored loan sum MSP.ACUM_PAG, a text column (PostgreSQL)",
               .message = "the text '12,50' where a number belongs",
               .needs = &BackendTraits::typed_columns,
               .put = [](BadInputTest& t) {
                 // The column's type is changed first, since the numeric type would refuse the
                 // value in the next statement.
                 t.SqlUnchecked("ALTER TABLE MSP ALTER COLUMN ACUM_PAG TYPE text");
                 t.Sql("UPDATE MSP SET ACUM_PAG = '12,50' WHERE N_PRESTAMO = 'P1'");
               },
               .check = [](BadInputTest& t) {
                 // Still the stored text: the close must not have written a 12 or a 0 over it.
                 EXPECT_EQ(t.One("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = 'P1'"), "12,50");
               }});
  c.push_back({.input = "2.7",
               .enters = "stored installment interval LIB.CADA_D, a numeric column (PostgreSQL)",
               .message = "the fraction 2.7 where a whole number belongs",
               .needs = &BackendTraits::typed_columns,
               .put = [](BadInputTest& t) {
                 // As numeric the column keeps the fraction; the whole-number type would have
                 // rounded it before the run could see it.
                 t.SqlUnchecked("ALTER TABLE LIB ALTER COLUMN CADA_D TYPE numeric");
                 t.Sql("UPDATE LIB SET CADA_D = 2.7 WHERE N_PRESTAMO = 'P2' AND CUOTA_P = '001'");
               },
               .check = [](BadInputTest& t) {
                 // Neither 2 nor 3: the close did not write a rounded interval back.
                 EXPECT_EQ(t.One("SELECT CADA_D FROM LIB WHERE N_PRESTAMO = 'P2' AND CUOTA_P = "
                                 "'001'"),
                           "2.7");
               }});
  c.push_back({.input = "abc",
               .enters = "stored loan count MSP.CUOTAS_PAG, a text column (PostgreSQL)",
               .message = "the text 'abc' where a number belongs",
               .needs = &BackendTraits::typed_columns,
               .put = [](BadInputTest& t) {
                 // Unlike 12,50 this text has no number at its start, so it covers a reader that
                 // would fall back to 0.
                 t.SqlUnchecked("ALTER TABLE MSP ALTER COLUMN CUOTAS_PAG TYPE text");
                 t.Sql("UPDATE MSP SET CUOTAS_PAG = 'abc' WHERE N_PRESTAMO = 'P1'");
               },
               .check = [](BadInputTest& t) {
                 EXPECT_EQ(t.One("SELECT CUOTAS_PAG FROM MSP WHERE N_PRESTAMO = 'P1'"), "abc");
               }});
  // Keys.
  c.push_back({.input = "installment 004 already taken",
               .enters = "stored under another employee code",
               .message = "that number is already taken",
               .put = [](BadInputTest& t) {
                 // The row belongs to E9 but lies under P1's number 004, so the close finds the
                 // number taken when it needs it for P1. As the row is there before the snapshot,
                 // the reversal must also leave it standing.
                 t.Sql("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, FECHA, VALOR) "
                       "VALUES ('E9', 'P1', '004', 'I01', '2026-03-15', 20)");
               }});
  c.push_back({.input = "a second account row",
               .enters = "table PCD made by another client without its key",
               .message = "has no unique key on (TIPO_NOM, CLASE_NOM, EMPLEADO, N_PRESTAMO, "
                          "ANO_PRO, MES_PRO, PERIODO)",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 // CREATE TABLE AS copies columns and rows but no keys, which gives a table with
                 // the right names and order that lacks just its unique key.
                 t.Sql("CREATE TABLE PCD_COPY AS SELECT * FROM PCD");
                 t.Sql("DROP TABLE PCD");
                 t.Sql("ALTER TABLE PCD_COPY RENAME TO PCD");
                 // Every account row now stands twice, which the key would have prevented; the
                 // command must refuse the table before it posts to either of them.
                 t.Sql("INSERT INTO PCD SELECT * FROM PCD");
               },
               .status = 2});
  // Schemas.
  c.push_back({.input = "no table HIP", .enters = "the database",
               .message = "table HIP is missing",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) { t.Sql("DROP TABLE HIP"); },
               .status = 2});
  c.push_back({.input = "no column MSP.OBSERVACION", .enters = "the database",
               .message = "has no column OBSERVACION",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) { t.Sql("ALTER TABLE MSP DROP COLUMN OBSERVACION"); },
               .status = 2});
  c.push_back({.input = "column MLQ.VALOR moved to the end", .enters = "the database",
               .message = "holds column VALOR out of its place",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 // The old column keeps its place under another name, and a new VALOR is added
                 // behind all others. The name is found, so only a check of the order can notice
                 // it.
                 t.Sql("ALTER TABLE MLQ RENAME COLUMN VALOR TO VALOR_OLD");
                 t.Sql("ALTER TABLE MLQ ADD COLUMN VALOR REAL");
               },
               .status = 2});
  c.push_back({.input = "a file that is not a database", .enters = "the command's --db",
               .message = "not a database",
               .needs = &BackendTraits::file,
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [not_a_db](BadInputTest&) {
                 // The stream is a temporary, closed at the end of the statement, so the text is
                 // on disk before the command starts.
                 std::ofstream(not_a_db) << "payroll of December\n";
               },
               .status = 2,
               .check =
                   [not_a_db](BadInputTest&) {
                     // The proof looks at the test's own database, not at this file, so the file
                     // needs its own comparison. It is read in binary so that any changed byte
                     // shows.
                     std::ifstream in(not_a_db, std::ios::binary);
                     const std::string left{std::istreambuf_iterator<char>(in), {}};
                     EXPECT_EQ(left, "payroll of December\n") << "the file was changed";
                     in.close();
                     fs::remove(not_a_db);
                   },
               .db = not_a_db});
  c.push_back({.input = "another program's database", .enters = "the command's --db",
               .message = "table MSP is missing",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 // Leaves a valid database with none of the expected tables and one foreign table;
                 // the command must name what is missing and not create it.
                 t.DropAll();
                 t.Sql("CREATE TABLE INVOICES (ID INTEGER PRIMARY KEY, TOTAL REAL)");
               },
               .status = 2});
  // Values their fields cannot hold, stored by another client in a table
  // made without the schema's checks: never used cut or guessed. In a
  // loan's own rows the loan is not closed and the run goes on; in the
  // host's rows and the lookups every loan reads, the close is refused
  // before it starts.
  const std::string shown_long = "'line1\\x0A" + std::string(54, 'x') + "...'";
  // P5 and the letters A to K make 13 bytes. The message names the row, the column, the value and
  // both lengths, so that the user can find the stored value.
  c.push_back({.input = "a loan number of 13 bytes",
               .enters = "stored loan column MSP.N_PRESTAMO (12)",
               .message = "table MSP, row N_PRESTAMO 'P5ABCDEFGHIJK': column N_PRESTAMO holds 13 "
                          "bytes ('P5ABCDEFGHIJK'), more than the 12 its field holds",
               .put = [](BadInputTest& t) {
                 t.SqlUnchecked("UPDATE MSP SET N_PRESTAMO = 'P5ABCDEFGHIJK' WHERE N_PRESTAMO = 'P5'");
               },
               .check = [](BadInputTest& t) {
                 // NotClosed returns a function, which is called here at once so that more can be
                 // checked after it.
                 NotClosed({"P5"})(t);
                 // The loan passed over counts against the pass's total too.
                 ASSERT_FALSE(t.console.progress.empty());
                 // Progress is told in thousandths, so 1000 is the end of the pass. Were the
                 // skipped loan not counted, the last report would stay below it.
                 EXPECT_EQ(t.console.progress.back().per_mille, 1000);
               }});
  // Cut to the 4 bytes of its field the concept would read K001, a code that may belong to another
  // concept.
  c.push_back({.input = "K0019", .enters = "stored movement column MLQ.CONCEPTO (4)",
               .message = "table MLQ, row EMPLEADO 'E1', N_PRESTAMO 'P1', CONCEPTO 'K0019': column "
                          "CONCEPTO holds 5 bytes ('K0019'), more than the 4 its field holds",
               .put = [](BadInputTest& t) {
                 t.SqlUnchecked("UPDATE MLQ SET CONCEPTO = 'K0019' WHERE N_PRESTAMO = 'P1' AND "
                             "CONCEPTO = 'K01'");
               },
               .check = NotClosed({"P1"})});
  c.push_back({.input = "LPXYZ", .enters = "stored loan column MSP.CLASE_PRE (4)",
               .message = "column CLASE_PRE holds 5 bytes ('LPXYZ')",
               .put = [](BadInputTest& t) {
                 t.SqlUnchecked("UPDATE MSP SET CLASE_PRE = 'LPXYZ' WHERE N_PRESTAMO = 'P5'");
               },
               .check = NotClosed({"P5"})});
  c.push_back({.input = "an account code of 25 bytes", .enters = "stored employee column EMP.CDG_PCD (20)",
               .message = "table EMP, row EMPLEADO 'E1': column CDG_PCD holds 25 bytes",
               .put = [](BadInputTest& t) {
                 // The text has exactly 25 bytes, 5 too many. It stands in the employee's row,
                 // which both of E1's loans read, so P1 and P5 are both left out.
                 t.SqlUnchecked("UPDATE EMP SET CDG_PCD = 'ACCOUNT-CODE-OF-25-BYTES!' WHERE EMPLEADO = "
                             "'E1'");
               },
               .check = NotClosed({"P1", "P5"})});
  c.push_back({.input = "a history row with 100 bytes in OBSERVACION",
               .enters = "stored history column HIP.OBSERVACION (80)",
               .message = "table HIP, row N_PRESTAMO 'P1': column OBSERVACION holds 100 bytes",
               .put = [long_text](BadInputTest& t) {
                 // The loan's own row is sound here; a bad row in its history is enough to keep
                 // the whole loan from being closed.
                 t.SqlUnchecked("INSERT INTO HIP (EMPLEADO, N_PRESTAMO, CLASE_PRE, OBSERVACION) VALUES "
                             "('E1', 'P1', 'C1', '" + long_text + "')");
               },
               .check = NotClosed({"P1"})});
  c.push_back({.input = "a control byte in 96 bytes", .enters = "stored loan column MSP.OBSERVACION",
               .message = "column OBSERVACION holds 96 bytes (" + shown_long + ")",
               .put = [](BadInputTest& t) {
                 // 5 bytes, the line feed and 90 x make 96. The message shows the first 60: line1,
                 // the line feed written as \x0A so that the message stays on one line, and 54 x,
                 // followed by dots.
                 t.SqlUnchecked("UPDATE MSP SET OBSERVACION = 'line1' || " +
                             std::string(t.Traits().server ? "chr(10)" : "char(10)") + " || '" +
                             std::string(90, 'x') + "' WHERE N_PRESTAMO = 'P1'");
               },
               .check = NotClosed({"P1"})});
  // Amounts that are no finite number.
  c.push_back({.input = "Infinity", .enters = "stored movement amount MLQ.VALOR",
               .message = "column VALOR holds the number Infinity, which is no amount",
               .put = [](BadInputTest& t) {
                 // 9e999 is beyond the range of a double, and SQLite stores it as infinity;
                 // PostgreSQL takes the word itself as a value.
                 t.SqlUnchecked(std::string("UPDATE MLQ SET VALOR = ") +
                             (t.Traits().typed_columns ? "'Infinity'" : "9e999") +
                             " WHERE N_PRESTAMO = 'P1' AND CONCEPTO = 'K01'");
               },
               .check = NotClosed({"P1"})});
  // Needs PostgreSQL because SQLite turns a NaN into NULL and so cannot store one.
  c.push_back({.input = "NaN", .enters = "stored movement amount MLQ.VALOR (PostgreSQL)",
               .message = "column VALOR holds the number NaN, which is no amount",
               .needs = &BackendTraits::typed_columns,
               .put = [](BadInputTest& t) {
                 t.SqlUnchecked("UPDATE MLQ SET VALOR = 'NaN' WHERE N_PRESTAMO = 'P1' AND CONCEPTO = "
                             "'K01'");
               },
               .check = NotClosed({"P1"})});
  c.push_back({.input = "NaN", .enters = "stored loan total MSP.MONTO_T (PostgreSQL)",
               .message = "table MSP, row N_PRESTAMO 'P1': column MONTO_T holds the number NaN",
               .needs = &BackendTraits::typed_columns,
               .put = [](BadInputTest& t) {
                 t.SqlUnchecked("UPDATE MSP SET MONTO_T = 'NaN' WHERE N_PRESTAMO = 'P1'");
               },
               .check = [](BadInputTest& t) {
                 NotClosed({"P1"})(t);
                 // NotClosed reads only the journal. Comparisons with NaN do not behave like those
                 // with amounts, so the loan row itself is counted to show that it was not
                 // removed.
                 EXPECT_EQ(t.One("SELECT COUNT(*) FROM MSP WHERE N_PRESTAMO = 'P1'"), "1")
                     << "removed as paid off";
               }});
  // Texts that a lenient reader would take for numbers by their beginning: 12, 100, nothing, and
  // 26 for the hexadecimal one. Each must be refused whole.
  for (const char* bad : {"12,50", "1e2x", "abc", "0x1A"})
    c.push_back({.input = bad, .enters = "stored movement amount MLQ.VALOR, kept as text",
                 .message = std::string("column VALOR holds the text '") + bad +
                            "' where a number belongs",
                 .put = [bad](BadInputTest& t) {
                   // SQLite keeps text that is no number as it is;
                   // PostgreSQL only in a column of text, as another
                   // program may have made it.
                   if (t.Traits().typed_columns)
                     t.SqlUnchecked("ALTER TABLE MLQ ALTER COLUMN VALOR TYPE text");
                   t.SqlUnchecked(std::string("UPDATE MLQ SET VALOR = '") + bad +
                               "' WHERE N_PRESTAMO = 'P1' AND CONCEPTO = 'K01'");
                 },
                 .check = NotClosed({"P1"})});
  c.push_back({.input = " 100.00 ",
               .enters = "stored movement amount MLQ.VALOR, a text column (PostgreSQL)",
               .needs = &BackendTraits::typed_columns,
               .put = [](BadInputTest& t) {
                 // Blanks around a plain decimal are allowed, in contrast to the texts above. No
                 // message is set, so the run must pass without a stop.
                 t.SqlUnchecked("ALTER TABLE MLQ ALTER COLUMN VALOR TYPE text");
                 t.SqlUnchecked("UPDATE MLQ SET VALOR = ' 100.00 ' WHERE N_PRESTAMO = 'P1' AND "
                             "CONCEPTO = 'K01'");
               },
               .check = [](BadInputTest& t) {
                 // A plain decimal is the amount it says: P1 is posted.
                 EXPECT_NE(t.One("SELECT COUNT(*) FROM PCID WHERE CNSDEMODULO = 'P1'"), "0");
               }});
  c.push_back({.input = "2026-02-30", .enters = "stored installment date LIB.FECHA (SQLite keeps any text)",
               .message = "table LIB, row N_PRESTAMO 'P1', CUOTA_P '002': column FECHA holds "
                          "'2026-02-30', which is not a calendar date",
               .needs = &BackendTraits::keeps_any_text,
               .put = [](BadInputTest& t) {
                 // Only the second installment is bad, yet the whole loan must stay as it is:
                 // posting to 001 alone would leave it half closed.
                 t.SqlUnchecked("UPDATE LIB SET FECHA = '2026-02-30' WHERE N_PRESTAMO = 'P1' AND "
                             "CUOTA_P = '002'");
               },
               .check = NotClosed({"P1"})});
  c.push_back({.input = "1e2x", .enters = "stored account amount PCD.VLR_DBT",
               .message = "column VLR_DBT holds the text '1e2x' where a number belongs",
               .put = [](BadInputTest& t) {
                 // A typed column would refuse the text, so PostgreSQL needs the change of type
                 // first; SQLite stores it as it is.
                 if (t.Traits().typed_columns)
                   t.SqlUnchecked("ALTER TABLE PCD ALTER COLUMN VLR_DBT TYPE text");
                 t.SqlUnchecked("UPDATE PCD SET VLR_DBT = '1e2x' WHERE N_PRESTAMO = 'P1'");
               },
               .check = NotClosed({"P1"})});
  // The library rows cover what is said; this one covers the command's answer when told to
  // continue: it goes past P1, closes the others and ends with status 3 instead of 0.
  c.push_back({.input = "K0019", .enters = "stored movement column MLQ.CONCEPTO, through the command",
               .message = "CONCEPTO holds 5 bytes ('K0019')",
               .how = Case::kCommand,
               .put = [](BadInputTest& t) {
                 t.SqlUnchecked("UPDATE MLQ SET CONCEPTO = 'K0019' WHERE N_PRESTAMO = 'P1' AND "
                             "CONCEPTO = 'K01'");
               },
               .args = {"--on-error", "continue"},
               .status = 3,
               .check = NotClosed({"P1"})});
  // The host's rows and the lookups: refused before the start.
  c.push_back({.input = "SN", .enters = "stored parameter PMP.DEL_PREST (1)",
               .message = "table PMP: column DEL_PREST holds 2 bytes ('SN')",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) { t.SqlUnchecked("UPDATE PMP SET DEL_PREST = 'SN'"); },
               .status = 2});
  c.push_back({.input = "NO", .enters = "stored payment form FPF.FORM_PAG (1)",
               .message = "table FPF, row COD_FPF 'CAJA': column FORM_PAG holds 2 bytes ('NO')",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 // A lookup row is not tied to one loan, so there is no loan to pass over; the
                 // command refuses with status 2 and must leave the tables untouched.
                 t.SqlUnchecked("UPDATE FPF SET FORM_PAG = 'NO' WHERE COD_FPF = 'CAJA'");
               },
               .status = 2});
  c.push_back({.input = "K0019", .enters = "stored concept map CMP.CPTO_K (4)",
               .message = "table CMP, row CLASE_PRE 'C1': column CPTO_K holds 5 bytes ('K0019')",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 t.SqlUnchecked("UPDATE CMP SET CPTO_K = 'K0019' WHERE CLASE_PRE = 'C1'");
               },
               .status = 2});
  c.push_back({.input = "a routine of 30 bytes", .enters = "stored concept CPT.RUTINA (20)",
               .message = "table CPT, row CONCEPTO 'I01': column RUTINA holds 30 bytes",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 // The row is deleted first so that the insert leaves I01 with one row, the one
                 // with the 30 bytes.
                 t.Sql("DELETE FROM CPT WHERE CONCEPTO = 'I01'");
                 t.SqlUnchecked("INSERT INTO CPT (CONCEPTO, RUTINA) VALUES ('I01', '" +
                             std::string(30, 'R') + "')");
               },
               .status = 2});
  c.push_back({.input = "a reverse flag of 12 bytes", .enters = "stored close-process row PCI.REVERSAR (10)",
               .message = "table PCI, row PROCESO 'CIERRE01': column REVERSAR holds 12 bytes",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 // Six times two characters, 12 bytes in a field of 10. Cut to fit, it would still
                 // look like a flag that starts with 0.
                 t.SqlUnchecked("UPDATE PCI SET REVERSAR = '0-0-0-0-0-0-'");
               },
               .status = 2});
  // One day that does not exist and two spellings of a real one. The last two name 15 December
  // 2026 clearly enough, but only the form with year, month and day joined by hyphens is taken.
  for (const char* bad : {"2026-02-30", "15.12.2026", "20261215"})
    c.push_back({.input = bad, .enters = "stored period end CPR.F_FIN (SQLite keeps any text)",
                 .message = std::string("column F_FIN holds '") + bad +
                            "', which is not a calendar date",
                 .needs = &BackendTraits::keeps_any_text,
                 .how = Case::kCommand, .proof = Case::kUnchanged,
                 .put = [bad](BadInputTest& t) {
                   t.SqlUnchecked(std::string("UPDATE CPR SET F_FIN = '") + bad + "'");
                 },
                 .status = 2});
  c.push_back({.input = "no end date", .enters = "stored period end CPR.F_FIN",
               .message = "has no end date (CPR.F_FIN)",
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 // The way to write "no date" differs between databases, so the literal comes from
                 // the traits.
                 t.SqlUnchecked(std::string("UPDATE CPR SET F_FIN = ") +
                             std::string(t.Traits().no_date));
               },
               .status = 2});
  c.push_back({.input = "infinity", .enters = "stored period end CPR.F_FIN (PostgreSQL)",
               .message = "column F_FIN holds 'infinity', which is not a calendar date",
               .needs = &BackendTraits::typed_columns,
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) { t.SqlUnchecked("UPDATE CPR SET F_FIN = 'infinity'"); },
               .status = 2});
  // Access.
  // Refused before the run begins: its record cannot be written.
  c.push_back({.input = "a read-only session", .enters = "the connection string's options",
               .message = "read-only transaction",
               .needs = &BackendTraits::server,
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest&) {},
               .status = 2,
               .pg_option = "-c default_transaction_read_only=on"});
  c.push_back({.input = "a read-only database file", .enters = "the file's permissions",
               .message = "readonly database",
               .needs = &BackendTraits::file,
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) {
                 // Replaces all permissions by reading alone. Others keep the right to read,
                 // because the command may run as nobody and must get as far as its first write.
                 fs::permissions(t.Target(), fs::perms::owner_read | fs::perms::group_read |
                                                 fs::perms::others_read);
               },
               .status = -1,
               .check = [](BadInputTest& t) {
                 // Gives the owner the right to write back, which the test needs for its later use
                 // of the file.
                 fs::permissions(t.Target(), fs::perms::owner_write, fs::perm_options::add);
               },
               .as_other_user = true});
  // The wait is shortened to 200 milliseconds through the environment so that the row does not sit
  // out the normal one. The check frees the lock before the tables are compared.
  c.push_back({.input = "a database locked by another writer",
               .enters = "the journal table, past the wait",
               .message = "database is locked",
               .needs = &BackendTraits::file,
               .how = Case::kCommand, .proof = Case::kUnchanged,
               // The run's first read already waits for the write lock that
               // its writes will take: refused before it starts.
               .put = [](BadInputTest& t) { t.Hold(); },
               .env = {"KVALT_SQLITE_BUSY_MS=200"},
               .status = 2,
               .check = [](BadInputTest& t) { t.Release(); }});
  // The lock lets reads go on, so this run starts and fails at its first write to the journal,
  // after 300 milliseconds: status 1, where a refusal before the start gives 2. Its run record
  // stays, which Dump leaves out.
  c.push_back({.input = "a journal table locked by another session",
               .enters = "the journal table, past the wait",
               .message = "lock timeout",
               .needs = &BackendTraits::server,
               .how = Case::kCommand, .proof = Case::kUnchanged,
               .put = [](BadInputTest& t) { t.Hold(); },
               .status = 1,
               .check = [](BadInputTest& t) { t.Release(); },
               .pg_option = "-c lock_timeout=300"});
  return c;
}

TEST_P(BadInputTest, EachBadInputIsToldAndLosesNothing) {
  for (const Case& c : Cases()) {
    // `needs` points to a member of the traits, read here for the current database. A null one
    // means that the row runs everywhere.
    if (c.needs && !(Db().*c.needs)) continue;
    Try(c);
  }
  std::printf("[ figures  ] %lld bad inputs tried on %s\n", static_cast<long long>(tried_),
              std::string(Db().name).c_str());
}

// Numbers in text, read by our own parsing and so the same on every
// database: the trace switch as stored in the settings, and the host's
// reverse flag. A text that is not wholly a number reads as 0; the switch
// is a byte, so 257 is 1 and -1 is 255.
TEST_P(BadInputTest, NumbersInTextReadTheSameOnEveryDatabase) {
  Fresh();
  // Saved once and restored before each number, which is cheaper than seeding again and gives
  // every run the same start.
  Save("NUMBERS");
  // 256 is off because its low byte is 0, and 0.9 because its fraction is dropped. The twenty
  // nines must be off as no number at all: cut to a byte, or first to the largest 64-bit value,
  // they would give 255 and be on.
  const struct {
    const char* text;
    bool on;
  } switches[] = {{"1", true},        {" 1 ", true},     {"1.0", true},    {"+1", true},
                  {"257", true},      {"-1", true},      {"", false},      {"   ", false},
                  {"12abc", false},   {"1e3", false},    {"12,50", false}, {"0.9", false},
                  {"256", false},     {"99999999999999999999", false}};
  for (const auto& s : switches) {
    SCOPED_TRACE(std::string("TOLVA:Debug = '") + s.text + "'");
    Restore("NUMBERS");
    // Set after the restore, which would otherwise put the saved switch back.
    SetSetting("TOLVA:Debug", s.text);
    RunKvalt();
    EXPECT_EQ(!TraceLines().empty(), s.on);
    ++tried_;
  }
  // Only the value 1 asks for a reversal, so 2 closes again although it is a number, and 01 and
  // 1.0 reverse. An exponent is not read: 1e0 counts as 0.
  const struct {
    const char* text;
    bool reverse;
  } flags[] = {{"1", true},   {" 1 ", true},   {"1.0", true},  {"01", true},
               {"+1", true},  {"1e0", false},  {"12,50", false}, {"", false},
               {"2", false},  {"1abc", false}, {"99999999999999999999", false}};
  for (const auto& f : flags) {
    SCOPED_TRACE(std::string("PCI:REVERSAR = '") + f.text + "'");
    Restore("NUMBERS");
    // A normal close first, so that there is something to reverse.
    RunKvalt();
    const int64_t closed = Count("PCID");
    // Makes sure the comparisons below mean something: with an empty journal a reversal that did
    // nothing would pass.
    ASSERT_GT(closed, 1);
    // The host leaves the flag in the control row's buffer as it reads it.
    ASSERT_EQ(PrepareHostRows(backend->tables(), records, glo, request), "");
    // Set after the host's rows are prepared, since reading them fills this buffer and would
    // overwrite the text.
    records.PCI.REVERSAR = f.text;
    HostContext ctx = Context();
    // KVALT takes no arguments and works on the context attached before it. The context is a local
    // variable, so it is detached before this round of the loop ends.
    kvalt_attach(&ctx);
    KVALT();
    kvalt_detach();
    // A reversal empties the journal; any other flag makes the call a second close, which adds
    // entries to those of the first.
    if (f.reverse)
      EXPECT_EQ(Count("PCID"), 0);
    else
      EXPECT_GT(Count("PCID"), closed);
    ++tried_;
  }
  std::printf("[ figures  ] %lld numbers in text tried on %s\n", static_cast<long long>(tried_),
              std::string(Db().name).c_str());
}

KVALT_SCENARIOS(BadInputTest);

}  // namespace
}  // namespace kvalt::testing
