// The journal writer: stamps that stay unique and ordered under bursts,
// taken stamps and clocks behind the journal's, the writer's own columns,
// the installment copy, and a table that refuses every entry.
#include <gtest/gtest.h>

#include <memory>

#include "data/dates.h"
#include "fixture.h"
#include "journal/stamp.h"
#include "recording_tables.h"
#include "run/frame.h"

namespace kvalt::testing {
namespace {

class JournalTest : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    SeedPeriod();
    ASSERT_EQ(PrepareHostRows(backend->tables(), records, glo, request), "");
    ctx = Context();
    run = std::make_unique<kvalt::Run>(ctx);
  }
  void Entry(const char* kind) {
    Clear(run->LOCPCID);
    run->LOCPCID.CIERREDE = kind;
    run->GRABA_PCID();
  }
  std::vector<std::string> Stamps() {
    std::vector<std::string> out;
    for (auto& r : Rows("SELECT CNSPCID FROM PCID ORDER BY CNSPCID")) out.push_back(r[0]);
    return out;
  }
  static Moment NextAfter(const std::string& stamp) {
    Moment m{DayNumber(std::stoi(stamp.substr(0, 4)), std::stoi(stamp.substr(4, 2)),
                       std::stoi(stamp.substr(6, 2))),
             std::stoi(stamp.substr(8)) + 1};
    return m;
  }
  std::string StampAt(int32_t hundredths) {
    return StampText(Moment{clock.now.today, hundredths});
  }
  HostContext ctx;
  std::unique_ptr<kvalt::Run> run;
};

TEST_P(JournalTest, BurstFasterThanTheClockIsStampedInOrderAtOnce) {
  clock.now.hundredths = 5000;  // the clock does not move during the burst
  for (int i = 0; i < 60; ++i) Entry("PUTLIB");
  auto stamps = Stamps();
  ASSERT_EQ(stamps.size(), 60u);
  EXPECT_EQ(stamps.front(), "2026122200005000");
  EXPECT_EQ(stamps.back(), "2026122200005059");
  for (const auto& s : stamps) EXPECT_EQ(s.size(), 16u);
  EXPECT_EQ(report.journal_inserts_stamped_again, 0);
  EXPECT_EQ(report.journal_entries["PUTLIB"], 60);
}

TEST_P(JournalTest, TakenStampsAreSteppedOverInFewAttempts) {
  // Another writer holds the next stamps, more of them than an entry has
  // attempts: a close of a large payroll stamped that far ahead of the clock.
  clock.now.hundredths = 100;
  const int taken = 3000;
  for (int from = 0; from < taken; from += 500) {
    std::string values;
    for (int h = from; h < from + 500; ++h)
      values += std::string(h > from ? ", " : "") + "('OTRO', '" + StampAt(100 + h) + "', 'MSP')";
    Exec("INSERT INTO PCID (PROCESO, CNSPCID, CIERREDE) VALUES " + values);
  }
  Entry("MSP");
  Entry("MSP");
  auto ours = Rows("SELECT CNSPCID FROM PCID WHERE PROCESO = 'CIERRE01' ORDER BY CNSPCID");
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_GT(ours[0][0], StampAt(100 + taken - 1));
  // Past the taken run, entries are stamped one hundredth apart again.
  EXPECT_EQ(ours[1][0], StampText(NextAfter(ours[0][0])));
  EXPECT_LE(report.journal_inserts_stamped_again, 13);
  EXPECT_TRUE(console.stops.empty());
}

TEST_P(JournalTest, StampCrossesMidnightIntoTheNextDay) {
  clock.now.hundredths = 24 * 360000 - 1;
  Entry("MSP");
  Entry("MSP");
  EXPECT_EQ(Stamps(), (std::vector<std::string>{"2026122208639999", "2026122300000000"}));
}

// A run stamps after the greatest stamp the journal holds, of any process
// or period, when its clock is behind it; its entries keep the clock's
// date and time all the same.
TEST_P(JournalTest, RunStampsAfterTheGreatestStampInTheJournal) {
  struct Case {
    const char* name;
    const char* greatest;  // the journal's greatest stamp; none when empty
    int32_t clock;         // hundredths of 2026-12-22
    const char* first;     // the run's first stamp
    bool told;             // a greatest text that is no stamp is told
  };
  const Case cases[] = {
      {"empty journal", "", 10 * 360000, "2026122203600000", false},
      {"clock an hour behind", "2026122203600000", 9 * 360000, "2026122203600001", false},
      {"a later day", "2026122300000050", 10 * 360000, "2026122300000051", false},
      {"the last hundredth of a day", "2026122208639999", 5, "2026122300000000", false},
      {"clock ahead", "2026122200000005", 10 * 360000, "2026122203600000", false},
      {"no stamp", "ZZZ", 10 * 360000, "2026122203600000", true},
      {"too few digits", "202612230000005", 10 * 360000, "2026122203600000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM PCID");
    ResetStamps();  // a run of another process
    console.messages.clear();
    if (*c.greatest)
      Exec(std::string("INSERT INTO PCID (PROCESO, CNSPCID, CIERREDE) VALUES ('OTRO', '") +
           c.greatest + "', 'MSP')");
    clock.now.hundredths = c.clock;
    run = std::make_unique<kvalt::Run>(ctx);
    ASSERT_TRUE(run->ULTIMO_CNSPCID());
    Entry("MSP");
    Entry("MSP");
    auto ours = Rows("SELECT CNSPCID, FECHA, HORA FROM PCID WHERE PROCESO = 'CIERRE01' ORDER BY "
                     "CNSPCID");
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0][0], c.first);
    EXPECT_EQ(ours[1][0], StampText(NextAfter(c.first)));
    EXPECT_EQ(ours[0][1], "2026-12-22");
    EXPECT_EQ(ours[0][2], std::to_string(c.clock));
    EXPECT_EQ(console.messages.size(), c.told ? 1u : 0u);
    if (c.told && !console.messages.empty()) {
      EXPECT_NE(console.messages[0].find(c.greatest), std::string::npos) << console.messages[0];
    }
  }
}

TEST(StampTest, StampsReadBackOnlyWhenTheyAreStamps) {
  struct Case {
    const char* text;
    bool stamp;
    Moment moment;
  };
  const Case cases[] = {
      {"2026122203600000", true, {DayNumber(2026, 12, 22), 3600000}},
      {"2024022908639999    ", true, {DayNumber(2024, 2, 29), 8639999}},
      {"2026022900000000", false, {}},  // no 29 February that year
      {"2026123108640000", false, {}},  // more hundredths than a day has
      {"2026130100000000", false, {}},
      {"202612220360000", false, {}},
      {"20261222036000000", false, {}},
      {"2026-12-22000000", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Moment m{};
    EXPECT_EQ(ParseStamp(c.text, m), c.stamp);
    if (c.stamp) {
      EXPECT_EQ(m.today, c.moment.today);
      EXPECT_EQ(m.hundredths, c.moment.hundredths);
    }
  }
}

TEST_P(JournalTest, TableRefusingEveryEntryStopsInsteadOfHanging) {
  Exec("DROP TABLE PCID");
  Exec("CREATE TABLE PCID (OTRA_COSA INTEGER)");
  Entry("ADDPCD");
  ASSERT_EQ(console.stops.size(), 1u);
  EXPECT_NE(console.stops[0].find("journal entry ADDPCD"), std::string::npos) << console.stops[0];
  EXPECT_NE(console.stops[0].find("after 5 attempts"), std::string::npos) << console.stops[0];
}

TEST_P(JournalTest, StampsRefusedWithoutEndStopAfterTheBound) {
  // A table that calls every stamp taken: the writer gives up and says so.
  RecordingTables refusing(backend->tables());
  refusing.fail_insert = [](Table t) { return t == Table::PCID; };
  refusing.refuse_as_duplicate = true;
  layer = &refusing;
  ctx = Context();
  run = std::make_unique<kvalt::Run>(ctx);
  Entry("MSP");
  ASSERT_EQ(console.stops.size(), 1u);
  EXPECT_NE(console.stops[0].find("after 1000 attempts"), std::string::npos) << console.stops[0];
  EXPECT_EQ(Count("PCID"), 0);
  run.reset();
  layer = nullptr;
}

TEST_P(JournalTest, WriterColumnsReplaceWhatTheCallerLeft) {
  clock.now.hundredths = 777;
  Clear(run->LOCPCID);
  run->LOCPCID.CIERREDE = "MSP";
  run->LOCPCID.PROCESO = "OTRO";
  run->LOCPCID.ANO = "1999";
  run->LOCPCID.PERIODO = "9";
  run->LOCPCID.USUARIO = "intruso";
  run->LOCPCID.FECHA = 5;
  run->LOCPCID.HORA = 6;
  run->LOCPCID.CNSPCID = "0";
  run->LOCPCID.MONTO_T = 12.5;
  run->GRABA_PCID();
  EXPECT_EQ(Rows("SELECT PROCESO, ANO, PERIODO, USUARIO, FECHA, HORA, CNSPCID, MONTO_T FROM PCID"),
            (std::vector<std::vector<std::string>>{{"CIERRE01", "2026", "1", "ana", "2026-12-22",
                                                    "777", "2026122200000777", "12.5"}}));
  // The writer leaves the caller's image as it was.
  EXPECT_EQ(run->LOCPCID.PROCESO.view(), "OTRO");
}

TEST_P(JournalTest, InstallmentEntryNamesTheLoanInHandNotTheRowsOwn) {
  Clear(records.MSP);
  records.MSP.EMPLEADO = "E1";
  records.MSP.N_PRESTAMO = "P1";
  Clear(records.LIB);
  records.LIB.EMPLEADO = "OTRO";
  records.LIB.N_PRESTAMO = "OTROP";
  records.LIB.CUOTA_P = "007";
  records.LIB.CONCEPTO = "K01";
  records.LIB.FECHA = DayNumber(2026, 7, 15);
  records.LIB.TP_ASOC = "A";
  records.LIB.CADA_D = 30;
  records.LIB.FECHA_COBRO = DayNumber(2026, 7, 31);
  records.LIB.CPTO_ASOC = "I01";
  records.LIB.TP_CES = "C";
  records.LIB.VALOR = 150;
  records.LIB.ACUM_PAG = 0.01;
  records.LIB.VAL_POR = "V";
  records.LIB.TP_CUOTA = "R";
  records.LIB.TP_CPTO = "P";
  records.LIB.PORCENT = 2.5;
  Clear(run->LOCPCID);
  run->LOCPCID.CIERREDE = "PUTLIB";
  run->COPIA_LIB_PCID();
  EXPECT_EQ(
      Rows("SELECT EMPLEADO, CNSDEMODULO, CUOTA_P, CONCEPTO, F1, TP_ASOC, CADA_D, F2, CPTO_ASOC, "
           "TP_CES, VALOR, ACUM_PAG, VAL_POR, TP_CUOTA, TP_CPTO, PORCENT, CIERREDE FROM PCID"),
      (std::vector<std::vector<std::string>>{{"E1", "P1", "007", "K01", "2026-07-15", "A", "30",
                                              "2026-07-31", "I01", "C", "150", "0.01", "V", "R",
                                              "P", "2.5", "PUTLIB"}}));
}

KVALT_SCENARIOS(JournalTest);

}  // namespace
}  // namespace kvalt::testing
