// Installment application: how a movement is spread over the schedule in
// either way of working, the skip rule and its exemptions, replaced rows
// added again under the next number, and the guards on that number.
#include <gtest/gtest.h>

#include <cstdio>

#include "close_fixture.h"

namespace kvalt::testing {
namespace {

// Seeds small loans, runs the close on them and compares what is left in LIB and in the journal
// with short expected strings. SeedLoan makes employee E1 and loan P1, a test adds its
// installments and movements, RunKvalt posts them, and Schedule and Entries read the tables back,
// with amounts printed through %g so that a whole amount reads as 60. The later tests make the
// added row's number unusable or its insert fail, through the seeded rows, the faults hooks and
// the console, and check that the loan is rolled back and that a reversal finds nothing to undo.
std::string Amount(const std::string& v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", D(v));
  return buf;
}

class InstallmentsTest : public CloseScenario {
 protected:
  // Must run before any installment or movement is added, as those belong to this loan. Class K1
  // is given the concepts I1 and S1, the two that the installments naming a concept below use.
  void SeedLoan() {
    Employee("E1");
    Class("LIB", "K1", "", "I1", "", "S1");
    AddLoan({});
  }
  // "001 60/40 [TP_ASOC,CPTO_ASOC,VAL_POR,TP_CUOTA]" and the percentage
  // when there is one.
  std::vector<std::string> Schedule() {
    std::vector<std::string> out;
    // The order is by employee and then number, not by date, so the expected lists stay in number
    // order even where the close pays a later number first. A row of E9 comes after those of E1.
    for (auto& r : Read(Table::LIB, "", "EMPLEADO, CUOTA_P")) {
      std::string s = r["CUOTA_P"] + " " + Amount(r["VALOR"]) + "/" + Amount(r["ACUM_PAG"]) +
                      " [" + r["TP_ASOC"] + "," + r["CPTO_ASOC"] + "," + r["VAL_POR"] + "," +
                      r["TP_CUOTA"] + "]";
      // A percentage of 0 is left out, so only cases that set one show it: 0.05 reads as " %0.05".
      if (D(r["PORCENT"]) != 0) s += " %" + Amount(r["PORCENT"]);
      // A row of another employee is marked, so that a payment landing on the wrong employee's row
      // cannot pass for one of E1's.
      if (r["EMPLEADO"] != "E1") s += " of " + r["EMPLEADO"];
      out.push_back(s);
    }
    return out;
  }
  // The installment entries, as "PUTLIB 001 60/0": kind, number and the
  // amounts the entry holds.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    // The search for LIB takes both PUTLIB and ADDLIB and passes over the loan's own entry. A
    // PUTLIB entry holds the amounts from before the change: an installment that ends as 60/60 is
    // journalled as 60/0, which is what a reversal needs to put back.
    for (auto& r : Journal())
      if (r["CIERREDE"].find("LIB") != std::string::npos)
        out.push_back(r["CIERREDE"] + " " + r["CUOTA_P"] + " " + Amount(r["VALOR"]) + "/" +
                    Amount(r["ACUM_PAG"]));
    return out;
  }
};

using Inst = CloseScenario::Installment;
using Move = CloseScenario::Movement;

TEST_P(InstallmentsTest, SpreadingOneMovementOrMore) {
  struct Case {
    const char* name;
    std::vector<Inst> rows;
    std::vector<Move> moves;
    std::vector<std::string> schedule;
    std::vector<std::string> entries;
  };
  // An installment that names no amounts is 60 with nothing paid. In the P case 001 has 70 paid of
  // 60, so bringing it down to 60 frees 10, and 002 takes 100 + 10 = 110 of its 200. In the last
  // case the movement of 17 turns 001 into 17/17 and adds the old row as 002; the movement of 19
  // then finds 002, turns it into 19/19 and adds the old row once more as 003.
  const std::vector<Case> cases = {
      {"partial payment of 100 over two open installments of 60",
       {{.cuota = "001"}, {.cuota = "002", .fecha = "2026-12-31"}},
       {{.valor = 100}},
       {"001 60/60 [,,,1]", "002 60/40 [,,,1]"},
       {"PUTLIB 001 60/0", "PUTLIB 002 60/0"}},
      {"the rest beyond every open part is dropped",
       {{.cuota = "001"}},
       {{.valor = 100}},
       {"001 60/60 [,,,1]"},
       {"PUTLIB 001 60/0"}},
      {"oldest first by date, whatever the number",
       {{.cuota = "001", .fecha = "2026-12-31"}, {.cuota = "002", .fecha = "2026-12-01"}},
       {{.valor = 60}},
       {"001 60/0 [,,,1]", "002 60/60 [,,,1]"},
       {"PUTLIB 002 60/0"}},
      {"an amount used up leaves the later rows alone",
       {{.cuota = "001"}, {.cuota = "002", .fecha = "2026-12-31"}},
       {{.valor = 60}},
       {"001 60/60 [,,,1]", "002 60/0 [,,,1]"},
       {"PUTLIB 001 60/0"}},
      {"a movement of 0 or less changes nothing",
       {{.cuota = "001"}},
       {{.valor = 0}, {.valor = -5}},
       {"001 60/0 [,,,1]"},
       {}},
      {"an installment paid in full is skipped",
       {{.cuota = "001", .acum_pag = 60}, {.cuota = "002", .fecha = "2026-12-31"}},
       {{.valor = 50}},
       {"001 60/60 [,,,1]", "002 60/50 [,,,1]"},
       {"PUTLIB 002 60/0"}},
      {"unless it is R: journalled and rewritten, it takes nothing",
       {{.cuota = "001", .acum_pag = 60, .tp_asoc = "R"},
        {.cuota = "002", .fecha = "2026-12-31"}},
       {{.valor = 50}},
       {"001 60/60 [R,,,1]", "002 60/50 [,,,1]"},
       {"PUTLIB 001 60/60", "PUTLIB 002 60/0"}},
      {"or P: paid beyond its amount it is brought down and the excess goes on",
       {{.cuota = "001", .acum_pag = 70, .val_por = "P"},
        {.cuota = "002", .fecha = "2026-12-31", .valor = 200}},
       {{.valor = 100}},
       {"001 60/60 [,,P,1]", "002 200/110 [,,,1]"},
       {"PUTLIB 001 60/70", "PUTLIB 002 200/0"}},
      {"only installments of the movement's concept and of the loan's employee",
       {{.cuota = "001", .concepto = "I1"},
        {.cuota = "005", .emp = "E9"},
        {.cuota = "002", .tp_cuota = "2"}},
       {{.valor = 60}},
       {"001 60/0 [,,,1]", "002 60/0 [,,,2]", "005 60/0 [,,,1] of E9"},
       {}},
      {"associated concept, nothing paid, R: replaced and added again after the highest",
       {{.cuota = "001", .concepto = "S1", .valor = 15, .tp_asoc = "R", .cpto_asoc = "SV",
         .porcent = 0.05},
        {.cuota = "012", .valor = 100}},
       {{.concepto = "S1", .valor = 17, .cpto_asoc = "SV"}},
       {"001 17/17 [,SV,,]", "012 100/0 [,,,1]", "013 15/0 [R,SV,,1] %0.05"},
       {"PUTLIB 001 15/0", "ADDLIB 013 15/0"}},
      {"associated concept, nothing paid, not R: replaced, nothing added",
       {{.cuota = "001", .concepto = "S1", .valor = 15, .cpto_asoc = "SV", .val_por = "P"}},
       {{.concepto = "S1", .valor = 17, .cpto_asoc = "SV"}},
       {"001 17/17 [,SV,,]"},
       {"PUTLIB 001 15/0"}},
      {"associated concept, something paid: nothing changes, later rows not looked at",
       {{.cuota = "001", .concepto = "S1", .valor = 15, .acum_pag = 5, .cpto_asoc = "SV"},
        {.cuota = "002", .concepto = "S1", .fecha = "2026-12-31", .valor = 15,
         .tp_asoc = "R", .cpto_asoc = "SV"}},
       {{.concepto = "S1", .valor = 17, .cpto_asoc = "SV"}},
       {"001 15/5 [,SV,,1]", "002 15/0 [R,SV,,1]"},
       {}},
      {"associated concept, a row paid in full is skipped and the next one replaced",
       {{.cuota = "001", .concepto = "S1", .valor = 15, .acum_pag = 15, .cpto_asoc = "SV"},
        {.cuota = "002", .concepto = "S1", .fecha = "2026-12-31", .valor = 15,
         .cpto_asoc = "SV"}},
       {{.concepto = "S1", .valor = 17, .cpto_asoc = "SV"}},
       {"001 15/15 [,SV,,1]", "002 17/17 [,SV,,]"},
       {"PUTLIB 002 15/0"}},
      {"the associated concept selects: another one, or none, does not match",
       {{.cuota = "001", .concepto = "S1", .valor = 15, .cpto_asoc = "SV"},
        {.cuota = "002", .concepto = "S1", .fecha = "2026-12-31", .valor = 15}},
       {{.concepto = "S1", .valor = 17, .cpto_asoc = "XX"}, {.concepto = "S1", .valor = 10}},
       {"001 15/0 [,SV,,1]", "002 15/10 [,,,1]"},
       {"PUTLIB 002 15/0"}},
      {"a second movement finds the copy, not the replaced row",
       {{.cuota = "001", .concepto = "S1", .valor = 15, .tp_asoc = "R", .cpto_asoc = "SV"}},
       {{.concepto = "S1", .valor = 17, .cpto_asoc = "SV"},
        {.concepto = "S1", .valor = 19, .cpto_asoc = "SV"}},
       {"001 17/17 [,SV,,]", "002 19/19 [,SV,,]", "003 15/0 [R,SV,,1]"},
       {"PUTLIB 001 15/0", "ADDLIB 002 15/0", "PUTLIB 002 15/0", "ADDLIB 003 15/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run in one test on one database, so the rows of the case before must go before the
    // same employee, loan and numbers are seeded again.
    Wipe();
    SeedLoan();
    for (const Inst& i : c.rows) AddInstallment(i);
    for (const Move& m : c.moves) AddMovement(m);
    RunKvalt();
    EXPECT_EQ(Schedule(), c.schedule);
    EXPECT_EQ(Entries(), c.entries);
    // Without this check a case that expects no change, such as a movement of 0, would also pass
    // if the run had stopped and rolled the loan back.
    EXPECT_EQ(console.stops, std::vector<std::string>{});
  }
}

// The added row is the replaced one as it was read, under its new number;
// the statement that finds that number covers every concept of the loan.
TEST_P(InstallmentsTest, AddedRowCopiesTheReplacedRowWhole) {
  SeedLoan();
  AddInstallment({.cuota = "001", .concepto = "S1", .fecha = "2026-12-10", .valor = 15,
                  .tp_asoc = "R", .cpto_asoc = "SV", .porcent = 0.05});
  // This row has another concept, yet it sets the new number: 009 + 1 = 010. Counted among the
  // rows of S1 alone, the copy would have become 002.
  AddInstallment({.cuota = "009", .concepto = "I1", .valor = 100, .tp_cuota = "2"});
  AddMovement({.concepto = "S1", .valor = 17, .cpto_asoc = "SV"});
  RunKvalt();
  RowMap added = One(Table::LIB, "CUOTA_P = '010'");
  EXPECT_EQ(added["EMPLEADO"], "E1");
  EXPECT_EQ(added["N_PRESTAMO"], "P1");
  EXPECT_EQ(added["CONCEPTO"], "S1");
  EXPECT_EQ(added["FECHA"], "2026-12-10");
  // FECHA_COBRO, CADA_D, TP_CES and TP_CPTO are not named where this test adds the row, so they
  // show that the copy also carries columns the test leaves to the helper.
  EXPECT_EQ(added["FECHA_COBRO"], "2026-12-10");
  EXPECT_EQ(added["CADA_D"], "15");
  EXPECT_EQ(added["TP_CES"], "C");
  EXPECT_EQ(added["TP_CPTO"], "X");
  EXPECT_EQ(added["TP_ASOC"], "R");
  // The replaced row loses its TP_CUOTA, as the schedules above show, so a copy taken after the
  // replacement would have it empty here.
  EXPECT_EQ(added["TP_CUOTA"], "1");
  EXPECT_DOUBLE_EQ(D(added["PORCENT"]), 0.05);
  auto j = Journal();
  // The entries run in the order of the work: the replaced row, the added row, the loan. The
  // assertion stops the test before j[1] is read from a shorter journal.
  ASSERT_EQ(j.size(), 3u);  // and the loan's entry
  EXPECT_EQ(j[1]["CIERREDE"], "ADDLIB");
  EXPECT_EQ(j[1]["CUOTA_P"], "010");
  EXPECT_EQ(j[1]["F1"], "2026-12-10");
  EXPECT_EQ(j[1]["TP_ASOC"], "R");
  EXPECT_DOUBLE_EQ(D(j[1]["PORCENT"]), 0.05);
  EXPECT_EQ(report.installments_added, 1);
  // The text is compared exactly, double spaces included, and back() takes the last statement
  // recorded for LIB, so the search for the number has to stay the last one.
  EXPECT_EQ(Statements(Table::LIB).back(),
            "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = " + Q("E1") + " AND " +
                " LIB.N_PRESTAMO = " + Q("P1") + " ORDER BY LIB.CUOTA_P");
}

// The entry that names an added row is in the journal before the row is.
TEST_P(InstallmentsTest, AddedRowIsJournalledBeforeItIsInserted) {
  SeedLoan();
  AddInstallment({.cuota = "001", .concepto = "S1", .valor = 15, .tp_asoc = "R",
                  .cpto_asoc = "SV"});
  AddMovement({.concepto = "S1", .valor = 17, .cpto_asoc = "SV"});
  // Starts at -1 so that a hook that was never called differs from one that ran and found no
  // entry, which gives 0.
  int64_t entries_at_insert = -1;
  // The count is taken at the moment of the insert: an entry written after the row would be there
  // at the end of the run, but not here.
  faults->before_insert = [&](Table t) {
    if (t == Table::LIB) entries_at_insert = Count("PCID", "CIERREDE = 'ADDLIB'");
  };
  RunKvalt();
  EXPECT_EQ(entries_at_insert, 1);
  EXPECT_EQ(Count("LIB", "CUOTA_P = '002'"), 1);
}

// A number that cannot be used stops the run naming the loan and the
// number, before any entry for it is written; the stop rolls the loan back
// whole (the replaced installment and its entry too), and a reversal then
// leaves every installment alone.
TEST_P(InstallmentsTest, UnusableNumberStopsBeforeTheEntry) {
  // The blocker is the row that makes the next number unusable; number and why are pieces of text
  // the stop must contain. With 999 as the highest, the next is 1000, which no longer fits the
  // column's three digits.
  struct Case {
    const char* name;
    Inst blocker;
    const char* number;
    const char* why;
  } cases[] = {
      // Another employee's loan with the same number holds 002: the
      // highest number is sought among this employee's rows only.
      {"taken", {.cuota = "002", .emp = "E9"}, "002", "already taken"},
      {"past 999", {.cuota = "999", .acum_pag = 60}, "1000", "three digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wipe();
    SeedLoan();
    Employee("E9");
    AddInstallment({.cuota = "001", .concepto = "S1", .valor = 15, .tp_asoc = "R",
                    .cpto_asoc = "SV"});
    AddInstallment(c.blocker);
    AddMovement({.concepto = "S1", .valor = 17, .cpto_asoc = "SV"});
    RunKvalt();
    // An assertion rather than an expectation, since the lines below read stops[0].
    ASSERT_EQ(console.stops.size(), 1u);
    EXPECT_NE(console.stops[0].find("loan P1"), std::string::npos) << console.stops[0];
    EXPECT_NE(console.stops[0].find(c.number), std::string::npos) << console.stops[0];
    EXPECT_NE(console.stops[0].find(c.why), std::string::npos) << console.stops[0];
    // What the stop means for the loan is what the note after it says.
    EXPECT_NE(console.stops[0].find("so the close of the loan stops here."), std::string::npos)
        << console.stops[0];
    EXPECT_EQ(Entries(), std::vector<std::string>{});
    // The two seeded rows, 001 and the blocker: no copy was added.
    EXPECT_EQ(Count("LIB"), 2);
    // Before the stop the movement had replaced this row as 17/17, so 0 shows that the rollback
    // reached it.
    EXPECT_DOUBLE_EQ(D(Value("SELECT ACUM_PAG FROM LIB WHERE CUOTA_P = '001'")), 0);
    // Both counters stay at 0 although 001 had been replaced before the stop: work that is rolled
    // back is not reported as done.
    EXPECT_EQ(report.installments_added, 0);
    EXPECT_EQ(report.installments_changed, 0);
    EXPECT_EQ(report.loans_not_closed, 1);
    ASSERT_FALSE(console.messages.empty());
    EXPECT_NE(console.messages.back().find("loan P1 was not closed"), std::string::npos)
        << console.messages.back();

    RunReverse();
    EXPECT_EQ(Count("PCID"), 0);
    EXPECT_EQ(Count("LIB"), 2);
    EXPECT_DOUBLE_EQ(D(Value("SELECT ACUM_PAG FROM LIB WHERE CUOTA_P = '001'")), 0);
    // In the first case the blocker is E9's 002 under the same loan number, which a reversal
    // deleting by loan and number alone would take for the added row.
    EXPECT_EQ(Count("LIB", "CUOTA_P = " + Lit(c.blocker.cuota) + " AND EMPLEADO = " +
                               Lit(c.blocker.emp)),
              1);
  }
}

// Here 002 is free, so the run gets past the checks on the number and has written the entry by the
// time the insert is refused. That entry has to go with the rest of the loan.
TEST_P(InstallmentsTest, RefusedInsertStopsAndItsEntryUndoesNothing) {
  SeedLoan();
  AddInstallment({.cuota = "001", .concepto = "S1", .valor = 15, .tp_asoc = "R",
                  .cpto_asoc = "SV"});
  AddMovement({.concepto = "S1", .valor = 17, .cpto_asoc = "SV"});
  // Only inserts into LIB are refused; the journal's own still go through.
  faults->fail_insert = [](Table t) { return t == Table::LIB; };
  RunKvalt();
  // Cleared before the reversal, so that it runs without the fault.
  faults->fail_insert = nullptr;
  ASSERT_EQ(console.stops.size(), 1u);
  EXPECT_NE(console.stops[0].find("002 of loan P1"), std::string::npos) << console.stops[0];
  // The loan is rolled back whole: the replaced installment is as it was.
  EXPECT_EQ(Entries(), std::vector<std::string>{});
  EXPECT_EQ(Schedule(), (std::vector<std::string>{"001 15/0 [R,SV,,1]"}));
  EXPECT_EQ(report.loans_not_closed, 1);
  // The journal has no installment entry left, so the schedule must read the same before and after
  // the reversal.
  RunReverse();
  EXPECT_EQ(Schedule(), (std::vector<std::string>{"001 15/0 [R,SV,,1]"}));
}

TEST_P(InstallmentsTest, EndingTheProgramAtATakenNumberEndsTheRun) {
  SeedLoan();
  Employee("E9");
  AddInstallment({.cuota = "001", .concepto = "S1", .valor = 15, .tp_asoc = "R",
                  .cpto_asoc = "SV"});
  AddInstallment({.cuota = "002", .emp = "E9"});
  AddMovement({.concepto = "S1", .valor = 17, .cpto_asoc = "SV"});
  // Answers true to whatever stop it is asked about, which ends the program there instead of
  // letting the run go on.
  console.end_program = [](std::string_view) { return true; };
  RunKvalt();
  EXPECT_TRUE(report.ended_by_user);
  // Ending inside the loan's unit keeps nothing of the loan, not even the
  // replaced row's entry.
  EXPECT_EQ(Entries(), std::vector<std::string>{});
  EXPECT_DOUBLE_EQ(D(Value("SELECT ACUM_PAG FROM LIB WHERE CUOTA_P = '001'")), 0);
  // A loan cut short by the user counts as not closed, just as one stopped by an error does.
  EXPECT_EQ(report.loans_not_closed, 1);
}

// Tests written with TEST_P run only when the suite is instantiated with parameters, so this has
// to stay for the ones above to run.
KVALT_SCENARIOS(InstallmentsTest);

}  // namespace
}  // namespace kvalt::testing
