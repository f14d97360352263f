// Batches of loans: a close whose loans share transactions leaves every
// table, the journal's stamps included, as the close that commits each loan
// alone; a failure the database meets inside a batch lands on its own loan
// only, told in the same words, and the batch is counted as run again.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "journal/stamp.h"
#include "sweep.h"

namespace kvalt::testing {
namespace {

class BatchScenario : public SweepScenario {
 protected:
  struct Outcome {
    Snapshot tables;
    std::multiset<std::string> journal, kept;  // PCID and KVMSP without their stamps
    RunReport report;
    std::vector<std::string> stops, messages;
    std::vector<std::string> trace;  // RRU's lines in the order written
    uint64_t groups = 0;  // groups the layer committed
  };

  // Closes the payroll as PRE holds it, in batches or loan by loan, and
  // puts PRE back.
  Outcome Close(bool batches, const Residue& residue) {
    ResetStamps();
    console.stops.clear();
    console.messages.clear();
    report = RunReport{};
    backend->SetGroupCommit(batches);
    const uint64_t before = backend->tables().GroupsCommitted();
    RunKvalt();
    Outcome o;
    o.tables = Typed(residue);
    o.journal = Unstamped("PCID");
    o.kept = Unstamped("KVMSP");
    o.report = report;
    o.stops = console.stops;
    o.messages = console.messages;
    o.trace = TraceLines();
    o.groups = backend->tables().GroupsCommitted() - before;
    Restore("PRE");
    return o;
  }

  // The report's counts that the tables decide: equal for the same close
  // in batches or loan by loan.
  static std::map<std::string, int64_t> Counts(const RunReport& r) {
    std::map<std::string, int64_t> out = {
        {"loans_selected", r.loans_selected},
        {"loans_processed", r.loans_processed},
        {"loans_changed", r.loans_changed},
        {"loans_removed_paid_off", r.loans_removed_paid_off},
        {"loans_removed_inactive", r.loans_removed_inactive},
        {"loans_marked_other_payment", r.loans_marked_other_payment},
        {"loans_not_closed", r.loans_not_closed},
        {"loans_not_marked", r.loans_not_marked},
        {"loans_rolled_back", r.loans_rolled_back},
        {"installments_changed", r.installments_changed},
        {"installments_added", r.installments_added},
        {"account_rows_created", r.account_rows_created},
        {"account_rows_increased", r.account_rows_increased},
        {"removed_inactive", static_cast<int64_t>(r.removed_inactive.size())},
    };
    for (const auto& [kind, n] : r.journal_entries) out["journal_entries." + kind] = n;
    return out;
  }
};

// Demo payrolls of several sizes and seeds, one traced: closed in batches,
// every table (journal stamps, history rows, opening balances, trace lines
// included) ends as the loan-by-loan close leaves it, with the same report.
struct Payroll {
  int64_t loans;
  uint64_t seed;
  bool traced;
};

class BatchedCloseCases : public BatchScenario {};

TEST_P(BatchedCloseCases, EveryTableEndsAsTheLoanByLoanCloseLeavesIt) {
  const Payroll payrolls[] = {{300, 11, false}, {450, 3, false}, {120, 42, true}};
  for (const Payroll& p : payrolls) {
    SCOPED_TRACE(std::to_string(p.loans) + " loans, seed " + std::to_string(p.seed) +
                 (p.traced ? ", traced" : ""));
    for (const std::string& t : AllTableNames()) Exec("DELETE FROM " + t);
    LoadDemo(p.loans, p.seed);
    if (HasFailure()) return;
    SetSetting("TOLVA:Debug", p.traced ? "1" : "0");
    Save("PRE");
    const Outcome one = Close(false, Residue{});
    const Outcome batched = Close(true, Residue{});
    EXPECT_EQ(Differences(one.tables, batched.tables), "");
    EXPECT_EQ(Counts(one.report), Counts(batched.report));
    EXPECT_EQ(one.report.first_stamp, batched.report.first_stamp);
    EXPECT_EQ(one.report.last_stamp, batched.report.last_stamp);
    EXPECT_EQ(batched.report.batches_run_again, 0);
    EXPECT_EQ(one.stops, batched.stops);
    EXPECT_EQ(one.messages, batched.messages);
    // Both passes ran loans: the marking of other payrolls' loans, the close.
    EXPECT_GT(one.report.loans_marked_other_payment, 0);
    EXPECT_GT(one.report.loans_changed, 0);
    if (Db().server) {
      // Committed in batches: far fewer commits than loans.
      EXPECT_GT(batched.groups, 0u);
      EXPECT_LT(batched.groups * 10, static_cast<uint64_t>(p.loans));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BatchedCloseCases, ::testing::ValuesIn(TestBackends()),
                         BackendName);

// A write of one loan in the middle of a batch that the server refuses (a
// check on the loan's row, on its journal entry, on its installment): the
// batch is rolled back and its loans run again one by one, so that only
// that loan is left as it was, told as without batches, and every other
// loan of the batch is closed once.
class BatchFailureTest : public BatchScenario {
 protected:
  void SetUp() override {
    BatchScenario::SetUp();
    if (HasFailure()) return;
    LoadDemoTraceOff(300, 11);
    if (HasFailure()) return;
    Save("PRE");
  }
};

TEST_P(BatchFailureTest, AWriteTheServerRefusesLandsOnItsOwnLoanOnly) {
  // The loans whose close changes them, and their installments, in the
  // order of the selection: the refused one lies inside a batch, with
  // loans kept before it.
  ResetStamps();
  backend->SetGroupCommit(false);
  RunKvalt();
  const RunReport plain = report;
  const auto changed =
      Rows("SELECT RTRIM(CNSDEMODULO) FROM PCID WHERE RTRIM(CIERREDE) = 'MSP' ORDER BY CNSPCID");
  const auto with_installment =
      Rows("SELECT RTRIM(CNSDEMODULO) FROM PCID WHERE RTRIM(CIERREDE) = 'PUTLIB' ORDER BY CNSPCID");
  Restore("PRE");
  ASSERT_GT(changed.size(), 20u);
  ASSERT_GT(with_installment.size(), 20u);
  const std::string loan = changed[changed.size() / 2][0];
  const std::string owner = with_installment[with_installment.size() / 2][0];
  const std::string was = Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = '" + loan + "'");
  // The installments of the owner as they stand: any change of one is refused.
  std::string as_they_stand;
  for (const auto& r :
       Rows("SELECT RTRIM(CUOTA_P), ACUM_PAG FROM LIB WHERE N_PRESTAMO = '" + owner + "'"))
    as_they_stand +=
        (as_they_stand.empty() ? "" : ", ") + std::string("('") + r[0] + "', " + r[1] + ")";
  struct Case {
    const char* what;
    std::string table, check;
  };
  const Case cases[] = {
      {"a check on the loan's row", "MSP",
       "RTRIM(N_PRESTAMO) <> '" + loan + "' OR ACUM_PAG = " + was},
      {"a check on its journal entry", "PCID",
       "RTRIM(CNSDEMODULO) <> '" + loan + "' OR RTRIM(CIERREDE) <> 'MSP'"},
      {"a check on its installments", "LIB",
       "RTRIM(N_PRESTAMO) <> '" + owner + "' OR (RTRIM(CUOTA_P), ACUM_PAG) IN (" + as_they_stand +
           ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("ALTER TABLE " + c.table + " ADD CONSTRAINT kv_batch_case CHECK (" + c.check + ")");
    Residue residue{{"PCID", "KVMSP"}, {}};
    const Outcome one = Close(false, residue);
    const Outcome batched = Close(true, residue);
    Exec("ALTER TABLE " + c.table + " DROP CONSTRAINT kv_batch_case");
    EXPECT_EQ(one.report.loans_not_closed, 1);
    EXPECT_EQ(Differences(one.tables, batched.tables), "");
    EXPECT_EQ(Apart(one.journal, batched.journal), "");
    EXPECT_EQ(Apart(batched.journal, one.journal), "");
    EXPECT_TRUE(one.kept == batched.kept);
    EXPECT_EQ(Counts(one.report), Counts(batched.report));
    EXPECT_EQ(one.stops, batched.stops);
    EXPECT_EQ(one.messages, batched.messages);
    EXPECT_EQ(one.report.batches_run_again, 0);
    EXPECT_EQ(batched.report.batches_run_again, 1);
    // Only the refused loan stands as before: the close's other changes are
    // the plain close's.
    EXPECT_EQ(plain.loans_processed - 1, batched.report.loans_processed);
  }
}

// A loan whose step fails in the program before it wrote anything (a
// movement holding an amount no field holds) is dropped alone: the batch
// around it is kept as it was, not run again, and the loan is told as
// without batches.
TEST_P(BatchFailureTest, AStepThatFailsBeforeAnyWriteLeavesItsBatchAsItWas) {
  ResetStamps();
  backend->SetGroupCommit(false);
  RunKvalt();
  const auto changed =
      Rows("SELECT RTRIM(CNSDEMODULO) FROM PCID WHERE RTRIM(CIERREDE) = 'MSP' ORDER BY CNSPCID");
  Restore("PRE");
  ASSERT_GT(changed.size(), 20u);
  const std::string loan = changed[changed.size() / 2][0];
  ASSERT_GT(Count("MLQ", "RTRIM(N_PRESTAMO) = '" + loan + "'"), 0);
  ExecUnchecked("UPDATE MLQ SET VALOR = 'NaN' WHERE RTRIM(N_PRESTAMO) = '" + loan + "'");
  Save("PRE");
  const Outcome one = Close(false, Residue{});
  const Outcome batched = Close(true, Residue{});
  EXPECT_EQ(one.report.loans_not_closed, 1);
  EXPECT_FALSE(one.stops.empty());
  EXPECT_EQ(Differences(one.tables, batched.tables), "");
  EXPECT_EQ(Counts(one.report), Counts(batched.report));
  EXPECT_EQ(one.stops, batched.stops);
  EXPECT_EQ(one.messages, batched.messages);
  EXPECT_EQ(batched.report.batches_run_again, 0);
  EXPECT_LT(batched.groups * 10, static_cast<uint64_t>(one.report.loans_selected));
}

// Trace lines the server refuses, traced: a refused line inside a batch
// loses the batch, whose loans run again one by one, and nothing else
// changes. Every table ends as the loan-by-loan close leaves it, each
// loan's lines are there once and in the order written (only the refused
// ones missing, as loan by loan), and nothing more is told.
TEST_P(BatchFailureTest, ATraceLineTheServerRefusesChangesNothingElse) {
  SetSetting("TOLVA:Debug", "1");
  Save("PRE");
  // The last loan the marking pass meets is passed over (its payment form
  // "N"): its one line goes alone, after the loans kept in its batch.
  ResetStamps();
  backend->SetGroupCommit(false);
  RunKvalt();
  std::string last;
  for (const std::string& l : TraceLines())
    if (const auto at = l.find("MSP:N_PRESTAMO ");
        at != std::string::npos && l.find(" FPF:Form_Pag") != std::string::npos)
      last = l.substr(at + 15, l.find(' ', at + 15) - at - 15);
  Restore("PRE");
  ASSERT_NE(last, "");
  Exec(
      "UPDATE MSP SET COD_FPF = (SELECT MIN(COD_FPF) FROM FPF WHERE FORM_PAG = 'N') WHERE "
      "N_PRESTAMO = '" +
      last + "'");
  Save("PRE");
  struct Case {
    const char* what;
    std::string check;
  };
  const Case cases[] = {
      // Many batches are lost, some at the commit the trace lines make
      // themselves, some in the pass's last batch.
      {"a line of every loan closed", "LINEA NOT LIKE ' WVALOR[1] %'"},
      {"a line of every loan marked", "LINEA NOT LIKE ' MODIFICA MSP, %Ind_Pag 2%'"},
      {"the one line of the last loan met by the marking",
       "LINEA NOT LIKE '% MSP:N_PRESTAMO " + last + " FPF:Form_Pag N%'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("ALTER TABLE RRU ADD CONSTRAINT kv_batch_case CHECK (" + c.check + ")");
    Residue residue{{"PCID", "KVMSP"}, {}};
    const Outcome one = Close(false, residue);
    const Outcome batched = Close(true, residue);
    Exec("ALTER TABLE RRU DROP CONSTRAINT kv_batch_case");
    EXPECT_GT(one.trace.size(), 100u);
    EXPECT_EQ(Differences(one.tables, batched.tables), "");
    EXPECT_EQ(Apart(one.journal, batched.journal), "");
    EXPECT_EQ(Apart(batched.journal, one.journal), "");
    EXPECT_TRUE(one.kept == batched.kept);
    EXPECT_EQ(Counts(one.report), Counts(batched.report));
    EXPECT_EQ(one.report.loans_not_closed + one.report.loans_not_marked, 0);
    EXPECT_EQ(one.stops, batched.stops);
    EXPECT_EQ(one.messages, batched.messages);
    EXPECT_TRUE(one.trace == batched.trace)
        << one.trace.size() << " lines loan by loan, " << batched.trace.size() << " in batches";
    // The refused lines did lose batches.
    EXPECT_GT(batched.report.batches_run_again, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BatchFailureTest, ::testing::ValuesIn(ServerBackends()),
                         BackendName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BatchFailureTest);

}  // namespace
}  // namespace kvalt::testing
