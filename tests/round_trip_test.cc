// Round trips: a forward close followed by its reversal leaves every table
// as it was, except what the journal does not hold by design; two closes
// and one reversal, and a close repeated after its reversal, likewise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "admin/demo.h"
#include "data/dates.h"
#include "data/entry_kinds.h"
#include "journal/stamp.h"
#include "payroll.h"
#include "snapshot.h"

namespace kvalt::testing {
namespace {

class RoundTripTest : public PayrollScenario {
 protected:
  void SetUp() override {
    PayrollScenario::SetUp();
    SeedPeriod();
    EveryKindPayroll();
  }

  Snapshot Take(const Residue& r = ReversalResidue()) { return SnapshotTaker(*backend).Take(r); }
  std::vector<std::vector<std::string>> Kinds() {
    return Rows("SELECT DISTINCT CIERREDE FROM PCID ORDER BY CIERREDE");
  }
};

TEST_P(RoundTripTest, ReversalUndoesACloseOfEveryKind) {
  Snapshot before = Take();
  RunKvalt();
  ASSERT_TRUE(console.stops.empty()) << console.stops[0];
  // Every kind but the marker of a run that changed nothing, as the
  // distinct codes come back: sorted.
  std::vector<std::vector<std::string>> every_kind;
  for (const KindDef& d : kEntryKinds)
    if (d.kind != EntryKind::EmptyRun) every_kind.push_back({std::string(d.code)});
  std::sort(every_kind.begin(), every_kind.end());
  EXPECT_EQ(Kinds(), every_kind);
  EXPECT_NE(Differences(before, Take()), "");  // the close did change things
  RunReverse();
  EXPECT_EQ(Differences(before, Take()), "");
  EXPECT_EQ(Count("PCID"), 0);
  // A second reversal finds nothing more to do.
  RunReverse();
  EXPECT_EQ(Differences(before, Take()), "");
}

TEST_P(RoundTripTest, TwoClosesAndOneReversalRestoreTheStateBeforeTheFirst) {
  Snapshot before = Take();
  RunKvalt();
  RunKvalt();
  RunReverse();
  EXPECT_EQ(Differences(before, Take()), "");
}

// The loans the close removes, one with a history row (older than the
// loan: the loan changed since its last mirror) and one without, come back
// column for column, every one of the 69 holding a value of its own, and
// their installments under them.
TEST_P(RoundTripTest, RemovedLoansComeBackColumnForColumn) {
  Exec("DELETE FROM HIP WHERE N_PRESTAMO = 'P3'");
  // The columns that select the loans and decide their removal keep the
  // payroll's values.
  Exec("UPDATE MSP SET " +
       EveryLoanColumnDistinct({"EMPLEADO", "N_PRESTAMO", "CLASE_PRE", "TP_AMORTIZA", "MONTO_T",
                                "ACUM_PAG", "IND_PAG", "COD_FPF"},
                               "r", Q) +
       " WHERE N_PRESTAMO IN ('P2', 'P3')");
  const Snapshot before = SnapshotTaker(*backend, Cells::kTyped).Take(ReversalResidue());
  RunKvalt();
  ASSERT_EQ(console.stops, std::vector<std::string>{});
  ASSERT_EQ(Count("MSP", "N_PRESTAMO IN ('P2', 'P3')"), 0);
  ASSERT_EQ(Count("LIB", "N_PRESTAMO IN ('P2', 'P3')"), 0);
  RunReverse();
  EXPECT_EQ(Differences(before, SnapshotTaker(*backend, Cells::kTyped).Take(ReversalResidue())),
            "");
  EXPECT_EQ(Count("LIB", "N_PRESTAMO IN ('P2', 'P3')"), 3);
  EXPECT_EQ(Count("KVMSP"), 0);
}

// A second close stamped by a clock an hour behind the first's (summer
// time ending, another time zone, a machine behind): its entries sort
// after the first close's, so the reversal undoes them first and gives back
// the state before both.
TEST_P(RoundTripTest, SecondCloseByAClockAnHourBehindIsUndoneFirst) {
  Snapshot before = Take();
  RunKvalt();
  ASSERT_EQ(console.stops, std::vector<std::string>{});
  const std::string first_greatest = Value("SELECT MAX(CNSPCID) FROM PCID");
  const int64_t first = Count("PCID");
  ResetStamps();  // the next run of the command is another process
  clock.now.hundredths -= 360000;
  RunKvalt();
  ASSERT_EQ(console.stops, std::vector<std::string>{});
  const std::string behind = std::to_string(clock.now.hundredths);
  ASSERT_GT(Count("PCID", "HORA = " + behind), 0);
  EXPECT_EQ(Count("PCID", "HORA = " + behind), Count("PCID") - first);
  EXPECT_EQ(Count("PCID", "HORA = " + behind + " AND CNSPCID <= '" + first_greatest + "'"), 0);
  EXPECT_EQ(Count("PCID", "LENGTH(CNSPCID) <> 16"), 0);
  RunReverse();
  EXPECT_EQ(Differences(before, Take()), "");
}

TEST_P(RoundTripTest, CloseRepeatedAfterItsReversalGivesTheSameResult) {
  // The journal and the whole rows kept under its stamps differ by the stamps.
  const Residue volatile_journal{{"PCID", "KVMSP", "RRU", "VSV"}, {}};
  auto journal = [&] {
    return Rows("SELECT CIERREDE, EMPLEADO, CNSDEMODULO, CUOTA_P, F1, F2, IND_PAG, MONTO_T, "
                "ACUM_PAG, ACUM_SEG, ACUM_IC, VLR_DBT, VLR_CRD, VLR_INT, VALOR FROM PCID ORDER BY "
                "CIERREDE, CNSDEMODULO, CUOTA_P, ACUM_PAG");
  };
  RunKvalt();
  Snapshot first = Take(volatile_journal);
  auto first_journal = journal();
  RunReverse();
  RunKvalt();
  EXPECT_EQ(Differences(first, Take(volatile_journal)), "");
  EXPECT_EQ(journal(), first_journal);
}

KVALT_SCENARIOS(RoundTripTest);

}  // namespace
}  // namespace kvalt::testing

// The same round trips over generated payrolls of several seeds and sizes.
namespace kvalt::testing {
namespace {

class DemoRoundTripTest : public ::testing::TestWithParam<std::tuple<uint64_t, int64_t>> {
 protected:
  void SetUp() override {
    auto [seed, loans] = GetParam();
    path = (std::filesystem::temp_directory_path() /
            ("kvalt-rt-" + std::to_string(getpid()) + "-" + std::to_string(seed) + "-" +
             std::to_string(loans) + ".db"))
               .string();
    for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(path + s);
    DemoResult result;
    ASSERT_EQ(MakeDemo({.db = path, .loans = loans, .seed = seed}, result), "");
    ClearAll(records);
    std::string error;
    backend = OpenDatabase(path, records, OpenMode::kExisting, error);
    ASSERT_TRUE(backend) << error;
    clock.now = Moment{DayNumber(2026, 12, 16), 8 * 360000};
    clock.step = 1;
    ResetStamps();
  }
  void TearDown() override {
    backend.reset();
    for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(path + s);
  }
  void Run(bool reverse) {
    DemoPeriod p;
    Globals glo{};
    const CloseRequest q = p.Request("demo", reverse);
    ASSERT_EQ(PrepareHostRows(backend->tables(), records, glo, q), "");
    RunReport report;
    HostContext ctx{&glo, &records, &backend->tables(), &console, &backend->settings(), &clock,
                    &report};
    kvalt_attach(&ctx);
    KVALT();
    kvalt_detach();
    ASSERT_EQ(console.stops, std::vector<std::string>{});
  }
  Snapshot Take() { return SnapshotTaker(*backend).Take(ReversalResidue()); }
  int64_t Removed() {
    std::string error;
    auto rows = backend->Query("SELECT COUNT(*) FROM PCID WHERE CIERREDE = 'BORRAMSP'", error);
    EXPECT_EQ(error, "");
    return rows.empty() ? 0 : std::stoll(rows[0][0]);
  }
  std::string path;
  Records records{};
  std::unique_ptr<Backend> backend;
  RecordingConsole console;
  FakeClock clock;
};

// Loans the close removed come back column for column, those without a
// history row included: nothing of the loans is left out of the comparison.
TEST_P(DemoRoundTripTest, CloseThenReverseRestoresEveryTable) {
  Snapshot before = Take();
  Run(false);
  ASSERT_GT(Removed(), 0);
  Run(true);
  EXPECT_EQ(Differences(before, Take()), "");
}

TEST_P(DemoRoundTripTest, TwoClosesThenOneReversal) {
  Snapshot before = Take();
  Run(false);
  Run(false);
  Run(true);
  EXPECT_EQ(Differences(before, Take()), "");
}

INSTANTIATE_TEST_SUITE_P(Seeds, DemoRoundTripTest,
                         ::testing::Values(std::tuple<uint64_t, int64_t>{1, 300},
                                           std::tuple<uint64_t, int64_t>{2, 300},
                                           std::tuple<uint64_t, int64_t>{7, 1500},
                                           std::tuple<uint64_t, int64_t>{42, 2500}),
                         [](const auto& param_info) {
                           return "seed" + std::to_string(std::get<0>(param_info.param)) + "_" +
                                  std::to_string(std::get<1>(param_info.param)) + "loans";
                         });

}  // namespace
}  // namespace kvalt::testing
