// The demo payroll: the same seed gives the same tables, on SQLite and
// PostgreSQL alike, the payroll holds every case the close distinguishes,
// and its period closes without a stop and reverses back to where it
// started; a database with a payroll, or a load that fails, keeps its rows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <charconv>
#include <memory>

#include "data/dates.h"
#include "fixture.h"
#include "admin/demo.h"
#include "host/db/schema.h"
#include "journal/stamp.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

class DemoTest : public ::testing::Test {
 protected:
  void TearDown() override { backends.clear(); }

  std::string Make(const std::string& name, int64_t loans, uint64_t seed) {
    DemoResult result;
    std::string path = (dir / name).string();
    std::string e = MakeDemo({.db = path, .loans = loans, .seed = seed}, result);
    EXPECT_EQ(e, "");
    EXPECT_EQ(result.rows["MSP"], loans);
    return path;
  }
  Backend& Open(const std::string& path) {
    auto r = std::make_unique<Records>();
    ClearAll(*r);
    std::string error;
    auto b = OpenDatabase(path, *r, OpenMode::kExisting, error);
    EXPECT_TRUE(b) << error;
    records.push_back(std::move(r));
    backends.push_back(std::move(b));
    return *backends.back();
  }
  static std::vector<std::vector<std::string>> Q(Backend& b, const std::string& sql) {
    std::string error;
    auto rows = b.Query(sql, error);
    EXPECT_EQ(error, "") << sql;
    return rows;
  }
  static int64_t N(Backend& b, const std::string& sql) {
    auto rows = Q(b, sql);
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }
  // Every row of the payroll's tables, in the order they were written.
  static std::vector<std::vector<std::string>> Dump(Backend& b,
                                                    std::initializer_list<const char*> tables) {
    std::vector<std::vector<std::string>> out;
    for (const char* t : tables)
      for (auto& r : Q(b, std::string("SELECT * FROM ") + t + " ORDER BY rowid")) {
        r.insert(r.begin(), t);
        out.push_back(r);
      }
    return out;
  }

  TestFolder dir{"demo"};
  std::vector<std::unique_ptr<Records>> records;
  std::vector<std::unique_ptr<Backend>> backends;
};

constexpr std::initializer_list<const char*> kPayroll = {
    "EMP", "MSP", "HIP", "LIB", "PCD", "MLQ", "CMP", "CPT", "CNM", "CPR", "VAC", "FPF", "PMP",
    "PCI"};

TEST_F(DemoTest, SameSeedSameTablesOtherSeedOthers) {
  Backend& a = Open(Make("a.db", 300, 42));
  Backend& b = Open(Make("b.db", 300, 42));
  Backend& c = Open(Make("c.db", 300, 43));
  auto da = Dump(a, kPayroll);
  EXPECT_EQ(da, Dump(b, kPayroll));
  EXPECT_NE(da, Dump(c, kPayroll));
}

TEST_F(DemoTest, RefusesADatabaseThatHoldsAPayroll) {
  std::string path = Make("a.db", 20, 1);
  DemoResult result;
  std::string e = MakeDemo({.db = path, .loans = 20, .seed = 1}, result);
  EXPECT_NE(e.find("already holds a payroll"), std::string::npos) << e;
  EXPECT_EQ(N(Open(path), "SELECT COUNT(*) FROM MSP"), 20);
}

// Each case the close tells apart is there, so that closing the demo shows
// every way a loan can go.
TEST_F(DemoTest, PayrollHoldsEveryCase) {
  Backend& b = Open(Make("a.db", 2000, 7));
  auto has = [&](const std::string& what, const std::string& where) {
    EXPECT_GT(N(b, "SELECT COUNT(*) FROM " + where), 0) << what << ": " << where;
  };
  has("employees of the closed payroll", "EMP WHERE TIPO_NOM = '01' AND CLASE_NOM = '01'");
  has("employees of another payroll", "EMP WHERE TIPO_NOM = '02' AND CLASE_NOM = '02'");
  has("inactive employees with loans",
      "MSP JOIN EMP ON EMP.EMPLEADO = MSP.EMPLEADO WHERE EMP.ESTADO <> ''");
  has("paid-off loans", "MSP WHERE MONTO_T <= ACUM_PAG");
  has("open loans", "MSP WHERE MONTO_T > ACUM_PAG");
  has("other payrolls' loans marked 1",
      "MSP JOIN EMP ON EMP.EMPLEADO = MSP.EMPLEADO WHERE EMP.TIPO_NOM = '02' AND "
      "MSP.IND_PAG = '1'");
  has("loans closed by another module", "MSP WHERE TP_AMORTIZA <> ''");
  has("a concept shared between two kinds", "CMP WHERE CPTO_K = CPTO_I");
  has("recurring installments of an associated concept",
      "LIB WHERE CPTO_ASOC <> '' AND TP_ASOC = 'R' AND TP_CUOTA = '1'");
  has("one-off installments of an associated concept", "LIB WHERE CPTO_ASOC <> '' AND TP_ASOC = ''");
  has("installments exempt by P", "LIB WHERE VAL_POR = 'P'");
  has("movements of the period", "MLQ WHERE ANO = '2026' AND MES = '12' AND PERIODO = '1' AND "
                                 "ESTADO = ''");
  has("movements of a concept no class charges", "MLQ WHERE CONCEPTO = 'N999'");
  has("annulled movements", "MLQ WHERE ESTADO <> ''");
  has("movements of another period", "MLQ WHERE MES = '11'");
  has("history rows", "HIP");
  has("account rows of earlier periods", "PCD");
  has("vacations", "VAC");
  has("an RTPNI interest concept", "CPT WHERE RUTINA = 'RTPNI'");
  has("the period's calendar row",
      "CPR WHERE TIPO_NOM = '01' AND CLASE_NOM = '01' AND ANO = '2026' AND MES = '12' AND "
      "PERIODO = '1' AND F_INI = '2026-12-01' AND F_FIN = '2026-12-15'");
  EXPECT_EQ(Q(b, "SELECT DEL_PREST, GEN_AUX FROM PMP"),
            (std::vector<std::vector<std::string>>{{"S", "G"}}));
  EXPECT_EQ(Q(b, "SELECT PROCESO FROM PCI"), (std::vector<std::vector<std::string>>{{"CIERRE01"}}));
  // Installment numbers stay within three digits, with room for the close.
  EXPECT_EQ(N(b, "SELECT COUNT(*) FROM LIB WHERE LENGTH(CUOTA_P) <> 3 OR CUOTA_P > '900'"), 0);
}

// The demo's period as a host closes it, stopping at the first failure;
// the reversal then puts every loan back as it was, those removed in their
// first close (no history row) included, and their installments under them.
TEST_F(DemoTest, PeriodClosesWithoutAStopAndReversesBack) {
  std::string path = Make("a.db", 1500, 3);
  Records r{};
  ClearAll(r);
  std::string error;
  auto b = OpenDatabase(path, r, OpenMode::kExisting, error);
  ASSERT_TRUE(b) << error;
  // Every column of every loan.
  const std::string loans = "SELECT * FROM MSP ORDER BY N_PRESTAMO";
  const std::string installments =
      "SELECT * FROM LIB ORDER BY N_PRESTAMO, CUOTA_P, EMPLEADO";
  auto loans_before = Q(*b, loans);
  auto installments_before = Q(*b, installments);
  auto unmirrored = Q(*b, "SELECT N_PRESTAMO FROM MSP WHERE N_PRESTAMO NOT IN "
                          "(SELECT N_PRESTAMO FROM HIP) ORDER BY N_PRESTAMO");

  RecordingConsole console;
  console.end_program = [](std::string_view) { return true; };
  FakeClock clock;
  clock.now = Moment{DayNumber(2026, 12, 16), 8 * 360000};
  clock.step = 1;
  ResetStamps();
  DemoPeriod p;
  auto run = [&](bool reverse) {
    Globals glo{};
    const CloseRequest q = p.Request("demo", reverse);
    ASSERT_EQ(PrepareHostRows(b->tables(), r, glo, q), "");
    RunReport report;
    HostContext ctx{&glo, &r, &b->tables(), &console, &b->settings(), &clock, &report};
    kvalt_attach(&ctx);
    KVALT();
    kvalt_detach();
    EXPECT_EQ(console.stops, std::vector<std::string>{});
    if (!reverse) {
      for (const char* kind :
           {"MSP", "PUTLIB", "ADDLIB", "BORRAMSP", "BORRALIB", "ADDPCD", "OTROPAG"})
        EXPECT_GT(report.journal_entries[kind], 0) << kind;
      EXPECT_GT(report.loans_processed, 0);
      EXPECT_GT(report.loans_changed, 0);
      EXPECT_GT(report.loans_removed_paid_off, 0);
      EXPECT_GT(report.loans_removed_inactive, 0);
      EXPECT_GT(report.installments_added, 0);
    }
  };
  run(false);
  EXPECT_NE(Q(*b, installments), installments_before);
  // Loans the close removed with no history row to be rebuilt from: the
  // demo has some, or this proves less than it says.
  int64_t removed_unmirrored = 0;
  for (auto& row : Q(*b, "SELECT CNSDEMODULO FROM PCID WHERE CIERREDE = 'BORRAMSP'"))
    removed_unmirrored += std::count(unmirrored.begin(), unmirrored.end(), row);
  EXPECT_GT(removed_unmirrored, 0);
  run(true);
  EXPECT_EQ(Q(*b, installments), installments_before);
  EXPECT_EQ(N(*b, "SELECT COUNT(*) FROM PCID"), 0);
  EXPECT_EQ(Q(*b, loans), loans_before);
  EXPECT_EQ(N(*b, "SELECT COUNT(*) FROM KVMSP"), 0);
}

TEST_F(DemoTest, CommandPrintsTheCommandsOfItsPeriod) {
  std::string path = (dir / "cmd.db").string();
  std::string cmd = std::string(KVALT_COMMAND) + " demo --db " + path + " --loans 50 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  std::string args = " --db " + path +
                     " --process CIERRE01 --payroll-type 01 --payroll-class 01 --year 2026 "
                     "--month 12 --period 1";
  EXPECT_NE(out.find(std::string(KVALT_COMMAND) + " close" + args + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(std::string(KVALT_COMMAND) + " reverse" + args + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("MSP 50"), std::string::npos) << out;
}

// The demo written into each backend's database, against the same seed's
// demo in a SQLite file of its own.
class DemoBackendsTest : public Scenario {
 protected:
  // Every table's rows, every column the demo writes, in the order they
  // were written where the table keeps that order and by all their
  // columns elsewhere; numbers in one spelling whatever the database.
  static std::vector<std::vector<std::string>> Dump(Backend& b, bool sqlite) {
    std::vector<std::vector<std::string>> out;
    for (const TableDef& t : AllTables()) {
      std::vector<const Column*> cols;
      for (const Column& c : t.columns) cols.push_back(&c);
      for (const Column& c : t.statement_only)
        if (!FilledByDatabase(c.type)) cols.push_back(&c);
      std::string list, order;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        // SQLite spells a real with 15 digits, which may not be its value.
        const std::string name(cols[i]->name);
        list += (i ? ", " : "") + (sqlite && cols[i]->type == ColType::REAL
                                       ? "printf('%!.17g', " + name + ")"
                                       : name);
        order += (i ? ", " : "") + std::to_string(i + 1);
      }
      if (const Column* w = WriteOrderOf(t)) order = sqlite ? "rowid" : std::string(w->name);
      std::string error;
      auto rows = b.Query("SELECT " + list + " FROM " + std::string(t.name) + " ORDER BY " + order,
                          error);
      EXPECT_EQ(error, "") << t.name;
      for (auto& r : rows) {
        for (std::size_t i = 0; i < cols.size(); ++i) {
          if (cols[i]->type != ColType::REAL) continue;
          double v = std::stod(r[i]);
          char buf[64];
          r[i].assign(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        }
        r.insert(r.begin(), std::string(t.name));
        out.push_back(std::move(r));
      }
    }
    return out;
  }
  std::string Demo(const std::string& target, int64_t loans, uint64_t seed,
                   DemoResult& result) {
    return MakeDemo({.db = target, .loans = loans, .seed = seed}, result);
  }

  TestFolder dir{"demo-backends"};
};

// Enough loans that the installments reach PostgreSQL in more than one batch.
TEST_P(DemoBackendsTest, WritesTheRowsOfTheSqliteDemo) {
  const std::string file = (dir / "alone.db").string();
  DemoResult alone, here;
  ASSERT_EQ(Demo(file, 2500, 42, alone), "");
  ASSERT_EQ(Demo(target_, 2500, 42, here), "");
  ASSERT_GT(here.rows["LIB"], 15000);
  EXPECT_EQ(here.rows, alone.rows);
  Records r{};
  ClearAll(r);
  std::string error;
  auto from = OpenDatabase(file, r, OpenMode::kExisting, error);
  ASSERT_TRUE(from) << error;
  const auto expected = Dump(*from, true);
  EXPECT_EQ(Dump(*backend, Db().file), expected);
  // The indexes the close filters on are there again, and the database
  // takes a close's checks as any other does.
  for (const IndexDef& ix : Indexes()) {
    const std::string sql =
        Db().file
            ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" +
                  std::string(ix.name) + "'"
            : "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND "
              "indexname = lower('" + std::string(ix.name) + "')";
    EXPECT_EQ(Value(sql), "1") << ix.name;
  }
  if (Db().file) {
    EXPECT_EQ(Value("PRAGMA journal_mode"), "wal");
  }
  Records checked{};
  ClearAll(checked);
  EXPECT_TRUE(OpenChecked(target_, checked, error)) << error;
  EXPECT_EQ(here.target, backend->TargetForCommand());
}

// A real close and reversal of the demo's period: each phase's progress
// counts the rows it goes through against a total that is theirs, and the
// last progress each run shows is 100%, its count at its total.
TEST_P(DemoBackendsTest, ProgressOfACloseEndsAtItsTotal) {
  DemoResult made;
  ASSERT_EQ(Demo(target_, 400, 11, made), "");
  Records r{};
  ClearAll(r);
  std::string error;
  auto b = OpenDatabase(target_, r, OpenMode::kExisting, error);
  ASSERT_TRUE(b) << error;
  struct Shown {
    int32_t per_mille, counted, total;
    std::string text;
  };
  class CountingConsole final : public Console {
   public:
    void Refresh(const Globals& at) override {
      shown.push_back({at.TREG, -1, -1, at.NMBEMP.str()});
    }
    void Progress(const Globals& at, int32_t counted, int32_t total) override {
      shown.push_back({at.TREG, counted, total, at.NMBEMP.str()});
    }
    bool StopWithMessage(std::string_view text) override {
      stops.emplace_back(text);
      return true;
    }
    void ShowMessage(std::string_view) override {}
    void CopyToClipboard(std::string_view) override {}
    std::vector<Shown> shown;
    std::vector<std::string> stops;
  };
  FakeClock moments;
  moments.now = Moment{DayNumber(2026, 12, 16), 8 * 360000};
  moments.step = 1;
  ResetStamps();
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "close");
    CountingConsole shown_to;
    Globals g{};
    ASSERT_EQ(PrepareHostRows(b->tables(), r, g, made.period.Request("demo", reverse)), "");
    RunReport run_report;
    HostContext ctx{&g, &r, &b->tables(), &shown_to, &b->settings(), &moments, &run_report};
    kvalt_attach(&ctx);
    KVALT();
    kvalt_detach();
    EXPECT_EQ(shown_to.stops, std::vector<std::string>{});
    ASSERT_FALSE(shown_to.shown.empty());
    const Shown& last = shown_to.shown.back();
    EXPECT_EQ(last.per_mille, 1000);
    EXPECT_GT(last.total, 0);
    EXPECT_EQ(last.counted, last.total);
    for (const Shown& s : shown_to.shown) {
      EXPECT_NE(s.counted, -1) << "every progress comes with its counts";
      EXPECT_LE(s.counted, std::max(s.total, 0)) << s.text;
    }
    if (!reverse) {
      EXPECT_EQ(last.total, run_report.loans_selected);
      // The marking of other payments ends at its own total before the
      // pass begins again from zero.
      bool marked_all = false;
      for (const Shown& s : shown_to.shown)
        marked_all |= s.text.rfind(" Actualiza Otros Pagos ", 0) == 0 && s.per_mille == 1000;
      EXPECT_TRUE(marked_all);
    }
  }
}

TEST_P(DemoBackendsTest, RefusesADatabaseThatHoldsAPayroll) {
  DemoResult first, second;
  ASSERT_EQ(Demo(target_, 20, 1, first), "");
  const auto before = Dump(*backend, Db().file);
  std::string e = Demo(target_, 20, 2, second);
  EXPECT_NE(e.find("already holds a payroll (table MSP is not empty)"), std::string::npos) << e;
  EXPECT_TRUE(second.rows.empty());
  EXPECT_EQ(Dump(*backend, Db().file), before);
}

// A row the database refuses part way through (a key the tables were given
// beyond kvalt's: no two concepts with one routine) fails the demo with the
// database's words, and nothing it wrote before stays: not the loan classes
// written first, nor the loss of an index; the same demo then goes through
// once the key is gone.
TEST_P(DemoBackendsTest, AFailedLoadKeepsNothing) {
  Exec("CREATE UNIQUE INDEX CPT_ONE_ROUTINE ON CPT (RUTINA)");
  DemoResult result;
  std::string e = Demo(target_, 50, 1, result);
  EXPECT_NE(e.find("cannot insert into CPT"), std::string::npos) << e;
  EXPECT_TRUE(result.rows.empty());
  for (const TableDef& t : AllTables()) EXPECT_EQ(Count(std::string(t.name)), 0) << t.name;
  const std::string indexes =
      Db().file
          ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'MSP_EMPLEADO'"
          : "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND "
            "indexname = 'msp_empleado'";
  EXPECT_EQ(Value(indexes), "1");
  if (Db().file) {
    EXPECT_EQ(Value("PRAGMA journal_mode"), "wal");
  }
  Exec("DROP INDEX CPT_ONE_ROUTINE");
  ASSERT_EQ(Demo(target_, 50, 1, result), "");
  EXPECT_EQ(Count("MSP"), 50);
}

KVALT_SCENARIOS(DemoBackendsTest);

}  // namespace
}  // namespace kvalt::testing
