// Units of work of the table layer, on every backend: a unit's writes are
// kept together or dropped together, with grouped commits, one by one, and
// inside a host transaction (the dry run's layer); results from before a
// unit survive it; a taken key is refused without spoiling the unit; no
// commit of a group splits a unit; a row read locked stays the unit's. And
// the close on top: a loan is closed as it stands at its turn.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "close_fixture.h"
#include "host/db/transaction_tables.h"
#include "host/sqlite/tables.h"

namespace kvalt::testing {
namespace {

class UnitOfWorkTest : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    if (HasFailure()) return;
    Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO, ACUM_PAG) VALUES ('P1', 'E1', 10), "
         "('P2', 'E1', 20), ('P3', 'E1', 30)");
  }
  // Another connection to the same database, to see what is committed.
  std::unique_ptr<Backend> Other() {
    std::string error;
    auto other = OpenDatabase(target_, other_records_, OpenMode::kExisting, error);
    EXPECT_TRUE(other) << error;
    return other;
  }
  static std::string Paid(Backend& b, const std::string& loan) {
    std::string error;
    auto rows = b.Query("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = '" + loan + "'", error);
    EXPECT_EQ(error, "");
    return rows.empty() ? "gone" : std::to_string(std::stoll(rows[0][0]));
  }
  static int64_t Entries(Backend& b) {
    std::string error;
    auto rows = b.Query("SELECT COUNT(*) FROM PCID", error);
    EXPECT_EQ(error, "");
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }
  // Loan `loan` read locked and its paid amount posted as `paid`; the read's
  // result, nothing posted when it failed.
  int Post(TableLayer& db, const std::string& loan, double paid) {
    records.MSP.N_PRESTAMO = loan;
    const int rc = db.LockByKey(Table::MSP, Key::MSPLLAVE);
    if (rc != 0) return rc;
    records.MSP.ACUM_PAG = paid;
    db.PutRow(Table::MSP);
    return rc;
  }
  // One unit on `db`: P1 read locked and posted, a journal entry, and a
  // result of its own read to its end.
  void Work(TableLayer& db) {
    records.MSP.N_PRESTAMO = "P1";
    ASSERT_EQ(db.LockByKey(Table::MSP, Key::MSPLLAVE), 0) << db.ErrorText();
    records.MSP.ACUM_PAG += 5;
    db.PutRow(Table::MSP);
    ASSERT_EQ(db.ErrorText(), "");
    Clear(records.PCID);
    records.PCID.CNSPCID = "20261216000000001";
    records.PCID.CIERREDE = "MSP";
    db.InsertRow(Table::PCID);
    ASSERT_EQ(db.ErrorText(), "");
    db.RunStatement(Table::LIB, "SELECT * FROM LIB");
    ASSERT_EQ(db.ErrorText(), "");
    EXPECT_NE(db.NextRow(Table::LIB), 0);
  }
  Records other_records_{};
};

// Kept, the unit's writes are all there; dropped, none is, and the result
// read before the unit still gives its rows. A statement of a dropped
// unit's shape runs again afterwards.
TEST_P(UnitOfWorkTest, AUnitIsKeptOrDroppedWhole) {
  enum class How { kOneByOne, kGrouped, kHostTransaction };
  for (How how : {How::kOneByOne, How::kGrouped, How::kHostTransaction}) {
    // Dropped first: the first unit makes the snapshot table of its result.
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(how)) + (keep ? " kept" : " dropped"));
      Exec("DELETE FROM PCID");
      Exec("UPDATE MSP SET ACUM_PAG = 10 WHERE N_PRESTAMO = 'P1'");
      backend->SetGroupCommit(how == How::kGrouped);
      std::unique_ptr<TransactionTables> held;
      if (how == How::kHostTransaction) {
        ASSERT_EQ(backend->Begin(Backend::TransactionKind::kWrite), "");
        held = std::make_unique<TransactionTables>(*backend);
      }
      TableLayer& db = held ? static_cast<TableLayer&>(*held) : backend->tables();
      db.RunStatement(Table::MSP, "SELECT * FROM MSP ORDER BY MSP.N_PRESTAMO");
      ASSERT_EQ(db.NextRow(Table::MSP), 0);
      ASSERT_EQ(db.BeginUnit(), "");
      Work(db);
      ASSERT_EQ(db.EndUnit(keep), "");
      // The result from before the unit goes on where it was.
      std::string rest;
      while (db.NextRow(Table::MSP) == 0) rest += records.MSP.N_PRESTAMO.str() + " ";
      EXPECT_EQ(rest, "P2 P3 ");
      db.RunStatement(Table::LIB, "SELECT * FROM LIB");
      EXPECT_EQ(db.ErrorText(), "");
      EXPECT_NE(db.NextRow(Table::LIB), 0);
      EXPECT_EQ(db.ErrorCode(), kNoRow);
      EXPECT_EQ(Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = 'P1'"), keep ? "15" : "10");
      EXPECT_EQ(Count("PCID"), keep ? 1 : 0);
      if (held) {
        EXPECT_EQ(held->ended(), "");
        ASSERT_EQ(backend->Rollback(), "");
      }
      EXPECT_EQ(db.Flush(), "");
      backend->SetGroupCommit(false);
    }
  }
}

// A journal stamp already taken is refused as a duplicate inside a unit,
// as outside one, and the unit goes on: the entry under a new stamp and
// the unit's other writes are kept (inside a PostgreSQL transaction a
// refused insert would otherwise spoil it). A layer that sends a unit's
// writes ahead (PostgreSQL) learns of the taken stamp only when they are
// answered: that unit is not kept, nothing of it, and asks to be run
// again; the next unit has every write answered at once, so the refusal
// comes at the insert.
TEST_P(UnitOfWorkTest, ATakenKeyIsADuplicateAndTheUnitGoesOn) {
  Exec("INSERT INTO PCID (CNSPCID, CIERREDE) VALUES ('20261216000000001', 'X')");
  backend->SetGroupCommit(true);
  TableLayer& db = backend->tables();
  if (Db().server) {
    ASSERT_EQ(db.BeginUnit(), "");
    ASSERT_EQ(Post(db, "P2", 98), 0);
    Clear(records.PCID);
    records.PCID.CNSPCID = "20261216000000001";
    db.InsertRow(Table::PCID);
    EXPECT_EQ(db.ErrorText(), "");
    const std::string e = db.EndUnit(true);
    EXPECT_NE(e.find("the insert of a row of PCID failed"), std::string::npos) << e;
    EXPECT_NE(e.find("nothing of the unit was kept"), std::string::npos) << e;
    EXPECT_TRUE(db.RunUnitAgain());
    auto other = Other();
    EXPECT_EQ(Paid(*other, "P2"), "20");
    EXPECT_EQ(Entries(*other), 1);
  }
  ASSERT_EQ(db.BeginUnit(), "");
  EXPECT_FALSE(db.RunUnitAgain());
  ASSERT_EQ(Post(db, "P2", 99), 0);
  Clear(records.PCID);
  records.PCID.CNSPCID = "20261216000000001";
  db.InsertRow(Table::PCID);
  EXPECT_TRUE(db.Error().failed());
  EXPECT_TRUE(db.Error().duplicate) << db.ErrorText();
  records.PCID.CNSPCID = "20261216000000002";
  db.InsertRow(Table::PCID);
  EXPECT_EQ(db.ErrorText(), "");
  ASSERT_EQ(db.EndUnit(true), "");
  ASSERT_EQ(db.Flush(), "");
  auto other = Other();
  EXPECT_EQ(Paid(*other, "P2"), "99");
  EXPECT_EQ(Entries(*other), 2);
}

// After a statement that failed inside a unit the unit can always be
// dropped, leaving nothing of it; kept, it either keeps everything (the
// failure did not touch the transaction) or says that nothing was kept.
TEST_P(UnitOfWorkTest, AUnitWithAFailedStepIsDroppedOrKeptWhole) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "dropped");
    Exec("UPDATE MSP SET ACUM_PAG = 30 WHERE N_PRESTAMO = 'P3'");
    TableLayer& db = backend->tables();
    ASSERT_EQ(db.BeginUnit(), "");
    ASSERT_EQ(Post(db, "P3", 31), 0);
    db.RunStatement(Table::LIB, "SELECT * FROM NO_SUCH_TABLE");
    ASSERT_TRUE(db.Error().failed());
    const std::string failure = db.ErrorText();
    const std::string e = db.EndUnit(keep);
    ASSERT_EQ(db.Flush(), "");
    const std::string paid = Paid(*Other(), "P3");
    if (!keep) {
      EXPECT_EQ(e, "");
      EXPECT_EQ(paid, "30");
    } else if (e.empty()) {
      EXPECT_EQ(paid, "31");
    } else {
      // The failure that spoiled the transaction is named, not only that
      // it was spoiled.
      EXPECT_NE(e.find("nothing of it was kept"), std::string::npos) << e;
      EXPECT_NE(e.find(failure), std::string::npos) << e;
      EXPECT_EQ(paid, "30");
    }
  }
}

// The group's time bound passes inside a unit: nothing of the unit is
// committed before it ends, and all of it once it has.
TEST_P(UnitOfWorkTest, NoCommitSplitsAUnit) {
  backend->SetGroupCommit(true);
  TableLayer& db = backend->tables();
  auto other = Other();
  ASSERT_EQ(db.BeginUnit(), "");
  ASSERT_EQ(Post(db, "P1", 11), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(sqlite::Tables::kGroupMillis + 50));
  ASSERT_EQ(Post(db, "P2", 22), 0);
  EXPECT_EQ(db.Flush(), "");  // inside the unit: commits nothing of it
  EXPECT_EQ(Paid(*other, "P1"), "10");
  EXPECT_EQ(Paid(*other, "P2"), "20");
  ASSERT_EQ(db.EndUnit(true), "");
  ASSERT_EQ(db.Flush(), "");
  EXPECT_EQ(Paid(*other, "P1"), "11");
  EXPECT_EQ(Paid(*other, "P2"), "22");
}

// A loan read locked in a unit cannot be changed by another writer until
// the unit ends; then it can.
TEST_P(UnitOfWorkTest, ARowReadLockedStaysTheUnitsUntilItEnds) {
  const bool server = Db().server;
  if (!server) setenv("KVALT_SQLITE_BUSY_MS", "200", 1);
  auto other = Other();
  if (!server) unsetenv("KVALT_SQLITE_BUSY_MS");
  if (server) {
    ASSERT_EQ(other->Exec("SET lock_timeout = 200"), "");
  }
  TableLayer& db = backend->tables();
  ASSERT_EQ(db.BeginUnit(), "");
  records.MSP.N_PRESTAMO = "P1";
  ASSERT_EQ(db.LockByKey(Table::MSP, Key::MSPLLAVE), 0);
  const std::string change = "UPDATE MSP SET ACUM_PAG = 77 WHERE N_PRESTAMO = 'P1'";
  const std::string refused = other->Exec(change);
  EXPECT_NE(refused.find(server ? "lock timeout" : "locked"), std::string::npos) << refused;
  records.MSP.ACUM_PAG = 12;
  db.PutRow(Table::MSP);
  ASSERT_EQ(db.EndUnit(true), "");
  ASSERT_EQ(db.Flush(), "");
  EXPECT_EQ(Paid(*other, "P1"), "12");
  EXPECT_EQ(other->Exec(change), "");
  EXPECT_EQ(Paid(*other, "P1"), "77");
}

KVALT_SCENARIOS(UnitOfWorkTest);

// The close reads each loan again at its turn: a change made to the loan
// since the selection read it is kept and posted on top of, and a loan
// deleted since is passed over, said so, with nothing written for it.
class LoanAtItsTurnTest : public CloseScenario {};

TEST_P(LoanAtItsTurnTest, ALoanIsClosedAsItStandsAtItsTurn) {
  Employee("E1");
  Class("LIB", "K1");
  AddLoan({});
  AddLoan({.loan = "P2"});
  AddInstallment({.cuota = "001", .loan = "P2"});
  AddMovement({.valor = 100});
  AddMovement({.valor = 50, .loan = "P2"});
  faults->before_lock = [&](Table t) {
    if (t != Table::MSP) return;
    if (records.MSP.N_PRESTAMO.view() == "P1")
      Exec("UPDATE MSP SET IND_PAG = 'X', ACUM_PAG = ACUM_PAG + 100, MONTO_T = 2000 WHERE "
           "N_PRESTAMO = 'P1'");
    else
      Exec("DELETE FROM MSP WHERE N_PRESTAMO = 'P2'");
  };
  RunKvalt();
  faults->before_lock = nullptr;
  EXPECT_EQ(console.stops, std::vector<std::string>{});
  const RowMap loan = One(Table::MSP, "N_PRESTAMO = 'P1'");
  EXPECT_EQ(loan.at("IND_PAG"), "X");
  EXPECT_DOUBLE_EQ(D(loan.at("ACUM_PAG")), 600);
  EXPECT_DOUBLE_EQ(D(loan.at("MONTO_T")), 2000);
  EXPECT_DOUBLE_EQ(D(One(Table::HIP, "N_PRESTAMO = 'P1'").at("ACUM_PAG")), 600);
  // The entry saved the loan as it stood at its turn.
  const RowMap entry = One(Table::PCID, "CIERREDE = 'MSP'");
  EXPECT_DOUBLE_EQ(D(entry.at("ACUM_PAG")), 500);
  EXPECT_DOUBLE_EQ(D(entry.at("MONTO_T")), 2000);
  EXPECT_EQ(entry.at("IND_PAG"), "X");
  EXPECT_EQ(Count("PCID", "CNSDEMODULO = 'P2'"), 0);
  EXPECT_EQ(Count("LIB", "N_PRESTAMO = 'P2'"), 1);
  EXPECT_EQ(Count("HIP", "N_PRESTAMO = 'P2'"), 0);
  bool told = false;
  for (const std::string& m : console.messages)
    told = told || m.find("The loan P2 is no longer in table MSP") == 0;
  EXPECT_TRUE(told);
  EXPECT_EQ(report.loans_selected, 2);
  EXPECT_EQ(report.loans_processed, 1);
  EXPECT_EQ(report.loans_not_closed, 0);
}

KVALT_SCENARIOS(LoanAtItsTurnTest);

// Trace lines written while loans are closed, some of them refused by the
// trace table (a trigger): those lines are missing and nothing else
// differs. The refusal is not told, stops nothing, and the loans are closed
// as without it, their other lines in the trace as they were; committed one
// by one, in groups and inside a host transaction (the dry run's layer).
class TraceApartTest : public CloseScenario {
 protected:
  void SetUp() override {
    CloseScenario::SetUp();
    if (HasFailure()) return;
    SeedOneLoanDue();
    AddLoan({.loan = "P2"});
    AddInstallment({.cuota = "001", .valor = 100, .loan = "P2"});
    AddMovement({.valor = 100, .loan = "P2"});
    Exec("UPDATE PMP SET GEN_AUX = 'G'");
    SetSetting("TOLVA:Debug", "1");
  }
  // Lines holding `text` refused by the trace table, or none.
  void Refuse(const char* text) {
    const bool server = Db().server;
    if (!text) {
      Exec(server ? "DROP TRIGGER IF EXISTS kvt_refuse_line ON RRU"
                  : "DROP TRIGGER IF EXISTS kvt_refuse_line");
      return;
    }
    const std::string like = std::string("'%") + text + "%'";
    Exec(server ? "CREATE OR REPLACE FUNCTION kvt_refuse_line() RETURNS trigger LANGUAGE plpgsql "
                  "AS $$ BEGIN IF NEW.LINEA LIKE " +
                      like +
                      " THEN RAISE EXCEPTION 'no such line here'; END IF; RETURN NEW; END $$; "
                      "CREATE TRIGGER kvt_refuse_line BEFORE INSERT ON RRU FOR EACH ROW EXECUTE "
                      "FUNCTION kvt_refuse_line()"
                : "CREATE TRIGGER kvt_refuse_line BEFORE INSERT ON RRU WHEN NEW.LINEA LIKE " +
                      like + " BEGIN SELECT RAISE(ABORT, 'no such line here'); END");
  }
  struct Closed {
    std::vector<std::string> lines, kinds;
    std::vector<RowMap> loans;
    std::string told;  // every stop and message
    int32_t processed = 0, not_closed = 0;
    int64_t retries = 0;
  };
  enum class How { kOneByOne, kGrouped, kHostTransaction };
  // Closes the period the way `how` says and gives back what it left, then
  // undoes it (the reversal, or the host transaction's rollback).
  Closed Close(How how) {
    Closed out;
    console.stops.clear();
    console.messages.clear();
    report = RunReport{};
    backend->SetGroupCommit(how == How::kGrouped);
    std::unique_ptr<TransactionTables> held;
    if (how == How::kHostTransaction) {
      EXPECT_EQ(backend->Begin(Backend::TransactionKind::kWrite), "");
      held = std::make_unique<TransactionTables>(*backend);
      layer = held.get();
    }
    RunKvalt();
    for (const std::string& t : console.stops) out.told += "stop: " + t + "\n";
    for (const std::string& t : console.messages) out.told += "message: " + t + "\n";
    out.processed = report.loans_processed;
    out.not_closed = report.loans_not_closed;
    out.retries = report.journal_inserts_stamped_again;
    EXPECT_EQ(report.failure, "");
    if (held) {
      EXPECT_EQ(held->ended(), "");
    }
    out.lines = TraceLines();
    out.kinds = JournalKinds();
    out.loans = Read(Table::MSP, "", "N_PRESTAMO");
    if (held) {
      EXPECT_EQ(backend->Rollback(), "");
      layer = recording.get();
    } else {
      EXPECT_EQ(backend->tables().Flush(), "");
      console.stops.clear();
      RunReverse();
      EXPECT_EQ(console.stops, std::vector<std::string>{});
      Exec("DELETE FROM RRU");
    }
    backend->SetGroupCommit(false);
    return out;
  }
};

TEST_P(TraceApartTest, ARefusedTraceLineIsMissingAndNothingElseDiffers) {
  for (How how : {How::kOneByOne, How::kGrouped, How::kHostTransaction}) {
    SCOPED_TRACE(static_cast<int>(how));
    const Closed plain = Close(how);
    ASSERT_EQ(plain.told, "");
    ASSERT_EQ(plain.processed, 2);
    EXPECT_DOUBLE_EQ(D(plain.loans.at(0).at("ACUM_PAG")), 580);
    // A line of the loan's postings, and one of its write-back.
    for (const char* text : {"KAPITAL", "MODIFICA MSP"}) {
      SCOPED_TRACE(text);
      std::vector<std::string> kept;
      for (const std::string& l : plain.lines)
        if (l.find(text) == std::string::npos) kept.push_back(l);
      ASSERT_LT(kept.size(), plain.lines.size()) << "no line holds " << text;
      Refuse(text);
      const Closed refused = Close(how);
      Refuse(nullptr);
      EXPECT_EQ(refused.told, "");
      EXPECT_EQ(refused.processed, 2);
      EXPECT_EQ(refused.not_closed, 0);
      EXPECT_EQ(refused.loans, plain.loans);
      EXPECT_EQ(refused.kinds, plain.kinds);
      EXPECT_EQ(refused.lines, kept);
    }
  }
}

// The lines of a loan go where its writes go: a loan dropped leaves none of
// its lines, and a loan run again (a journal stamp another writer took,
// seen only with the answers of the writes sent ahead) leaves its lines
// once.
TEST_P(TraceApartTest, TheLinesOfALoanGoWhereItsWritesGo) {
  const Closed plain = Close(How::kOneByOne);
  ASSERT_EQ(plain.told, "");
  auto holds = [](const std::string& line, const char* loan) {
    return line.find(std::string(" ") + loan) != std::string::npos ||
           line.find(std::string("'") + loan + "'") != std::string::npos;
  };
  {
    SCOPED_TRACE("P1 dropped");
    // Installment 003 of P1 gets 50 of the capital, which LIB refuses.
    Exec(Db().server
             ? "CREATE FUNCTION kvt_no_50() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
               "NEW.ACUM_PAG = 50 THEN RAISE EXCEPTION 'no 50 here'; END IF; RETURN NEW; END $$; "
               "CREATE TRIGGER kvt_no_50 BEFORE UPDATE ON LIB FOR EACH ROW EXECUTE FUNCTION "
               "kvt_no_50()"
             : "CREATE TRIGGER kvt_no_50 BEFORE UPDATE ON LIB WHEN NEW.ACUM_PAG = 50 BEGIN "
               "SELECT RAISE(ABORT, 'no 50 here'); END");
    const Closed dropped = Close(How::kOneByOne);
    EXPECT_NE(dropped.told.find("The loan P1 was not closed"), std::string::npos) << dropped.told;
    EXPECT_EQ(dropped.processed, 1);
    std::vector<std::string> p2;
    for (const std::string& l : plain.lines)
      if (holds(l, "P2")) p2.push_back(l);
    ASSERT_FALSE(p2.empty());
    std::vector<std::string> left_p2;
    std::size_t at = 0;  // the lines left are plain's, in its order
    for (const std::string& l : dropped.lines) {
      EXPECT_FALSE(holds(l, "P1")) << l;
      if (holds(l, "P2")) left_p2.push_back(l);
      while (at < plain.lines.size() && plain.lines[at] != l) ++at;
      EXPECT_LT(at, plain.lines.size()) << "not of the plain close, or out of order: " << l;
    }
    EXPECT_EQ(left_p2, p2);
    EXPECT_EQ(dropped.lines.back(), "FINALIZO");
    Exec(Db().server ? "DROP TRIGGER kvt_no_50 ON LIB" : "DROP TRIGGER kvt_no_50");
  }
  if (!Db().server) return;
  SCOPED_TRACE("P1 run again");
  StampTaker other;
  ASSERT_NO_FATAL_FAILURE(TakeAJournalStamp(other));
  const Closed again = Close(How::kOneByOne);
  faults->before_insert = nullptr;
  EXPECT_EQ(again.told, "");
  EXPECT_GE(again.retries, 1);
  EXPECT_EQ(again.lines, plain.lines);
}

KVALT_SCENARIOS(TraceApartTest);

}  // namespace
}  // namespace kvalt::testing
