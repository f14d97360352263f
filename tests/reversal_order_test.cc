// The order of reversals through the command: a period whose loans later
// runs of the payroll went on to close is refused, naming those runs newest
// first, until they are reversed; then every table is as before them all.
// And a second close by a clock an hour behind is undone before the first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>

#include "admin_helpers.h"
#include "data/text.h"
#include "payroll.h"
#include "snapshot.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

class ReversalOrderTest : public PayrollScenario {
 protected:
  void SetUp() override {
    PayrollScenario::SetUp();
    if (HasFatalFailure()) return;
    EveryKindPayrollAndTheNextPeriod({"'K01', 50", "'I01', 10"});
  }

  CommandResult Kvalt(const std::string& verb, const std::string& process,
                      const std::string& period, std::vector<std::string> extra = {},
                      const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {verb,    "--db",           target_, "--process",
                                     process, "--payroll-type", "01",    "--payroll-class",
                                     "01",    "--year",         "2026",  "--month",
                                     "12",    "--period",       period,  "--user",
                                     "ana",   "--on-error",     "stop",  "--quiet"};
    // A failed step stops the run, unless the extra arguments say otherwise.
    if (auto given = std::find(extra.begin(), extra.end(), "--on-error");
        given != extra.end() && given + 1 != extra.end()) {
      *(std::find(args.begin(), args.end(), "--on-error") + 1) = *(given + 1);
      extra.erase(given, given + 2);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    const ChildEnd end =
        RunCommand(args, env, dir_ / ("output-" + std::to_string(runs_++) + ".txt"));
    return {end.exited ? end.status : -1, end.output};
  }
  // A second employee of the payroll, E4, whose loan P6 has movements in
  // 12/1 and 12/2. E4 falls in partition 0 of 2, E1 in partition 1.
  void SecondEmployee() {
    ASSERT_EQ(EmployeeHash("E4") % 2, 0u);
    ASSERT_EQ(EmployeeHash("E1") % 2, 1u);
    Employee("E4");
    Loan("E4", "P6", "C1", 900, 0, 900);
    Movement("E4", "P6", "K01", 70);
    Exec(
        "INSERT INTO MLQ (EMPLEADO, CONCEPTO, VALOR, N_PRESTAMO, CPTO_ASOC, ESTADO, TIPO_NOM, "
        "CLASE_NOM, ANO, MES, PERIODO) VALUES ('E4', 'K01', 30, 'P6', '', ' ', '01', '01', "
        "'2026', '12', '2')");
  }
  Snapshot Typed() { return SnapshotTaker(*backend, Cells::kTyped).Take(ReversalResidue()); }
  Snapshot All() { return SnapshotTaker(*backend, Cells::kTyped).Take({}); }

  TestFolder dir_{"reversal-order"};
  int runs_ = 0;
};

TEST_P(ReversalOrderTest, OlderPeriodIsRefusedUntilTheLaterRunsAreReversedNewestFirst) {
  Exec("INSERT INTO PCI (PROCESO) VALUES ('CIERRE02')");
  const Snapshot before = Typed();
  // 12/1, then 12/2 under two processes (the second on top of the first, as
  // the guard asks): three runs over loan P1.
  for (const auto& [process, period] : std::vector<std::pair<std::string, std::string>>{
           {"CIERRE01", "1"}, {"CIERRE01", "2"}, {"CIERRE02", "2"}}) {
    CommandResult closed = Kvalt("close", process, period,
                                 process == "CIERRE02" ? std::vector<std::string>{"--again"}
                                                       : std::vector<std::string>{});
    ASSERT_EQ(closed.status, 0) << process << " " << period << "\n" << closed.output;
  }
  for (const char* process : {"CIERRE01", "CIERRE02"})
    ASSERT_GT(Count("PCID", std::string("PROCESO = '") + process +
                                "' AND PERIODO = '2' AND CNSDEMODULO = 'P1'"),
              0)
        << process;
  // A later entry of another payroll on a loan of the same number is no
  // later run of this one.
  Exec(
      "INSERT INTO PCID (PROCESO, CNSPCID, CIERREDE, TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, "
      "CNSDEMODULO) VALUES ('CIERRE09', '2099010100000000', 'MSP', '02', '02', '2026', '12', "
      "'3', 'P1')");
  const Snapshot closed = All();

  struct Refused {
    std::string process, period;
    std::vector<std::string> named;  // newest first
    std::vector<std::string> not_named;
  };
  const std::string p2_of_01 = "process CIERRE01, period 2026/12/2";
  const std::string p2_of_02 = "process CIERRE02, period 2026/12/2";
  const Refused cases[] = {
      {"CIERRE01", "1", {p2_of_02, p2_of_01}, {"CIERRE09"}},
      {"CIERRE01", "2", {p2_of_02}, {p2_of_01, "CIERRE09"}},
  };
  for (const Refused& c : cases) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--dry-run"}}) {
      SCOPED_TRACE(c.process + " " + c.period + (extra.empty() ? "" : " dry run"));
      CommandResult refused = Kvalt("reverse", c.process, c.period, extra);
      EXPECT_EQ(refused.status, 2) << refused.output;
      std::size_t at = 0;
      for (const std::string& name : c.named) {
        const std::size_t found = refused.output.find(name, at);
        EXPECT_NE(found, std::string::npos) << name << " (in this order)\n" << refused.output;
        if (found != std::string::npos) at = found + name.size();
      }
      for (const std::string& name : c.not_named)
        EXPECT_EQ(refused.output.find(name), std::string::npos) << name << "\n" << refused.output;
      for (const char* says : {"Reverse these first, newest first",
                               "kvalt reverse --process "
                               "CIERRE02 --year 2026 --month 12 --period 2",
                               "Nothing was written"})
        EXPECT_NE(refused.output.find(says), std::string::npos) << says << "\n" << refused.output;
      EXPECT_EQ(Differences(closed, All()), "");
    }
  }

  for (const auto& [process, period] : std::vector<std::pair<std::string, std::string>>{
           {"CIERRE02", "2"}, {"CIERRE01", "2"}, {"CIERRE01", "1"}}) {
    CommandResult undone = Kvalt("reverse", process, period);
    ASSERT_EQ(undone.status, 0) << process << " " << period << "\n" << undone.output;
  }
  Exec("DELETE FROM PCID WHERE PROCESO = 'CIERRE09'");
  EXPECT_EQ(Differences(before, Typed()), "");
}

// The command's clock is the system's in local time: a second close run
// under a time zone an hour behind the first's.
TEST_P(ReversalOrderTest, SecondCloseByAClockAnHourBehindIsUndoneBeforeTheFirst) {
  const Snapshot before = Typed();
  CommandResult first = Kvalt("close", "CIERRE01", "1", {}, {"TZ=KVT-1"});
  ASSERT_EQ(first.status, 0) << first.output;
  std::set<std::string> first_stamps;
  for (auto& r : Rows("SELECT CNSPCID FROM PCID")) first_stamps.insert(r[0]);
  ASSERT_FALSE(first_stamps.empty());
  CommandResult second = Kvalt("close", "CIERRE01", "1", {"--again"}, {"TZ=UTC0"});
  ASSERT_EQ(second.status, 0) << second.output;
  int64_t later = 0;
  for (auto& r : Rows("SELECT CNSPCID FROM PCID")) {
    if (first_stamps.count(r[0])) continue;
    ++later;
    EXPECT_GT(r[0], *first_stamps.rbegin());
    EXPECT_EQ(r[0].size(), 16u);
  }
  EXPECT_GT(later, 0);
  CommandResult undone = Kvalt("reverse", "CIERRE01", "1", {}, {"TZ=UTC0"});
  ASSERT_EQ(undone.status, 0) << undone.output;
  EXPECT_EQ(Differences(before, Typed()), "");
}

// 12/1 closed in part (a partition, or once before --again), then 12/2: more
// of 12/1 now would post after 12/2 on some loans and before it on others,
// so that neither period could be reversed exactly. It is refused, naming
// 12/2 to reverse first; after that the period closes, 12/2 closes again,
// and the two reversed newest first give every table back.
TEST_P(ReversalOrderTest, MoreOfAPeriodAfterALaterPeriodIsRefused) {
  SecondEmployee();
  const Snapshot before = Typed();
  struct Case {
    std::string name;
    std::vector<std::string> first, more;
  };
  const Case cases[] = {
      {"a partition closed late", {"--partition", "0/2"}, {"--partition", "1/2"}},
      {"the period closed again", {}, {"--again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Kvalt("close", "CIERRE01", "1", c.first).status, 0);
    ASSERT_EQ(Kvalt("close", "CIERRE01", "2").status, 0);
    const Snapshot closed = All();
    for (const std::vector<std::string>& dry :
         {std::vector<std::string>{}, std::vector<std::string>{"--dry-run"}}) {
      std::vector<std::string> extra = c.more;
      extra.insert(extra.end(), dry.begin(), dry.end());
      CommandResult refused = Kvalt("close", "CIERRE01", "1", extra);
      EXPECT_EQ(refused.status, 2) << refused.output;
      for (const char* says :
           {"period 2026/12/1 of payroll 01/01 cannot be closed further under process CIERRE01",
            "Reverse these first, newest first", "process CIERRE01, period 2026/12/2 (",
            "kvalt reverse --process CIERRE01 --year 2026 --month 12 --period 2",
            "Nothing was written"})
        EXPECT_NE(refused.output.find(says), std::string::npos) << says << "\n" << refused.output;
      EXPECT_EQ(Differences(closed, All()), "");
    }
    // The way on that the refusal gives.
    for (const auto& [verb, period, extra] :
         std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
             {"reverse", "2", {}},
             {"close", "1", c.more},
             {"close", "2", {}},
             {"reverse", "2", {}},
             {"reverse", "1", {}}}) {
      CommandResult run = Kvalt(verb, "CIERRE01", period, extra);
      ASSERT_EQ(run.status, 0) << verb << " " << period << "\n" << run.output;
    }
    EXPECT_EQ(Differences(before, Typed()), "");
  }
}

// A journal an earlier kvalt left, which let partition 1/2 of 12/1 (E1's
// loans) close after 12/2 (made here by hiding 12/2's entries under another
// payroll type while it closes). Later is by the order the entries were
// written in, loan by loan: 12/1's entries on P6 came before 12/2's and its
// entries on P1 after them, so each period is refused naming the other and
// nothing is touched, where the period's greatest stamp let 12/1 be
// reversed over 12/2's postings on P6.
TEST_P(ReversalOrderTest, PeriodsWrittenInTurnsAreNeitherReversed) {
  SecondEmployee();
  ASSERT_EQ(Kvalt("close", "CIERRE01", "1", {"--partition", "0/2"}).status, 0);
  ASSERT_EQ(Kvalt("close", "CIERRE01", "2").status, 0);
  Exec("UPDATE PCID SET TIPO_NOM = '99' WHERE PERIODO = '2'");
  ASSERT_EQ(Kvalt("close", "CIERRE01", "1", {"--partition", "1/2"}).status, 0);
  Exec("UPDATE PCID SET TIPO_NOM = '01' WHERE PERIODO = '2'");
  const Snapshot closed = All();
  for (const auto& [period, names] :
       std::vector<std::pair<std::string, std::string>>{{"1", "2"}, {"2", "1"}}) {
    SCOPED_TRACE("reverse 2026/12/" + period);
    CommandResult refused = Kvalt("reverse", "CIERRE01", period);
    EXPECT_EQ(refused.status, 2) << refused.output;
    for (const std::string& says :
         {std::string("cannot be reversed under process CIERRE01 yet"),
          "process CIERRE01, period 2026/12/" + names + " (", std::string("Nothing was written")})
      EXPECT_NE(refused.output.find(says), std::string::npos) << says << "\n" << refused.output;
  }
  EXPECT_EQ(Differences(closed, All()), "");
}

// A journal written before whole rows were kept: the removed loan with a
// history row comes back from it with its installments; the one with
// neither cannot, and its installment goes back without it, as the journal
// holds it, which the reversal lists and the check names. Its entry's undo
// was not done, so the run fails and keeps every entry; once the loan's
// row is back a second reversal finishes.
TEST_P(ReversalOrderTest, RemovedLoanWithNeitherRowKeepsTheEntriesAndItsInstallmentComesBack) {
  ASSERT_EQ(Kvalt("close", "CIERRE01", "1").status, 0);
  ASSERT_EQ(Count("KVMSP"), 2);
  const int64_t entries = Count("PCID");
  Exec("DELETE FROM KVMSP");
  Exec("DELETE FROM HIP WHERE N_PRESTAMO = 'P3'");
  const std::string csv = (dir_ / "reverse.csv").string();
  // Going on past the failure: the rest is undone.
  CommandResult undone =
      Kvalt("reverse", "CIERRE01", "1", {"--report", csv, "--on-error", "continue"});
  EXPECT_EQ(undone.status, 3) << undone.output;
  for (const char* says :
       {"loan P3 of employee E5, removed by the close, cannot be re-created",
        "1 removed loan was not re-created (the period's journal entries are kept)",
        "1 installment(s) were put back as the journal holds them, but their loan is not there",
        "installment 001 of loan P3 of employee E5: concept K01, due 2026-03-15, value 400, "
        "paid 0"})
    EXPECT_NE(undone.output.find(says), std::string::npos) << says << "\n" << undone.output;
  EXPECT_EQ(Rows("SELECT N_PRESTAMO FROM MSP WHERE N_PRESTAMO IN ('P2', 'P3')"),
            (std::vector<std::vector<std::string>>{{"P2"}}));
  EXPECT_EQ(Count("LIB", "N_PRESTAMO = 'P2'"), 2);
  EXPECT_EQ(Rows("SELECT EMPLEADO, CUOTA_P, VALOR, ACUM_PAG FROM LIB WHERE N_PRESTAMO = 'P3'"),
            (std::vector<std::vector<std::string>>{{"E5", "001", "400", "0"}}));
  // Nothing of the journal is deleted, and with tracing off nothing is
  // written to the trace.
  EXPECT_EQ(Count("PCID"), entries);
  EXPECT_EQ(Count("RRU"), 0);
  std::map<std::string, std::pair<std::string, std::string>> lines;
  for (const auto& l : ParseCsv(ReadFile(csv)))
    lines[l.at("loan")] = {l.at("outcome"), l.at("installments_removed")};
  EXPECT_EQ(lines["P2"], (std::pair<std::string, std::string>{"recreated", "2"}));
  EXPECT_EQ(lines["P3"], (std::pair<std::string, std::string>{"not_recreated", "1"}));
  CommandResult check = RunKvaltCommand({"check", "--db", target_}, dir_ / "check.txt");
  for (const char* says :
       {"loan P3 of employee E5 does not exist, but 1 installment of it does: 001",
        "  1 installment without their loan (1 loan missing)"})
    EXPECT_NE(check.output.find(says), std::string::npos) << says << "\n" << check.output;

  // The loan put back by hand: the reversal finishes.
  Exec(
      "INSERT INTO MSP (EMPLEADO, N_PRESTAMO, CLASE_PRE, MONTO, MONTO_T) VALUES ('E5', 'P3', "
      "'C1', 800, 800)");
  CommandResult again = Kvalt("reverse", "CIERRE01", "1");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(Count("PCID"), 0);
  EXPECT_EQ(Count("LIB", "N_PRESTAMO = 'P3'"), 1);
  check = RunKvaltCommand({"check", "--db", target_}, dir_ / "check-again.txt");
  EXPECT_NE(check.output.find("  0 installments without their loan (0 loans missing)"),
            std::string::npos)
      << check.output;
}

KVALT_SCENARIOS(ReversalOrderTest);

}  // namespace
}  // namespace kvalt::testing
