// The entry procedure: mode choice, trace switch, the empty-run marker and
// what every run leaves in the progress globals.
#include <gtest/gtest.h>

#include "data/text.h"
#include "fixture.h"

namespace kvalt::testing {
namespace {

class EntryTest : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    SeedPeriod();
  }
  int64_t Journal() { return Count("PCID"); }
};

TEST_P(EntryTest, ModeFollowsReverseFlagReadAsNumber) {
  struct Case {
    const char* reversar;
    bool reverse;
  } cases[] = {{"1", true},  {"1.0", true}, {"01", true}, {" 1 ", true},
               {"", false},  {"0", false},  {"2", false}, {"1x", false},
               {"0.9", false}, {"uno", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reversar);
    Exec("DELETE FROM PCID");
    std::string e = PrepareHostRows(backend->tables(), records, glo, request);
    ASSERT_EQ(e, "");
    records.PCI.REVERSAR = c.reversar;
    report = RunReport{};
    HostContext ctx{&glo, &records, &backend->tables(), &console, &backend->settings(),
                    &clock, &report};
    kvalt_attach(&ctx);
    KVALT();
    kvalt_detach();
    EXPECT_EQ(report.reverse, c.reverse);
    // Only a forward run leaves the marker.
    EXPECT_EQ(Journal(), c.reverse ? 0 : 1);
  }
}

TEST_P(EntryTest, FirstForwardRunLeavesOnlyTheMarkerFullyStamped) {
  request.process = "PROCESO-DE-CIERRE-LARGO";  // cut to 12 in the journal
  request.user = "administradora";
  clock.now.hundredths = 4321;
  RunKvalt();
  auto rows = Rows(
      "SELECT PROCESO, CNSPCID, CIERREDE, TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, USUARIO, "
      "FECHA, HORA, EMPLEADO, CNSDEMODULO, F1, F2, ACUM_PAG, MONTO_T, CUOTA_P, VALOR FROM PCID");
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> expected = {
      "PROCESO-DE-C", "2026122200004321", "MSPVACIO", "01", "01", "2026", "12", "1",
      "administradora", "2026-12-22", "4321", "", "", "", "", "0", "0", "", "0"};
  EXPECT_EQ(rows[0], expected);
  EXPECT_EQ(report.journal_entries["MSPVACIO"], 1);
}

TEST_P(EntryTest, MarkerWrittenOnceAndNeverByReversal) {
  RunKvalt();
  RunKvalt();
  EXPECT_EQ(Journal(), 1);
  Exec("DELETE FROM PCID");
  RunReverse();
  EXPECT_EQ(Journal(), 0);
}

TEST_P(EntryTest, MarkerCountsEntriesOfTheProcessAndPeriodOnly) {
  // Entries of another process or period do not stop the marker.
  Exec("INSERT INTO PCID (PROCESO, CNSPCID, CIERREDE, TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO) "
       "VALUES ('OTRO', '1', 'MSP', '01', '01', '2026', '12', '1'), "
       "('CIERRE01', '2', 'MSP', '01', '01', '2026', '11', '1')");
  RunKvalt();
  EXPECT_EQ(Count("PCID", "CIERREDE = 'MSPVACIO'"), 1);
}

TEST_P(EntryTest, TraceSwitchUsesLowEightBits) {
  struct Case {
    const char* value;
    bool traced;
  } cases[] = {{"1", true}, {"0", false}, {"", false}, {"256", false}, {"257", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Exec("DELETE FROM RRU");
    Exec("DELETE FROM PCID");
    SetSetting("TOLVA:Debug", c.value);
    RunKvalt();
    EXPECT_EQ(Count("RRU") > 0, c.traced);
  }
}

TEST_P(EntryTest, ForwardAndReverseTraceLines) {
  SetSetting("TOLVA:Debug", "1");
  RunKvalt();
  // The loan pass writes its own lines between the first and the count.
  auto lines = TraceLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "PCI:REVERSAR 0");
  EXPECT_EQ(lines[lines.size() - 2], "VA A CONTARPCID");
  EXPECT_EQ(lines.back(), "FINALIZO");
  Exec("DELETE FROM RRU");
  RunReverse();
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{"PCI:REVERSAR 1", "FINALIZO"}));
  // Lines are stored padded to their full width.
  for (auto& r : Rows("SELECT LINEA FROM RRU")) EXPECT_EQ(r[0].size(), 1500u);
}

TEST_P(EntryTest, SettingReadFirstTimeIsCreated) {
  RunKvalt();
  auto rows = Rows("SELECT NOMBRE, VALOR, DESCRIPCION, TIPO FROM VSV");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"TOLVA:Debug", "0", "Visualizar TOLVA",
                                                "Numerica"}));
}

TEST_P(EntryTest, ProgressEndsEmptyAfterEveryRun) {
  glo.TREG = 777;
  RunKvalt();
  ASSERT_FALSE(console.progress.empty());
  EXPECT_EQ(console.progress.front().text, "");
  EXPECT_EQ(console.progress.back().text, "");
  EXPECT_EQ(glo.NMBEMP.view(), "");
  RunReverse();  // undoes the marker: one row of one
  EXPECT_EQ(glo.TREG, 1000);
  EXPECT_EQ(glo.NMBEMP.view(), "");
  RunReverse();  // nothing left: reset and nothing counted
  EXPECT_EQ(glo.TREG, 0);
}

TEST_P(EntryTest, FailedCountStopsAndStillWritesMarkerWhenUserGoesOn) {
  Exec("ALTER TABLE PCID RENAME TO PCID_OLD");
  Exec("CREATE TABLE PCID AS SELECT * FROM PCID_OLD WHERE 1 = 0");
  Exec("ALTER TABLE PCID RENAME COLUMN PERIODO TO PERIODO_X");
  RunKvalt();
  ASSERT_GE(console.stops.size(), 1u);
  // Servers may name the column in lower case.
  EXPECT_NE(Upper(console.stops[0]).find("PERIODO"), std::string::npos) << console.stops[0];
}

TEST_P(EntryTest, EndingTheProgramAtAStopEndsTheRun) {
  SetSetting("TOLVA:Debug", "1");
  Exec("ALTER TABLE PCID RENAME COLUMN PERIODO TO PERIODO_X");
  console.end_program = [](std::string_view) { return true; };
  RunKvalt();
  EXPECT_TRUE(report.ended_by_user);
  EXPECT_EQ(console.stops.size(), 1u);
  // Nothing after the stop: no marker attempt, no final trace line.
  auto lines = TraceLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "VA A CONTARPCID");
  EXPECT_EQ(Count("PCID"), 0);
}

KVALT_SCENARIOS(EntryTest);

}  // namespace
}  // namespace kvalt::testing
