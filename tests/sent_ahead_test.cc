// Write-backs of only the columns that changed, on every backend: what
// another writer changed between a read and its write-back stands unless
// the write-back changed the same column, and a write-back that changes
// nothing sends nothing. And on PostgreSQL, a unit's writes sent ahead: a
// read in the unit sees them, a write that fails fails the unit naming it,
// and a journal stamp found taken only at the answers runs the loan again.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "close_fixture.h"
#include "host/db/row_statements.h"

namespace kvalt::testing {
namespace {

class ChangedColumnsTest : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    if (HasFailure()) return;
    Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO, ACUM_PAG, MONTO_T) VALUES ('P1', 'E1', 10, 100)");
    // Every write-back reaches the database as it is made, so that another
    // connection can write between a read and its write-back.
    backend->SetGroupCommit(false);
  }
  std::unique_ptr<Backend> Other() {
    std::string error;
    auto other = OpenDatabase(target_, other_records_, OpenMode::kExisting, error);
    EXPECT_TRUE(other) << error;
    return other;
  }
  Records other_records_{};
};

// Between the read of P1 and its write-back another connection writes: the
// write-back sets only what it changed.
TEST_P(ChangedColumnsTest, WhatAnotherWriterChangedStandsUnlessTheWriteBackChangedIt) {
  struct Case {
    const char* name;
    const char* between;  // the other connection's statement
    double paid;          // ACUM_PAG the write-back sets; 10 leaves it as read
    const char* left;     // ACUM_PAG, MONTO_T afterwards, or "gone"
    int32_t code;         // the write-back's error code, 0 for none
  } cases[] = {
      {"another column", "UPDATE MSP SET MONTO_T = 200 WHERE N_PRESTAMO = 'P1'", 15, "15 200", 0},
      // The same column: the write-back's value, as the last write.
      {"the same column", "UPDATE MSP SET ACUM_PAG = 77 WHERE N_PRESTAMO = 'P1'", 15, "15 100", 0},
      // Nothing changed: nothing is sent, so the other's change stands.
      {"nothing changed", "UPDATE MSP SET MONTO_T = 200 WHERE N_PRESTAMO = 'P1'", 10, "10 200", 0},
      {"row deleted, changed", "DELETE FROM MSP WHERE N_PRESTAMO = 'P1'", 15, "gone", kNoRow},
      // Nothing to write: not sent, so not found missing either.
      {"row deleted, unchanged", "DELETE FROM MSP WHERE N_PRESTAMO = 'P1'", 10, "gone", 0},
  };
  auto other = Other();
  TableLayer& db = backend->tables();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM MSP");
    Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO, ACUM_PAG, MONTO_T) VALUES ('P1', 'E1', 10, 100)");
    Clear(records.MSP);
    records.MSP.N_PRESTAMO = "P1";
    ASSERT_EQ(db.FetchByKey(Table::MSP, Key::MSPLLAVE), 0) << db.ErrorText();
    ASSERT_EQ(other->Exec(c.between), "");
    records.MSP.ACUM_PAG = c.paid;
    db.PutRow(Table::MSP);
    EXPECT_EQ(db.ErrorCode(), c.code) << db.ErrorText();
    auto rows = Rows("SELECT ACUM_PAG, MONTO_T FROM MSP WHERE N_PRESTAMO = 'P1'");
    const std::string left =
        rows.empty() ? "gone"
                     : std::to_string(std::stoll(rows[0][0])) + " " +
                           std::to_string(std::stoll(rows[0][1]));
    EXPECT_EQ(left, c.left);
  }
}

// More distinct sets of changed columns than a layer keeps statements for:
// every write-back still writes exactly what changed, those past the bound
// by setting every column.
TEST_P(ChangedColumnsTest, EverySetOfChangedColumnsIsWrittenPastTheBoundToo) {
  const TableDef& d = Dictionary(Table::MSP);
  std::vector<const Column*> reals;
  for (const Column& c : d.columns)
    if (c.type == ColType::REAL && reals.size() < 5) reals.push_back(&c);
  ASSERT_EQ(reals.size(), 5u);
  const int sets = (1 << reals.size()) - 1;
  ASSERT_GT(static_cast<std::size_t>(sets), kMaxUpdateShapes);
  std::map<std::string, double> expected;
  for (const Column* c : reals)
    expected[std::string(c->name)] = std::stod(
        Value("SELECT " + std::string(c->name) + " FROM MSP WHERE N_PRESTAMO = 'P1'"));
  TableLayer& db = backend->tables();
  for (int mask = 1; mask <= sets; ++mask) {
    SCOPED_TRACE(mask);
    Clear(records.MSP);
    records.MSP.N_PRESTAMO = "P1";
    ASSERT_EQ(db.FetchByKey(Table::MSP, Key::MSPLLAVE), 0) << db.ErrorText();
    for (std::size_t j = 0; j < reals.size(); ++j) {
      if (!(mask & (1 << j))) continue;
      const double v = mask * 10 + static_cast<double>(j);
      SetReal(*reals[j], &records.MSP, v);
      expected[std::string(reals[j]->name)] = v;
    }
    db.PutRow(Table::MSP);
    ASSERT_EQ(db.ErrorText(), "");
    for (const auto& [name, v] : expected)
      EXPECT_EQ(std::stod(Value("SELECT " + name + " FROM MSP WHERE N_PRESTAMO = 'P1'")), v)
          << name;
  }
}

KVALT_SCENARIOS(ChangedColumnsTest);

// A unit's writes sent ahead on PostgreSQL, at the table layer.
class SentAheadTest : public ChangedColumnsTest {
 protected:
  void SetUp() override {
    ChangedColumnsTest::SetUp();
    if (HasFailure()) return;
    Exec("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, ACUM_PAG) VALUES ('E1', 'P1', '001', 5)");
  }
  void Entry(const std::string& stamp) {
    Clear(records.PCID);
    records.PCID.CNSPCID = stamp;
    records.PCID.CIERREDE = "MSP";
    backend->tables().InsertRow(Table::PCID);
  }
  void LockP1() {
    Clear(records.MSP);
    records.MSP.N_PRESTAMO = "P1";
    ASSERT_EQ(backend->tables().LockByKey(Table::MSP, Key::MSPLLAVE), 0)
        << backend->tables().ErrorText();
  }
};

// What the unit wrote, still unanswered, is what its reads find: by key,
// in a statement's rows and in a count.
TEST_P(SentAheadTest, AReadInTheUnitSeesTheWritesSentBeforeIt) {
  TableLayer& db = backend->tables();
  ASSERT_EQ(db.BeginUnit(), "");
  LockP1();
  records.MSP.ACUM_PAG = 15;
  db.PutRow(Table::MSP);
  ASSERT_EQ(db.ErrorText(), "");
  Entry("20261216000000001");
  ASSERT_EQ(db.ErrorText(), "");
  EXPECT_EQ(db.RowCount(Table::PCID), 1) << db.ErrorText();
  Entry("20261216000000002");
  db.RunStatement(Table::MSP, "SELECT * FROM MSP WHERE N_PRESTAMO = " + db.FNSQLFMT("P1"));
  ASSERT_EQ(db.ErrorText(), "");
  ASSERT_EQ(db.NextRow(Table::MSP), 0) << db.ErrorText();
  EXPECT_EQ(records.MSP.ACUM_PAG, 15);
  Clear(records.PCID);
  records.PCID.CNSPCID = "20261216000000002";
  EXPECT_EQ(db.FetchByKey(Table::PCID, Key::PCIDLLAVE), 0) << db.ErrorText();
  ASSERT_EQ(db.EndUnit(true), "");
  EXPECT_EQ(Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = 'P1'"), "15");
  EXPECT_EQ(Count("PCID"), 2);
}

// A write taken as made that the server then refuses, or that finds its
// row gone, fails the unit where its answer is read: at a later read of
// the unit, which is refused naming the write, or at the unit's end, which
// keeps nothing and names it. Nothing of the unit stays, the journal entry
// sent before the failed write included.
TEST_P(SentAheadTest, AWriteThatFailsFailsTheUnitNamingIt) {
  Exec("ALTER TABLE MSP ADD CONSTRAINT kvt_no_77 CHECK (ACUM_PAG <> 77)");
  struct Case {
    const char* name;
    bool installment;  // the failed write is the installment's, else the loan's
    bool read_after;   // a read follows the failed write in the unit
    const char* names;  // what both failures say of the write
    const char* why;    // and of its cause
  } cases[] = {
      {"refused, then the end", false, false, "update of a row of MSP", "kvt_no_77"},
      {"refused, then a read", false, true, "update of a row of MSP", "kvt_no_77"},
      {"row gone, then the end", true, false, "update of a row of LIB", "no longer exists"},
      {"row gone, then a read", true, true, "update of a row of LIB", "no longer exists"},
  };
  auto other = Other();
  TableLayer& db = backend->tables();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM LIB");
    Exec("DELETE FROM PCID");
    Exec("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, ACUM_PAG) VALUES ('E1', 'P1', '001', 5)");
    ASSERT_EQ(db.BeginUnit(), "");
    LockP1();
    Entry("20261216000000001");
    ASSERT_EQ(db.ErrorText(), "");
    if (c.installment) {
      db.RunStatement(Table::LIB, "SELECT * FROM LIB WHERE N_PRESTAMO = " + db.FNSQLFMT("P1"));
      ASSERT_EQ(db.NextRow(Table::LIB), 0) << db.ErrorText();
      // Installments are not locked: another writer may delete one.
      ASSERT_EQ(other->Exec("DELETE FROM LIB"), "");
      records.LIB.ACUM_PAG = 6;
      db.PutRow(Table::LIB);
    } else {
      records.MSP.ACUM_PAG = 77;
      db.PutRow(Table::MSP);
    }
    EXPECT_EQ(db.ErrorText(), "") << "taken as made";
    if (c.read_after) {
      Clear(records.EMP);
      records.EMP.EMPLEADO = "E1";
      EXPECT_NE(db.FetchByKey(Table::EMP, Key::EMPLLAVE), 0);
      // Refused, which says nothing of the row: not its absence.
      EXPECT_NE(db.ErrorCode(), kNoRow);
      EXPECT_NE(db.ErrorText().find(std::string("an earlier write of this unit failed (") +
                                    c.names),
                std::string::npos)
          << db.ErrorText();
      EXPECT_NE((db.ErrorText() + db.BackendMessage()).find(c.why), std::string::npos)
          << db.ErrorText() << " " << db.BackendMessage();
      EXPECT_FALSE(db.RunUnitAgain());
    }
    const std::string e = db.EndUnit(true);
    EXPECT_NE(e.find(std::string("the ") + c.names + " failed"), std::string::npos) << e;
    EXPECT_NE(e.find(c.why), std::string::npos) << e;
    EXPECT_NE(e.find("nothing of the unit was kept"), std::string::npos) << e;
    EXPECT_FALSE(db.RunUnitAgain());
    EXPECT_EQ(Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = 'P1'"), "10");
    EXPECT_EQ(Count("PCID"), 0);
    // The layer goes on: the next unit is kept.
    ASSERT_EQ(db.BeginUnit(), "");
    LockP1();
    records.MSP.ACUM_PAG = 11;
    db.PutRow(Table::MSP);
    ASSERT_EQ(db.EndUnit(true), "");
    EXPECT_EQ(Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = 'P1'"), "11");
    Exec("UPDATE MSP SET ACUM_PAG = 10");
  }
}

// A write-back of a new set of changed columns whose statement could not
// be prepared at its first use (a journal stamp sent before it was found
// taken), then another set, then the first again: each set keeps a
// statement of its own, so that no later write-back of either fails, as
// one did when the second set was named as the first was to be
// ("prepared statement ... already exists").
TEST_P(SentAheadTest, ASetWhoseFirstPreparationStoppedEarlyKeepsAStatementOfItsOwn) {
  auto other = Other();
  ASSERT_EQ(other->Exec("INSERT INTO PCID (CNSPCID, CIERREDE) VALUES ('20261216000000001', 'X')"),
            "");
  TableLayer& db = backend->tables();
  // The stamp is taken: the write-back of ACUM_PAG, new, is refused before
  // it is prepared, and the unit is run again.
  ASSERT_EQ(db.BeginUnit(), "");
  LockP1();
  Entry("20261216000000001");
  ASSERT_EQ(db.ErrorText(), "") << "taken as made";
  records.MSP.ACUM_PAG = 15;
  db.PutRow(Table::MSP);
  EXPECT_NE(db.ErrorText().find("an earlier write of this unit failed (insert of a row of PCID"),
            std::string::npos)
      << db.ErrorText();
  EXPECT_NE(db.EndUnit(true), "");
  EXPECT_TRUE(db.RunUnitAgain());
  ASSERT_EQ(db.EndUnit(false), "no unit of work is open");
  struct Step {
    const char* name;
    double paid, total;  // ACUM_PAG, MONTO_T the unit writes
  } steps[] = {
      {"run again, its writes answered at once", 15, 100},
      {"another set, sent ahead", 15, 200},
      {"the first set, sent ahead", 16, 200},
      {"the first set again", 17, 200},
      {"both columns", 18, 201},
      {"the second set again", 18, 202},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(db.BeginUnit(), "");
    LockP1();
    records.MSP.ACUM_PAG = s.paid;
    records.MSP.MONTO_T = s.total;
    db.PutRow(Table::MSP);
    EXPECT_EQ(db.ErrorText(), "");
    EXPECT_EQ(db.EndUnit(true), "");
    EXPECT_EQ(Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = 'P1'"),
              std::to_string(static_cast<int>(s.paid)));
    EXPECT_EQ(Value("SELECT MONTO_T FROM MSP WHERE N_PRESTAMO = 'P1'"),
              std::to_string(static_cast<int>(s.total)));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SentAheadTest, ::testing::ValuesIn(ServerBackends()),
                         BackendName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SentAheadTest);

// The close on top, on PostgreSQL.
class SentAheadCloseTest : public CloseScenario {
 protected:
  void SeedOneLoan() {
    SeedOneLoanDue();
    Exec("UPDATE PMP SET GEN_AUX = 'G'");
  }
};

// An installment's write-back the server refuses, sent ahead mid-loan: the
// loan is rolled back whole (its journal entries, its other installments,
// the loan itself), the stop names the write and the server's reason, and
// the loan counts as not closed.
TEST_P(SentAheadCloseTest, AFailedWriteMidLoanRollsTheWholeLoanBack) {
  SeedOneLoan();
  // Installment 003 gets 50 of the capital.
  Exec("ALTER TABLE LIB ADD CONSTRAINT kvt_no_50 CHECK (ACUM_PAG <> 50)");
  RunKvalt();
  ASSERT_EQ(console.stops.size(), 1u);
  const std::string& stop = console.stops[0];
  EXPECT_NE(stop.find("an earlier write of this unit failed (update of a row of LIB"),
            std::string::npos)
      << stop;
  EXPECT_NE(stop.find("kvt_no_50"), std::string::npos) << stop;
  bool told = false;
  for (const std::string& m : console.messages)
    told = told || m.find("The loan P1 was not closed: a step of it failed, and nothing of it "
                          "was kept") != std::string::npos;
  EXPECT_TRUE(told);
  EXPECT_EQ(report.loans_not_closed, 1);
  EXPECT_EQ(report.loans_processed, 0);
  EXPECT_DOUBLE_EQ(D(One(Table::MSP, "N_PRESTAMO = 'P1'")["ACUM_PAG"]), 400);
  for (const RowMap& lib : Read(Table::LIB, "CUOTA_P <> '001'"))
    EXPECT_DOUBLE_EQ(D(lib.at("ACUM_PAG")), 0) << lib.at("CUOTA_P");
  EXPECT_EQ(Count("PCID", "CNSDEMODULO = 'P1'"), 0);
  EXPECT_EQ(Count("HIP"), 0);
  EXPECT_EQ(Count("PCD"), 0);
}

// Another writer takes the stamp of the loan's first journal entry just
// before it is sent: the refusal comes only with the answers, so the loan
// is dropped without a word and run again, its writes answered at once,
// where the taken stamp is stamped again. The loan is closed once, as
// without the other writer.
TEST_P(SentAheadCloseTest, AStampTakenUnseenRunsTheLoanAgainAndClosesItOnce) {
  SeedOneLoan();
  StampTaker other;
  ASSERT_NO_FATAL_FAILURE(TakeAJournalStamp(other));
  RunKvalt();
  faults->before_insert = nullptr;
  EXPECT_EQ(console.stops, std::vector<std::string>{});
  EXPECT_EQ(console.messages, std::vector<std::string>{});
  // Nor is a statement shown as failed: the one that met the refusal ran
  // again with the loan.
  EXPECT_EQ(console.clipboard, std::vector<std::string>{});
  EXPECT_GE(report.journal_inserts_stamped_again, 1);
  EXPECT_EQ(report.loans_processed, 1);
  EXPECT_EQ(report.loans_not_closed, 0);
  RowMap m = One(Table::MSP, "N_PRESTAMO = 'P1'");
  EXPECT_DOUBLE_EQ(D(m["ACUM_PAG"]), 580);
  EXPECT_EQ(Count("PCID", "CIERREDE = 'X'"), 1);
  std::vector<std::string> kinds;
  for (const std::string& k : JournalKinds())
    if (k.rfind("X", 0) != 0) kinds.push_back(k);
  EXPECT_EQ(kinds, (std::vector<std::string>{"PUTLIB P1 002", "PUTLIB P1 003", "PUTLIB P1 004",
                                             "MSP P1", "ADDPCD P1"}));
  EXPECT_EQ(Count("PCD"), 1);
  EXPECT_EQ(Count("HIP"), 1);
}

// The same at a paid-off loan's removal, where the refusal comes with the
// answers to the selection of its installments: the loan is run again
// without a word, and that selection is not shown as a failed statement
// either. The loan is removed once.
TEST_P(SentAheadCloseTest, AStampTakenUnseenAtARemovalShowsNoStatementAndRemovesTheLoanOnce) {
  SeedOneLoan();
  // P2 and P3 before it have every statement of a removal prepared, so
  // that P4's go out with its writes.
  for (const char* loan : {"P2", "P3", "P4"}) {
    AddLoan({.loan = loan, .acum_pag = 1000});
    AddInstallment({.cuota = "001", .loan = loan});
    AddInstallment({.cuota = "002", .fecha = "2026-12-20", .loan = loan});
  }
  StampTaker other;
  ASSERT_NO_FATAL_FAILURE(TakeAJournalStamp(other, [&] {
    return records.PCID.CIERREDE.view() == "BORRAMSP" && records.PCID.CNSDEMODULO.view() == "P4";
  }));
  RunKvalt();
  faults->before_insert = nullptr;
  ASSERT_TRUE(other.taken);
  EXPECT_EQ(console.clipboard, std::vector<std::string>{});
  EXPECT_EQ(console.stops, std::vector<std::string>{});
  EXPECT_EQ(console.messages, std::vector<std::string>{});
  EXPECT_GE(report.journal_inserts_stamped_again, 1);
  EXPECT_EQ(report.loans_removed_paid_off, 3);
  EXPECT_EQ(report.loans_not_closed, 0);
  EXPECT_EQ(Count("MSP", "N_PRESTAMO = 'P4'"), 0);
  EXPECT_EQ(Count("LIB", "N_PRESTAMO = 'P4'"), 0);
  EXPECT_EQ(Count("KVMSP", "N_PRESTAMO = 'P4'"), 1);
  std::vector<std::string> kinds;
  for (const std::string& k : JournalKinds())
    if (k.find(" P4") != std::string::npos) kinds.push_back(k);
  EXPECT_EQ(kinds, (std::vector<std::string>{"BORRAMSP P4", "BORRALIB P4 001", "BORRALIB P4 002"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, SentAheadCloseTest, ::testing::ValuesIn(ServerBackends()),
                         BackendName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SentAheadCloseTest);

}  // namespace
}  // namespace kvalt::testing
