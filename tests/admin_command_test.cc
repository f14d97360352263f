// The administrator's features of the kvalt command on a demo payroll, on
// every backend: the dry run, the close report and its per-loan lines, the
// guard against a second close, the journal and trace views and the
// consistency check; and the table layer that holds a run in a transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "admin_helpers.h"
#include "data/text.h"
#include "admin/close_report.h"
#include "host/db/transaction_tables.h"
#include "snapshot.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

using Line = std::map<std::string, std::string>;

// A number of a report cell or a database cell; blank is 0.
double D(const std::string& text) { return text.empty() ? 0 : std::strtod(text.c_str(), nullptr); }

const char* const kLoanColumns[] = {"ind_pag", "f_ult_dscto", "acum_pag", "f_ult_int",
                                    "monto_t", "acum_seg",    "acum_ic"};
// The journal field each loan column's before-image is saved in ("MSP").
const char* const kSavedIn[] = {"IND_PAG", "F1", "ACUM_PAG", "F2", "MONTO_T", "ACUM_SEG", "ACUM_IC"};

class AdminCommandTest : public Scenario {
 protected:
  static constexpr uint64_t kSeed = 11;
  virtual int64_t Loans() const { return 400; }

  void SetUp() override {
    Scenario::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(LoadDemo(*backend, NoDate(), Loans(), kSeed), "");
  }

  CommandResult Kvalt(std::vector<std::string> args) {
    return RunKvaltCommand(args, dir_ / ("output-" + std::to_string(runs_++) + ".txt"));
  }
  // A close or reversal of the demo's period by user ana.
  CommandResult Run(const std::string& verb, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {verb,        "--db",           target_,   "--process",
                                     "CIERRE01",  "--payroll-type", "01",      "--payroll-class",
                                     "01",        "--year",         "2026",    "--month",
                                     "12",        "--period",       "1",       "--user",
                                     "ana",       "--quiet"};
    if (std::find(extra.begin(), extra.end(), "--on-error") == extra.end())
      extra.insert(extra.end(), {"--on-error", "stop"});
    args.insert(args.end(), extra.begin(), extra.end());
    return Kvalt(args);
  }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  Snapshot All() { return SnapshotTaker(*backend).Take({}); }

  // The totals lines of a run's output, without its heading.
  static std::vector<std::string> Totals(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);)
      for (const char* p : {"journal entries", "loans", "installments", "loan account rows"})
        if (l.rfind(p, 0) == 0 && l.find(':') != std::string::npos) out.push_back(l);
    return out;
  }
  // The figures of total lines, without their words, which differ between
  // a dry run ("that would be") and a kept run.
  static std::vector<std::string> Figures(const std::vector<std::string>& totals) {
    std::vector<std::string> out;
    for (const std::string& l : totals) {
      std::istringstream words(l.substr(l.find(':') + 1));
      std::string f;
      for (std::string w; words >> w;)
        if (std::isdigit(static_cast<unsigned char>(w[0])) ||
            std::isupper(static_cast<unsigned char>(w[0])))
          f += w + " ";
      out.push_back(f);
    }
    return out;
  }
  // A number from the totals: the word after `label` ("ADDLIB 466").
  static int64_t After(const std::string& output, const std::string& label) {
    std::size_t at = output.find(label + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(output.substr(at + label.size() + 1));
  }
  // A number from the totals: the word before `label` ("1457 processed").
  static int64_t Total(const std::string& output, const std::string& label) {
    std::size_t at = output.find(" " + label);
    if (at == std::string::npos) return -1;
    std::size_t start = output.rfind(' ', at - 1);
    return std::stoll(output.substr(start + 1, at - start - 1));
  }
  // The journal entries of one loan by kind.
  std::map<std::string, int64_t> KindsOf(const std::string& loan) {
    std::map<std::string, int64_t> m;
    for (auto& r : Rows("SELECT CIERREDE, COUNT(*) FROM PCID WHERE CNSDEMODULO = " +
                        backend->tables().FNSQLFMT(loan) + " GROUP BY CIERREDE"))
      m[r[0]] = std::stoll(r[1]);
    return m;
  }
  std::string L(const std::string& v) { return backend->tables().FNSQLFMT(v); }

  TestFolder dir_{"admin"};
  int runs_ = 0;
};

// What a dry run leaves is every table as it was; what it reports is what
// the close that follows does, total for total and loan for loan.
TEST_P(AdminCommandTest, DryRunChangesNothingAndForetellsTheClose) {
  const Snapshot before = All();
  const auto settings = Rows("SELECT NOMBRE, VALOR FROM VSV ORDER BY NOMBRE");

  CommandResult dry = Run("close", {"--dry-run", "--trace", "--report", File("dry.csv")});
  ASSERT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("dry run of the close of process CIERRE01"), std::string::npos);
  EXPECT_EQ(Differences(before, All()), "");
  EXPECT_EQ(Rows("SELECT NOMBRE, VALOR FROM VSV ORDER BY NOMBRE"), settings);

  CommandResult real = Run("close", {"--trace", "--report", File("real.csv")});
  ASSERT_EQ(real.status, 0) << real.output;
  EXPECT_EQ(Totals(real.output).size(), 4u) << real.output;
  EXPECT_EQ(Figures(Totals(dry.output)), Figures(Totals(real.output)));
  // A dry run words every total as what would be done, never as done.
  for (const std::string& l : Totals(dry.output))
    EXPECT_NE(l.find("that would be"), std::string::npos) << l;
  for (const std::string& l : Totals(real.output))
    EXPECT_EQ(l.find("would"), std::string::npos) << l;
  EXPECT_EQ(ReadFile(File("dry.csv")), ReadFile(File("real.csv")));
  EXPECT_GT(ParseCsv(ReadFile(File("real.csv"))).size(), 100u);
  const Snapshot closed = All();
  EXPECT_NE(Differences(before, closed), "");
  EXPECT_GT(Count("RRU"), 0);

  // A reversal's dry run likewise changes nothing.
  CommandResult undo = Run("reverse", {"--dry-run"});
  ASSERT_EQ(undo.status, 0) << undo.output;
  EXPECT_EQ(Differences(closed, All()), "");
  EXPECT_GT(After(undo.output, "journal entries that would be undone: ADDLIB"), 0) << undo.output;
  EXPECT_EQ(undo.output.find("journal entries undone"), std::string::npos) << undo.output;
}

// A failed step neither lets a dry run's earlier writes through nor, on a
// database where a failure spoils the transaction, ends the run: the run
// stops or goes on as the policy says, and every table is as before.
TEST_P(AdminCommandTest, DryRunWithFailingStepsRollsBack) {
  const Snapshot before = All();
  // The loan-account writes fail once the loans before them were written,
  // journalled and marked.
  // PL/pgSQL on a server, a trigger of statements on SQLite.
  if (Db().server)
    Exec("CREATE FUNCTION no_accounts() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
         "EXCEPTION 'no account rows today'; END $$; CREATE TRIGGER no_accounts BEFORE INSERT OR "
         "UPDATE ON PCD FOR EACH ROW EXECUTE FUNCTION no_accounts()");
  else
    Exec("CREATE TRIGGER no_accounts BEFORE INSERT ON PCD BEGIN SELECT RAISE(ABORT, 'no account "
         "rows today'); END; CREATE TRIGGER no_account_updates BEFORE UPDATE ON PCD BEGIN SELECT "
         "RAISE(ABORT, 'no account rows today'); END");
  CommandResult stopped = Run("close", {"--dry-run", "--on-error", "stop"});
  EXPECT_EQ(stopped.status, 1) << stopped.output;
  EXPECT_NE(stopped.output.find("ended before its finish"), std::string::npos);
  EXPECT_NE(stopped.output.find("rolled back"), std::string::npos);
  EXPECT_GT(After(stopped.output, "OTROPAG"), 0) << stopped.output;

  CommandResult went_on =
      Run("close", {"--dry-run", "--on-error", "continue", "--report", File("went_on.json")});
  EXPECT_EQ(went_on.status, 3) << went_on.output;
  std::size_t at = went_on.output.find("steps that failed: ");
  ASSERT_NE(at, std::string::npos) << went_on.output;
  EXPECT_GT(std::stoll(went_on.output.substr(at + 19)), 100);
  // The run went on through every loan past the failures; each loan whose
  // account could not be written was rolled back whole and is counted so.
  EXPECT_GT(Total(went_on.output, "not closed,"), 100) << went_on.output;
  EXPECT_EQ(Total(went_on.output, "not closed,"), std::stoll(went_on.output.substr(at + 19)))
      << went_on.output;
  EXPECT_GT(Total(went_on.output, "selected,"), Total(went_on.output, "not closed,"));
  // The JSON report's totals say the same.
  EXPECT_NE(ReadFile(File("went_on.json"))
                .find("\"loans_not_closed\": " +
                      std::to_string(Total(went_on.output, "not closed,")) +
                      ", \"loans_not_marked\": 0"),
            std::string::npos);
  Exec(Db().server ? "DROP TRIGGER no_accounts ON PCD"
                   : "DROP TRIGGER no_accounts; DROP TRIGGER no_account_updates");
  EXPECT_EQ(Differences(before, All()), "");
}

// Each line of the report agrees with the journal and the tables after the
// close; the JSON form holds the same lines and the printed totals.
TEST_P(AdminCommandTest, ReportLinesAgreeWithTheTablesAfterTheClose) {
  CommandResult real = Run("close", {"--report", File("lines.csv"), "--report", File("lines.json")});
  ASSERT_EQ(real.status, 0) << real.output;
  const auto lines = ParseCsv(ReadFile(File("lines.csv")));

  std::set<std::string> touched;
  for (auto& r : Rows("SELECT DISTINCT CNSDEMODULO FROM PCID WHERE CIERREDE <> 'MSPVACIO'"))
    touched.insert(r[0]);
  std::set<std::string> reported;
  std::map<std::string, int64_t> outcomes;
  for (const Line& l : lines) {
    const std::string& loan = l.at("loan");
    SCOPED_TRACE(loan);
    reported.insert(loan);
    ++outcomes[l.at("outcome")];
    EXPECT_EQ(l.at("#cells"), "28");
    auto kinds = KindsOf(loan);
    EXPECT_EQ(l.at("installments_changed"), std::to_string(kinds["PUTLIB"]));
    EXPECT_EQ(l.at("installments_added"), std::to_string(kinds["ADDLIB"]));
    EXPECT_EQ(l.at("installments_removed"), std::to_string(kinds["BORRALIB"]));
    const std::string in_msp = "FROM MSP WHERE N_PRESTAMO = " + L(loan);
    const std::string& outcome = l.at("outcome");
    if (outcome == "removed_paid_off" || outcome == "removed_inactive") {
      EXPECT_EQ(kinds["BORRAMSP"], 1);
      EXPECT_EQ(Value("SELECT COUNT(*) " + in_msp), "0");
      if (outcome == "removed_inactive") {
        EXPECT_NE(Value("SELECT ESTADO FROM EMP WHERE EMPLEADO = " + L(l.at("employee"))), "");
      }
      continue;
    }
    // Before: the journal's before-image (or, with none, the row as it is);
    // after: the row. A column shows both only when they differ.
    auto now = Rows("SELECT IND_PAG, F_ULT_DSCTO, ACUM_PAG, F_ULT_INT, MONTO_T, ACUM_SEG, ACUM_IC " +
                    in_msp);
    ASSERT_EQ(now.size(), 1u);
    std::vector<std::string> was = now[0];
    if (kinds["MSP"] == 1) {
      EXPECT_EQ(outcome, "changed");
      was = Rows("SELECT IND_PAG, F1, ACUM_PAG, F2, MONTO_T, ACUM_SEG, ACUM_IC FROM PCID WHERE "
                 "CIERREDE = 'MSP' AND CNSDEMODULO = " + L(loan))[0];
    } else if (kinds["OTROPAG"] == 1) {
      EXPECT_EQ(outcome, "marked_other_payment");
      was[0] = Value("SELECT IND_PAG FROM PCID WHERE CIERREDE = 'OTROPAG' AND CNSDEMODULO = " +
                     L(loan));
    } else {
      EXPECT_EQ(outcome, "unchanged");
    }
    for (std::size_t i = 0; i < std::size(kLoanColumns); ++i) {
      const std::string c = kLoanColumns[i];
      const bool changed = was[i] != now[0][i];
      EXPECT_EQ(l.at(c + "_before"), changed ? was[i] : "") << c << " saved in " << kSavedIn[i];
      EXPECT_EQ(l.at(c + "_after"), changed ? now[0][i] : "") << c;
    }
    EXPECT_EQ(D(l.at("insurance")), D(now[0][5]) - D(was[5]));
    // The amounts read off the loan's columns are those the loan account
    // received, which the close computes on its own.
    if (l.at("account") == "created") {
      auto pcd = Rows("SELECT VLR_DBT, VLR_CRD, VLR_INT FROM PCD WHERE N_PRESTAMO = " + L(loan) +
                      " AND ANO_PRO = '2026' AND MES_PRO = '12' AND PERIODO = '1'");
      ASSERT_EQ(pcd.size(), 1u);
      EXPECT_EQ(D(l.at("capital")), D(pcd[0][1]));
      EXPECT_EQ(D(l.at("interest")), D(pcd[0][2]));
      EXPECT_EQ(D(l.at("account_debit")), D(pcd[0][0]));
      EXPECT_EQ(D(l.at("account_credit")), D(pcd[0][1]));
      EXPECT_EQ(D(l.at("account_interest")), D(pcd[0][2]));
      EXPECT_EQ(kinds["ADDPCD"], 1);
    }
  }
  EXPECT_EQ(reported, touched);
  EXPECT_EQ(lines.size(), reported.size());  // one line per loan
  EXPECT_EQ(outcomes["changed"], Total(real.output, "changed,"));
  EXPECT_EQ(outcomes["removed_paid_off"], Total(real.output, "removed as paid off"));
  EXPECT_EQ(outcomes["removed_inactive"], Total(real.output, "removed for an inactive"));
  const std::size_t marked = real.output.find("marked: ");
  ASSERT_NE(marked, std::string::npos) << real.output;
  EXPECT_EQ(outcomes["marked_other_payment"], std::stoll(real.output.substr(marked + 8)));
  for (const char* o : {"changed", "removed_paid_off", "removed_inactive", "marked_other_payment"})
    EXPECT_GT(outcomes[o], 0) << o << " does not occur in the demo";

  // The JSON form holds the same lines.
  Json doc;
  ASSERT_TRUE(JsonParser(ReadFile(File("lines.json"))).Parse(doc));
  const Json& run = doc["run"];
  EXPECT_EQ(run["what"].str(), "close");
  EXPECT_FALSE(std::get<bool>(run["dry_run"].v));
  EXPECT_EQ(run["totals"]["loans_changed"].num(), outcomes["changed"]);
  EXPECT_EQ(run["totals"]["loans_selected"].num(), Total(real.output, "selected"));
  EXPECT_EQ(run["totals"]["journal_entries"]["PUTLIB"].num(), Count("PCID", "CIERREDE = 'PUTLIB'"));
  const auto& loans = doc["loans"].list();
  ASSERT_EQ(loans.size(), lines.size());
  for (std::size_t i = 0; i < loans.size(); ++i) {
    const Json& j = loans[i];
    const Line& l = lines[i];
    SCOPED_TRACE(l.at("loan"));
    EXPECT_EQ(j["loan"].str(), l.at("loan"));
    EXPECT_EQ(j["employee"].str(), l.at("employee"));
    EXPECT_EQ(j["outcome"].str(), l.at("outcome"));
    for (const char* k : {"capital", "capitalised", "interest", "insurance"})
      EXPECT_EQ(j["posted"][k].num(), D(l.at(k))) << k;
    EXPECT_EQ(j["installments"]["added"].num(), D(l.at("installments_added")));
    EXPECT_EQ(j["account"].is_null(), l.at("account").empty());
    if (!l.at("account").empty()) {
      EXPECT_EQ(j["account"]["action"].str(), l.at("account"));
      EXPECT_EQ(j["account"]["credit"].num(), D(l.at("account_credit")));
    }
    for (const char* c : kLoanColumns) {
      std::string upper(c);
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const Json& change = j["changes"][upper];
      const std::string before = l.at(std::string(c) + "_before");
      const std::string after = l.at(std::string(c) + "_after");
      EXPECT_EQ(change.is_null(), before.empty() && after.empty()) << c;
      if (change.is_null()) continue;
      auto text = [](const Json& v) {
        return std::holds_alternative<double>(v.v) ? RealText(v.num()) : v.is_null() ? "" : v.str();
      };
      EXPECT_EQ(text(change["before"]), before) << c;
      EXPECT_EQ(text(change["after"]), after) << c;
    }
  }
}

// A reversal's report is the close's seen backwards: every change the close
// made is undone, every amount taken back.
TEST_P(AdminCommandTest, ReversalReportUndoesTheCloseLineByLine) {
  ASSERT_EQ(Run("close", {"--report", File("close.csv")}).status, 0);
  CommandResult undo = Run("reverse", {"--report", File("reverse.csv")});
  ASSERT_EQ(undo.status, 0) << undo.output;
  // A correct reversal finds no row missing.
  EXPECT_EQ(undo.output.find("passed over"), std::string::npos) << undo.output;
  EXPECT_EQ(undo.output.find("missing"), std::string::npos) << undo.output;
  const auto closed = ParseCsv(ReadFile(File("close.csv")));
  const auto reversed = ParseCsv(ReadFile(File("reverse.csv")));
  ASSERT_EQ(closed.size(), reversed.size());
  const std::map<std::string, std::string> outcome = {{"changed", "restored"},
                                                      {"marked_other_payment", "mark_undone"},
                                                      {"unchanged", "unchanged"}};
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const Line& c = closed[i];
    const Line& r = reversed[i];
    SCOPED_TRACE(c.at("loan"));
    EXPECT_EQ(r.at("loan"), c.at("loan"));
    if (c.at("outcome").rfind("removed_", 0) == 0) {
      // Re-created from its whole row, whether it had a history row or not.
      EXPECT_EQ(r.at("outcome"), "recreated");
    } else {
      EXPECT_EQ(r.at("outcome"), outcome.at(c.at("outcome")));
      for (const char* col : kLoanColumns) {
        EXPECT_EQ(r.at(std::string(col) + "_before"), c.at(std::string(col) + "_after")) << col;
        EXPECT_EQ(r.at(std::string(col) + "_after"), c.at(std::string(col) + "_before")) << col;
      }
      for (const char* k : {"capital", "capitalised", "interest", "insurance"})
        EXPECT_EQ(D(r.at(k)), -D(c.at(k))) << k;
    }
    EXPECT_EQ(r.at("installments_changed"), c.at("installments_changed"));
    EXPECT_EQ(r.at("installments_added"), c.at("installments_added"));
    EXPECT_EQ(r.at("installments_removed"), c.at("installments_removed"));
    if (c.at("account") == "created") {
      EXPECT_EQ(r.at("account"), "removed");
      EXPECT_EQ(D(r.at("account_credit")), -D(c.at("account_credit")));
    }
  }
}

// A second close of the period is refused with what the journal shows and
// how to go on; --again closes once more, and a reversed period, or one
// holding only the empty-run marker, closes without it. The payroll is
// small: a close stamps its entries a hundredth apart however fast it
// writes them, so a large one leaves stamps minutes ahead of the clock,
// and a close run right after it would meet them taken (see the journal
// writer's retries).
class GuardTest : public AdminCommandTest {
 protected:
  int64_t Loans() const override { return 80; }
};

TEST_P(GuardTest, GuardRefusesASecondCloseAndAgainPasses) {
  ASSERT_EQ(Run("close").status, 0);
  const int64_t entries = Count("PCID", "CIERREDE <> 'MSPVACIO'");
  const std::string day = Value("SELECT MIN(FECHA) FROM PCID");
  const Snapshot closed = All();

  for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                std::vector<std::string>{"--dry-run"}}) {
    CommandResult refused = Run("close", extra);
    EXPECT_EQ(refused.status, 2) << refused.output;
    for (const std::string& says : std::vector<std::string>{
             std::to_string(entries) + " entries of an earlier forward run", "on " + day,
             "by ana", "kvalt reverse", "--again", "Nothing was written"})
      EXPECT_NE(refused.output.find(says), std::string::npos) << says << "\n" << refused.output;
    EXPECT_EQ(Differences(closed, All()), "");
  }

  CommandResult again = Run("close", {"--again"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_GT(Count("PCID", "CIERREDE <> 'MSPVACIO'"), entries);

  ASSERT_EQ(Run("reverse").status, 0);
  EXPECT_EQ(Count("PCID"), 0);
  Exec("INSERT INTO PCID (PROCESO, CNSPCID, CIERREDE, TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, "
       "F1, F2, F_SAL_P, F_REG_P, FECHA) VALUES ('CIERRE01', '2026122200000000', 'MSPVACIO', "
       "'01', '01', '2026', '12', '1', " + NoDate() + ", " + NoDate() + ", " + NoDate() + ", " +
       NoDate() + ", '2026-12-22')");
  CommandResult after_marker = Run("close");
  EXPECT_EQ(after_marker.status, 0) << after_marker.output;
}

// Loan numbers stored as bytes that are not UTF-8 reach the report as
// valid text, each stray byte as \xHH, and the report says how many values
// it so rewrote; text that is valid, quotes and all, passes as it is.
// PostgreSQL keeps its databases in UTF-8 and refuses such bytes, so there
// only the valid texts can be stored and reach the report.
TEST_P(AdminCommandTest, ReportsAreValidJsonWhateverBytesTheLoanNumbersHold) {
  struct Case {
    std::string stored;    // the loan number as the database holds it
    std::string reported;  // as both reports write it
    bool valid;            // well-formed UTF-8
  };
  const Case cases[] = {
      {"A\xFF", "A\\xFF", false},                           // a byte no sequence begins with
      {"B\xC3", "B\\xC3", false},                           // a sequence cut short at the end
      {"C\xC0\xAFZ", "C\\xC0\\xAFZ", false},               // an overlong '/'
      {"D\xED\xA0\x80", "D\\xED\\xA0\\x80", false},       // a surrogate
      {"E\xC3\x91\"\\", "E\xC3\x91\"\\", true},             // N tilde, a quote, a backslash
      {"F\xF0\x9F\x92\xB0", "F\xF0\x9F\x92\xB0", true},     // four bytes
  };
  // SQLite keeps any bytes in a text; the server refuses those not UTF-8.
  const bool sqlite = Db().keeps_any_text;
  CommandResult dry = Run("close", {"--dry-run", "--report", File("dry.csv")});
  ASSERT_EQ(dry.status, 0) << dry.output;
  std::vector<std::string> changed;
  for (const Line& l : ParseCsv(ReadFile(File("dry.csv"))))
    if (l.at("outcome") == "changed") changed.push_back(l.at("loan"));
  ASSERT_GE(changed.size(), std::size(cases));

  std::map<std::string, std::string> stored_as;  // reported text -> stored bytes
  int64_t invalid = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string literal;
    if (sqlite) {
      static const char kHex[] = "0123456789ABCDEF";
      literal = "CAST(X'";
      for (unsigned char b : c.stored) literal += {kHex[b >> 4], kHex[b & 0xF]};
      literal += "' AS TEXT)";
    } else if (c.valid) {
      literal = L(c.stored);
    } else {
      literal = "'" + c.stored + "'";  // as it is: the system's quoting refuses such bytes
    }
    if (!sqlite && !c.valid) {
      EXPECT_NE(backend->Exec("UPDATE MSP SET N_PRESTAMO = " + literal + " WHERE N_PRESTAMO = " +
                              L(changed[i])),
                "")
          << "PostgreSQL stored bytes that are not UTF-8";
      continue;
    }
    for (const char* table : {"MSP", "LIB", "PCD", "MLQ", "KVMSP"})
      Exec(std::string("UPDATE ") + table + " SET N_PRESTAMO = " + literal +
           " WHERE N_PRESTAMO = " + L(changed[i]));
    ASSERT_EQ(Value("SELECT COUNT(*) FROM MSP WHERE N_PRESTAMO = " + literal), "1");
    stored_as[c.reported] = c.stored;
    invalid += c.valid ? 0 : 1;
  }
  ASSERT_EQ(stored_as.size(), sqlite ? 6u : 2u);

  CommandResult real = Run("close", {"--report", File("odd.json"), "--report", File("odd.csv")});
  ASSERT_EQ(real.status, 0) << real.output;
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(ReadFile(File("odd.json"))));
  EXPECT_EQ(doc["values_with_bytes_not_utf8"], invalid);
  std::map<std::string, std::string> outcome_of;
  for (const auto& j : doc["loans"]) outcome_of[j["loan"].get<std::string>()] = j["outcome"];
  const auto csv = ParseCsv(ReadFile(File("odd.csv")));
  ASSERT_EQ(csv.size(), doc["loans"].size());
  for (std::size_t i = 0; i < csv.size(); ++i)
    EXPECT_EQ(csv[i].at("loan"), doc["loans"][i]["loan"].get<std::string>());
  for (const auto& [reported, stored] : stored_as) {
    SCOPED_TRACE(reported);
    ASSERT_EQ(outcome_of.count(reported), 1u);
    EXPECT_EQ(outcome_of[reported], "changed");
    // The close itself worked on the bytes as they are.
    EXPECT_EQ(KindsOf(stored)["MSP"], 1);
  }
  // The note on standard error, once for each form, only when a byte was
  // replaced.
  const std::string note = "report holds " + std::to_string(invalid) +
                           " values with bytes that are not UTF-8; each such byte is written as "
                           "\\xHH";
  EXPECT_EQ(real.output.find("the JSON " + note) != std::string::npos, invalid > 0) << real.output;
  EXPECT_EQ(real.output.find("the CSV " + note) != std::string::npos, invalid > 0) << real.output;
  EXPECT_EQ(real.output.find("not UTF-8") != std::string::npos, invalid > 0) << real.output;
}

// Each byte outside a well-formed sequence is replaced alone, so that the
// bytes after it are judged on their own; well-formed text is kept whole.
// A reversal's totals tell a row already as its entry holds it (nothing to
// undo) in one calm line apart from a row missing, which is told only when
// there is one.
TEST(ReversalTotals, RowsAlreadyAsJournalledApartFromRowsMissing) {
  auto totals = [](const RunReport& r, bool dry) {
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&buf, &size);
    RunHeading h;
    h.reverse = true;
    h.dry_run = dry;
    PrintTotals(f, h, r);
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return text;
  };
  RunReport r;
  r.reverse = true;
  r.journal_entries_undone = {{"MSP", 5}, {"PUTLIB", 7}};
  r.journal_entries_already_as_journalled = {{"PUTLIB", 50}};
  std::string t = totals(r, false);
  EXPECT_NE(t.find("\njournal entries undone: MSP 5 PUTLIB 7\njournal entries whose row was "
                   "already as the journal holds it (nothing to undo): PUTLIB 50\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("passed over"), std::string::npos) << t;
  EXPECT_EQ(t.find("missing"), std::string::npos) << t;
  r.journal_entries_passed_over = {{"PUTLIB", 2}};
  t = totals(r, false);
  EXPECT_NE(t.find("\njournal entries passed over, their row missing: PUTLIB 2\n"),
            std::string::npos)
      << t;
  t = totals(r, true);
  EXPECT_NE(t.find("\njournal entries whose row is already as the journal holds it (nothing to "
                   "undo): PUTLIB 50\njournal entries that would be passed over, their row "
                   "missing: PUTLIB 2\n"),
            std::string::npos)
      << t;
}

TEST(ReportText, OnlyBytesOutsideWellFormedSequencesAreReplaced) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain 123", "plain 123"},
      {"\xC3\xB1\xE2\x82\xAC\xF0\x9F\x92\xB0\xF4\x8F\xBF\xBF", "\xC3\xB1\xE2\x82\xAC\xF0\x9F\x92\xB0\xF4\x8F\xBF\xBF"},
      {"\x80x", "\\x80x"},                       // a continuation with no lead
      {"\xC3x", "\\xC3x"},                       // a lead without its continuation
      {"x\xE2\x82", "x\\xE2\\x82"},              // cut short at the end
      {"\xC1\xBF", "\\xC1\\xBF"},                // overlong two-byte form
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},       // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", "\\xF0\\x8F\\xBF\\xBF"},  // overlong four-byte form
      {"\xED\xBF\xBF", "\\xED\\xBF\\xBF"},       // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xF8\xFF", "\\xF8\\xFF"},
      {"\xFF\xC3\xB1", "\\xFF\xC3\xB1"},        // a stray byte before a good sequence
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    bool replaced = true;
    EXPECT_EQ(ValidUtf8(c.in, &replaced), c.out);
    EXPECT_EQ(replaced, c.in != c.out);
    // Whatever came in, the result is text a strict JSON writer takes.
    EXPECT_NO_THROW((void)nlohmann::json(ValidUtf8(c.in)).dump());
  }
}

// A number that is not finite is written as null in the JSON report, and
// the report stays valid; texts of the run itself are made valid too.
TEST(ReportText, NumbersThatAreNotFiniteAreWrittenAsNull) {
  RunHeading h;
  h.request.process = "P\xFE";
  h.seconds = 1.23456;
  RunReport r;
  r.loans_selected = 1;
  LoanLine l;
  l.loan = "L1";
  l.employee = "E\xFF";
  l.outcome = "changed";
  l.before = LoanValues{};
  l.after = LoanValues{};
  l.before->acum_seg = 10;
  l.after->acum_seg = std::nan("");
  l.after->monto_t = INFINITY;
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(WriteLines(f, true, h, r, {l}), "");
  std::string text(static_cast<std::size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  ASSERT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
  std::fclose(f);
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(text)) << text;
  EXPECT_EQ(doc["values_with_bytes_not_utf8"], 2) << text;
  EXPECT_EQ(doc["run"]["process"], "P\\xFE");
  EXPECT_EQ(doc["run"]["seconds"], 1.235);
  EXPECT_EQ(doc["run"]["totals"]["loans_selected"], 1);
  const auto& loan = doc["loans"][0];
  EXPECT_EQ(loan["employee"], "E\\xFF");
  EXPECT_TRUE(loan["posted"]["insurance"].is_null()) << text;
  EXPECT_EQ(loan["changes"]["ACUM_SEG"]["before"], 10);
  EXPECT_TRUE(loan["changes"]["ACUM_SEG"]["after"].is_null()) << text;
  EXPECT_TRUE(loan["changes"]["MONTO_T"]["after"].is_null()) << text;
  EXPECT_EQ(loan["changes"]["MONTO_T"]["before"], 0);
  // The former layout: blanks after commas and colons, one loan a line.
  EXPECT_NE(text.find("\"loans_selected\": 1, \"loans_processed\": 0"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  {\"loan\": \"L1\", "), std::string::npos) << text;

  // The CSV form writes such a number as it is and the same texts.
  f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(WriteLines(f, false, h, r, {l}), "");
  text.assign(static_cast<std::size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  ASSERT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
  std::fclose(f);
  const auto csv = ParseCsv(text);
  ASSERT_EQ(csv.size(), 1u) << text;
  EXPECT_EQ(csv[0].at("employee"), "E\\xFF");
  EXPECT_EQ(csv[0].at("acum_seg_after"), "nan");
  EXPECT_EQ(csv[0].at("monto_t_after"), "inf");
}

// A report is put in place only when its run has written it: it can never
// be written over the database's own files, and a run refused before it
// starts leaves the report of an earlier run as it was.
TEST_P(AdminCommandTest, ReportsNeverReplaceTheDatabaseOrAnEarlierReport) {
  const Snapshot before = All();
  if (Db().file) {
    for (const std::string& own : {target_, target_ + "-wal"}) {
      CommandResult refused = Run("close", {"--dry-run", "--report", own});
      EXPECT_EQ(refused.status, 2) << refused.output;
      EXPECT_NE(refused.output.find("it is a file of the database"), std::string::npos)
          << refused.output;
      EXPECT_EQ(Differences(before, All()), "") << own;
    }
  }
  ASSERT_EQ(Run("close", {"--report", File("close.csv")}).status, 0);
  const std::string written = ReadFile(File("close.csv"));
  ASSERT_NE(written, "");
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--dry-run"}}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"--report", File("close.csv")});
    CommandResult refused = Run("close", args);  // by the guard: the period is closed
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_EQ(ReadFile(File("close.csv")), written);
  }
  // No temporary file is left beside the report.
  int beside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    beside += e.path().filename().string().rfind("close.csv.", 0) == 0;
  EXPECT_EQ(beside, 0);
}

// The check finds nothing on the demo before and after its close, and finds
// each kind of damage, one case at a time.
TEST_P(AdminCommandTest, CheckFindsDamageAndNothingAfterACleanClose) {
  auto check = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"check", "--db", target_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Kvalt(args);
  };
  CommandResult fresh = check();
  EXPECT_EQ(fresh.status, 0) << fresh.output;
  ASSERT_EQ(Run("close").status, 0);
  CommandResult clean = check();
  EXPECT_EQ(clean.status, 0) << clean.output;
  // Every loan the close removed can be re-created from its whole row.
  EXPECT_NE(clean.output.find("0 findings, 0 notes"), std::string::npos) << clean.output;

  // Rows to damage.
  auto chain = Rows("SELECT N_PRESTAMO, EMPLEADO FROM PCD GROUP BY N_PRESTAMO, EMPLEADO HAVING "
                    "COUNT(*) >= 2 ORDER BY N_PRESTAMO");
  ASSERT_FALSE(chain.empty());
  const std::string chain_row = "N_PRESTAMO = " + L(chain[0][0]) +
                                " AND ANO_PRO = '2026' AND MES_PRO = '12' AND PERIODO = '1'";
  const std::string chain_opening = Value("SELECT SLD_INI FROM PCD WHERE " + chain_row);
  auto mirrored = Rows("SELECT N_PRESTAMO, EMPLEADO, ACUM_PAG FROM HIP ORDER BY N_PRESTAMO");
  ASSERT_FALSE(mirrored.empty());
  auto installment = Rows("SELECT N_PRESTAMO, CUOTA_P, ACUM_PAG FROM LIB WHERE VALOR > 0 ORDER BY "
                          "N_PRESTAMO, CUOTA_P");
  ASSERT_FALSE(installment.empty());
  auto journalled = Rows("SELECT CNSDEMODULO, CUOTA_P FROM PCID WHERE CIERREDE = 'PUTLIB' ORDER BY "
                         "CNSPCID");
  ASSERT_FALSE(journalled.empty());
  const std::string lib_row = "N_PRESTAMO = " + L(journalled[0][0]) + " AND CUOTA_P = " +
                              L(journalled[0][1]);

  auto loan = Rows("SELECT N_PRESTAMO, EMPLEADO, CLASE_PRE FROM MSP ORDER BY N_PRESTAMO");
  ASSERT_FALSE(loan.empty());
  const std::string mirrored_due =
      Value("SELECT F_VENCE FROM HIP WHERE N_PRESTAMO = " + L(mirrored[0][0]));
  const std::string lib_valor = Value("SELECT VALOR FROM LIB WHERE " + lib_row);
  // What a column keeps that its field cannot hold: the server's date and
  // number types keep infinity and NaN; SQLite keeps any text.
  const std::string no_day = Db().typed_columns ? "'infinity'" : "'2026-02-30'";
  const std::string no_number = Db().typed_columns ? "'NaN'" : "'464,607'";

  const std::string payroll_employee =
      Value("SELECT MIN(EMPLEADO) FROM EMP WHERE TIPO_NOM = '01' AND CLASE_NOM = '01'");

  struct Case {
    std::string name, damage, repair, finding, employee;
  };
  const Case cases[] = {
      {"installments without their loan",
       "INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, VALOR) VALUES (" +
           L(payroll_employee) + ", 'HUERFANO', '001', 'K01', 10), (" + L(payroll_employee) +
           ", 'HUERFANO', '002', 'K01', 10)",
       "DELETE FROM LIB WHERE N_PRESTAMO = 'HUERFANO'",
       "loan HUERFANO of employee " + payroll_employee +
           " does not exist, but 2 installments of it do: 001, 002",
       payroll_employee},
      {"broken chain", "UPDATE PCD SET SLD_INI = SLD_INI + 1000 WHERE " + chain_row,
       "UPDATE PCD SET SLD_INI = " + chain_opening + " WHERE " + chain_row,
       "account of loan " + chain[0][0] + " of employee " + chain[0][1] + ": the row of 01/01 2026/12/1",
       chain[0][1]},
      {"history differs",
       "UPDATE HIP SET ACUM_PAG = ACUM_PAG + 1 WHERE N_PRESTAMO = " + L(mirrored[0][0]),
       "UPDATE HIP SET ACUM_PAG = " + mirrored[0][2] + " WHERE N_PRESTAMO = " + L(mirrored[0][0]),
       "loan " + mirrored[0][0] + " of employee " + mirrored[0][1] +
           ": its history row differs in ACUM_PAG",
       mirrored[0][1]},
      {"installment overpaid",
       "UPDATE LIB SET ACUM_PAG = VALOR + 1 WHERE N_PRESTAMO = " + L(installment[0][0]) +
           " AND CUOTA_P = " + L(installment[0][1]),
       "UPDATE LIB SET ACUM_PAG = " + installment[0][2] + " WHERE N_PRESTAMO = " +
           L(installment[0][0]) + " AND CUOTA_P = " + L(installment[0][1]),
       "installment " + installment[0][1] + " of loan " + installment[0][0] + ": paid ",
       Value("SELECT EMPLEADO FROM LIB WHERE N_PRESTAMO = " + L(installment[0][0]) +
             " AND CUOTA_P = " + L(installment[0][1]))},
      {"journalled installment gone", "UPDATE LIB SET CUOTA_P = '998' WHERE " + lib_row,
       "UPDATE LIB SET CUOTA_P = " + L(journalled[0][1]) + " WHERE N_PRESTAMO = " +
           L(journalled[0][0]) + " AND CUOTA_P = '998'",
       "installment " + journalled[0][1] + " of loan " + journalled[0][0] + " does not exist",
       Value("SELECT EMPLEADO FROM PCID WHERE CIERREDE = 'PUTLIB' AND CNSDEMODULO = " +
             L(journalled[0][0]) + " AND CUOTA_P = " + L(journalled[0][1]))},
      // Values their fields cannot hold, stored by another client: named
      // with the stored text, never shown cut or guessed.
      {"text longer than its field",
       "UPDATE MSP SET CLASE_PRE = 'LPXYZ12' WHERE N_PRESTAMO = " + L(loan[0][0]),
       "UPDATE MSP SET CLASE_PRE = " + L(loan[0][2]) + " WHERE N_PRESTAMO = " + L(loan[0][0]),
       "table MSP, row N_PRESTAMO " + L(loan[0][0]) +
           ": column CLASE_PRE holds 7 bytes ('LPXYZ12'), more than the 4 its field holds\n",
       loan[0][1]},
      {"a date that is no calendar date",
       "UPDATE HIP SET F_VENCE = " + no_day + " WHERE N_PRESTAMO = " + L(mirrored[0][0]),
       "UPDATE HIP SET F_VENCE = " + L(mirrored_due) + " WHERE N_PRESTAMO = " + L(mirrored[0][0]),
       "table HIP, row N_PRESTAMO " + L(mirrored[0][0]) + ": column F_VENCE holds " + no_day +
           ", which is not a calendar date",
       mirrored[0][1]},
      {"an amount that is no number",
       "UPDATE LIB SET VALOR = " + no_number + " WHERE " + lib_row,
       "UPDATE LIB SET VALOR = " + lib_valor + " WHERE " + lib_row,
       "table LIB, row N_PRESTAMO " + L(journalled[0][0]) + ", CUOTA_P " + L(journalled[0][1]) +
           ": column VALOR holds " +
           (Db().typed_columns ? "the number NaN, which is no amount"
                               : "the text '464,607' where a number belongs"),
       Value("SELECT EMPLEADO FROM LIB WHERE " + lib_row)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecUnchecked(c.damage);  // some damage is what the tables refuse today
    CommandResult found = check();
    EXPECT_EQ(found.status, 1) << found.output;
    EXPECT_NE(found.output.find(c.finding), std::string::npos) << found.output;
    EXPECT_NE(found.output.find("\n1 finding,"), std::string::npos) << found.output;
    // Confined to the closed payroll, it finds the damage only there.
    const bool in_payroll =
        Count("EMP", "EMPLEADO = " + L(c.employee) + " AND TIPO_NOM = '01' AND CLASE_NOM = '01'") == 1;
    EXPECT_EQ(check({"--payroll-type", "01", "--payroll-class", "01"}).status, in_payroll ? 1 : 0);
    Exec(c.repair);
  }
  CommandResult repaired = check();
  EXPECT_EQ(repaired.status, 0) << repaired.output;

  // A removed loan with neither its whole row nor a history row is a note:
  // a reversal cannot re-create it.
  auto removed = Rows("SELECT CNSPCID, CNSDEMODULO FROM PCID WHERE CIERREDE = 'BORRAMSP' ORDER "
                      "BY CNSPCID");
  ASSERT_FALSE(removed.empty());
  Exec("DELETE FROM KVMSP WHERE CNSPCID = " + L(removed[0][0]));
  Exec("DELETE FROM HIP WHERE N_PRESTAMO = " + L(removed[0][1]));
  CommandResult noted = check();
  EXPECT_EQ(noted.status, 0) << noted.output;
  EXPECT_NE(noted.output.find("loan " + removed[0][1] +
                              ", removed by the close, has neither its whole row kept nor a "
                              "history row"),
            std::string::npos)
      << noted.output;
  EXPECT_NE(noted.output.find("0 findings, 1 note\n"), std::string::npos) << noted.output;
}

// The journal check names each entry's row in the table its kind names, by
// the whole key the entry holds: a loan, an installment or a period's
// account row that is gone is told with the newest entry naming it, and so
// is a row the close removed that is there again.
TEST_P(AdminCommandTest, CheckTellsTheRowEachKindOfEntryNames) {
  ASSERT_EQ(Run("close").status, 0);
  auto check = [&] { return Kvalt({"check", "--db", target_}); };
  // The newest entry of the kinds naming the row: what the finding cites.
  auto newest = [&](const std::string& kinds, const std::string& row) {
    auto e = Rows("SELECT CIERREDE, CNSPCID FROM PCID WHERE CIERREDE IN (" + kinds + ") AND " +
                  row + " ORDER BY CNSPCID DESC");
    return e.empty() ? std::string("(none)") : "journal entry " + e[0][0] + " " + e[0][1];
  };
  const std::string loan_kinds = "'MSP', 'OTROPAG', 'BORRAMSP'";
  const std::string installment_kinds = "'PUTLIB', 'ADDLIB', 'BORRALIB'";

  auto changed = Rows("SELECT PCID.CNSDEMODULO FROM PCID JOIN MSP ON MSP.N_PRESTAMO = "
                      "PCID.CNSDEMODULO WHERE PCID.CIERREDE = 'MSP' ORDER BY PCID.CNSPCID");
  auto removed = Rows("SELECT CNSDEMODULO FROM PCID WHERE CIERREDE = 'BORRAMSP' ORDER BY CNSPCID");
  auto added = Rows("SELECT PCID.CNSDEMODULO, PCID.CUOTA_P FROM PCID JOIN LIB ON LIB.N_PRESTAMO = "
                    "PCID.CNSDEMODULO AND LIB.CUOTA_P = PCID.CUOTA_P WHERE PCID.CIERREDE = "
                    "'ADDLIB' ORDER BY PCID.CNSPCID");
  auto gone = Rows("SELECT CNSDEMODULO, CUOTA_P, EMPLEADO FROM PCID WHERE CIERREDE = 'BORRALIB' "
                   "ORDER BY CNSPCID");
  auto account = Rows("SELECT TIPO_NOM, CLASE_NOM, EMPLEADO, CNSDEMODULO, ANO, MES, PERIODO FROM "
                      "PCID WHERE CIERREDE IN ('ADDPCD', 'PUTPCD') ORDER BY CNSPCID");
  ASSERT_FALSE(changed.empty());
  ASSERT_FALSE(removed.empty());
  ASSERT_FALSE(added.empty());
  ASSERT_FALSE(gone.empty());
  ASSERT_FALSE(account.empty());
  const std::string loan = changed[0][0];
  const std::string loan_row = "CNSDEMODULO = " + L(loan);
  const std::string back = removed[0][0];
  const std::string lib_row =
      "N_PRESTAMO = " + L(added[0][0]) + " AND CUOTA_P = " + L(added[0][1]);
  const std::string gone_row =
      "CNSDEMODULO = " + L(gone[0][0]) + " AND CUOTA_P = " + L(gone[0][1]);
  const auto& a = account[0];
  const std::string pcd_row = "TIPO_NOM = " + L(a[0]) + " AND CLASE_NOM = " + L(a[1]) +
                              " AND EMPLEADO = " + L(a[2]) + " AND N_PRESTAMO = " + L(a[3]) +
                              " AND ANO_PRO = " + L(a[4]) + " AND MES_PRO = " + L(a[5]) +
                              " AND PERIODO = " + L(a[6]);
  const std::string pcid_account = "TIPO_NOM = " + L(a[0]) + " AND CLASE_NOM = " + L(a[1]) +
                                   " AND EMPLEADO = " + L(a[2]) + " AND CNSDEMODULO = " +
                                   L(a[3]) + " AND ANO = " + L(a[4]) + " AND MES = " + L(a[5]) +
                                   " AND PERIODO = " + L(a[6]);

  struct Case {
    std::string name, damage, repair, finding;
  };
  const Case cases[] = {
      {"changed loan gone", "UPDATE MSP SET N_PRESTAMO = 'GONE' WHERE N_PRESTAMO = " + L(loan),
       "UPDATE MSP SET N_PRESTAMO = " + L(loan) + " WHERE N_PRESTAMO = 'GONE'",
       newest(loan_kinds, loan_row) + ": loan " + loan +
           " does not exist; a reversal would pass the entry over"},
      {"removed loan back", "UPDATE MSP SET N_PRESTAMO = " + L(back) + " WHERE N_PRESTAMO = " + L(loan),
       "UPDATE MSP SET N_PRESTAMO = " + L(loan) + " WHERE N_PRESTAMO = " + L(back),
       newest(loan_kinds, "CNSDEMODULO = " + L(back)) + ": loan " + back +
           ", removed by the close, exists again; a reversal would leave it as it is now"},
      {"added installment gone", "UPDATE LIB SET CUOTA_P = '997' WHERE " + lib_row,
       "UPDATE LIB SET CUOTA_P = " + L(added[0][1]) + " WHERE N_PRESTAMO = " + L(added[0][0]) +
           " AND CUOTA_P = '997'",
       newest(installment_kinds,
              "CNSDEMODULO = " + L(added[0][0]) + " AND CUOTA_P = " + L(added[0][1])) +
           ": installment " + added[0][1] + " of loan " + added[0][0] +
           " does not exist; a reversal would pass the entry over"},
      {"removed installment back",
       "INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, VALOR) VALUES (" +
           L(gone[0][2]) + ", " + L(gone[0][0]) + ", " + L(gone[0][1]) + ", 'K01', 10)",
       "DELETE FROM LIB WHERE N_PRESTAMO = " + L(gone[0][0]) + " AND CUOTA_P = " + L(gone[0][1]),
       newest(installment_kinds, gone_row) + ": installment " + gone[0][1] + " of loan " +
           gone[0][0] +
           ", removed by the close, exists again; a reversal would leave it as it is now"},
      {"account row gone", "UPDATE PCD SET PERIODO = '9' WHERE " + pcd_row,
       "UPDATE PCD SET PERIODO = " + L(a[6]) + " WHERE " +
           pcd_row.substr(0, pcd_row.rfind(" AND PERIODO")) + " AND PERIODO = '9'",
       newest("'ADDPCD', 'PUTPCD'", pcid_account) + ": the account row of loan " + a[3] +
           " for payroll " + a[0] + "/" + a[1] + " period " + a[4] + "/" + a[5] + "/" + a[6] +
           " does not exist; a reversal could not undo the entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(c.damage);
    CommandResult found = check();
    EXPECT_EQ(found.status, 1) << found.output;
    EXPECT_NE(found.output.find("  finding: " + c.finding + "\n"), std::string::npos)
        << c.finding << "\n" << found.output;
    Exec(c.repair);
  }
  CommandResult repaired = check();
  EXPECT_EQ(repaired.status, 0) << repaired.output;
}

// The check gives each column it names its gloss: a history row's
// difference beside the column's name, a value its field cannot hold on a
// line of its own after the finding, whose line ends as a close words it.
TEST_P(AdminCommandTest, CheckGlossesTheColumnsItNames) {
  ASSERT_EQ(Run("close").status, 0);
  auto mirrored = Rows("SELECT N_PRESTAMO, EMPLEADO FROM HIP ORDER BY N_PRESTAMO");
  ASSERT_GE(mirrored.size(), 2u);
  Exec("UPDATE HIP SET ACUM_PAG = ACUM_PAG + 1, MONTO_T = MONTO_T + 2 WHERE N_PRESTAMO = " +
       L(mirrored[0][0]));
  ExecUnchecked("UPDATE MSP SET CLASE_PRE = 'LPXYZ12' WHERE N_PRESTAMO = " + L(mirrored[1][0]));
  CommandResult found = Kvalt({"check", "--db", target_});
  EXPECT_EQ(found.status, 1) << found.output;
  EXPECT_NE(found.output.find(": its history row differs in MONTO_T (total owed: loan "),
            std::string::npos)
      << found.output;
  EXPECT_NE(found.output.find(", ACUM_PAG (amount paid: loan "), std::string::npos)
      << found.output;
  EXPECT_NE(found.output.find("more than the 4 its field holds\n           (CLASE_PRE: loan "
                              "class)\n"),
            std::string::npos)
      << found.output;
  EXPECT_NE(found.output.find("\n2 findings,"), std::string::npos) << found.output;
}

// The journal view lists every entry newest first with its saved values, or
// counts them by kind; the trace view gives the trace lines in order.
TEST_P(AdminCommandTest, JournalAndTraceViews) {
  ASSERT_EQ(Run("close", {"--trace"}).status, 0);
  const std::vector<std::string> period = {"--db", target_, "--process", "CIERRE01",
                                           "--year", "2026", "--month", "12"};
  auto journal = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"journal"};
    args.insert(args.end(), period.begin(), period.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return Kvalt(args);
  };

  CommandResult summary = journal({"--summary"});
  ASSERT_EQ(summary.status, 0) << summary.output;
  std::map<std::string, std::string> counted;
  std::istringstream in(summary.output);
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string kind, n;
    words >> kind >> n;
    if (!n.empty() && std::isdigit(static_cast<unsigned char>(n[0])) && kind != "total")
      counted[kind] = n;
  }
  std::map<std::string, std::string> stored;
  for (auto& r : Rows("SELECT CIERREDE, COUNT(*) FROM PCID GROUP BY CIERREDE")) stored[r[0]] = r[1];
  EXPECT_EQ(counted, stored);

  CommandResult listing = journal({});
  ASSERT_EQ(listing.status, 0);
  std::vector<std::string> stamps;
  std::map<std::string, std::string> line_of;
  std::istringstream lines(listing.output);
  for (std::string l; std::getline(lines, l);)
    if (l.size() > 16 && std::all_of(l.begin(), l.begin() + 16, ::isdigit)) {
      stamps.push_back(l.substr(0, 16));
      line_of[stamps.back()] = l;
    }
  EXPECT_EQ(static_cast<int64_t>(stamps.size()), Count("PCID"));
  EXPECT_TRUE(std::is_sorted(stamps.rbegin(), stamps.rend()));
  EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end());
  auto msp = Rows("SELECT CNSPCID, CNSDEMODULO, ACUM_PAG, F1 FROM PCID WHERE CIERREDE = 'MSP' "
                  "ORDER BY CNSPCID");
  ASSERT_FALSE(msp.empty());
  const std::string& shown = line_of[msp[0][0]];
  for (const std::string& says :
       std::vector<std::string>{" MSP ", " " + msp[0][1] + " ", " ana ",
                                "ACUM_PAG=" + msp[0][2] + " ", "F_ULT_DSCTO=" + msp[0][3] + " "})
    EXPECT_NE(shown.find(says), std::string::npos) << says << "\n" << shown;
  CommandResult none = journal({"--period", "2"});
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.output.find("\n0 entries\n"), std::string::npos) << none.output;

  const std::vector<std::string> trace = TraceLines();
  ASSERT_GT(trace.size(), 3u);
  auto shown_trace = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"trace", "--db", target_};
    args.insert(args.end(), extra.begin(), extra.end());
    CommandResult r = Kvalt(args);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> out;
    std::istringstream s(r.output);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
  };
  EXPECT_EQ(shown_trace({}), trace);
  EXPECT_EQ(shown_trace({"--tail", "3"}), std::vector<std::string>(trace.end() - 3, trace.end()));
}

KVALT_SCENARIOS(AdminCommandTest);

// The command as a new user meets it: every slip in what is typed is named
// in plain words, with what it should be, and a refused command changes
// nothing in the database.
class CommandWordsTest : public AdminCommandTest {
 protected:
  int64_t Loans() const override { return 3; }
};

TEST_P(CommandWordsTest, EachSlipIsNamedAndChangesNothing) {
  // The calendar also holds months written both ways.
  Exec("INSERT INTO CPR (TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, F_INI, F_FIN) VALUES "
       "('01', '01', '2031', '03', '1', '2031-03-01', '2031-03-15')");
  Exec("INSERT INTO CPR (TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, F_INI, F_FIN) VALUES "
       "('01', '01', '2031', '4', '1', '2031-04-01', '2031-04-15')");
  const std::vector<std::string> period = {
      "--db", target_, "--process", "CIERRE01", "--payroll-type", "01", "--payroll-class", "01",
      "--year", "2026", "--month", "12", "--period", "1", "--quiet", "--on-error", "stop"};
  // The close's arguments with one option's value changed.
  auto close = [&](const std::string& option, const std::string& value) {
    std::vector<std::string> a = {"close"};
    a.insert(a.end(), period.begin(), period.end());
    *(std::find(a.begin(), a.end(), option) + 1) = value;
    return a;
  };
  auto in2031 = [&](const std::string& month) {
    std::vector<std::string> a = close("--month", month);
    *(std::find(a.begin(), a.end(), "--year") + 1) = "2031";
    return a;
  };
  // The arguments with an option under another name, or its name left out.
  auto renamed = [](std::vector<std::string> a, const std::string& from, const std::string& to) {
    auto at = std::find(a.begin(), a.end(), from);
    if (to.empty())
      a.erase(at);
    else
      *at = to;
    return a;
  };
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::string fresh = File("new.db");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {{},
       2,
       "kvalt: give a command: init, demo, close, reverse, journal, trace, runs, check, settings"},
      {{"frob"}, 2, "kvalt: unknown command frob; the commands are: init, demo, close"},
      {{"colse"}, 2, "kvalt: unknown command colse; did you mean close? The commands are: init"},
      {{"settings"}, 2, "kvalt: give settings a command: get, set, list"},
      {{"settings", "put"}, 2,
       "kvalt: unknown command settings put; the commands of settings are: get, set, list"},
      {{"settings", "lsit", "--db", target_}, 2,
       "kvalt: unknown command settings lsit; did you mean settings list?"},
      // A mistyped option is named before the option it leaves missing.
      {renamed(close("--process", "CIERRE01"), "--process", "--proces"), 2,
       "kvalt: unknown option --proces of close; did you mean --process?\n"},
      {renamed(close("--month", "12"), "--month", "--mnoth"), 2,
       "kvalt: unknown option --mnoth of close; did you mean --month?\n"},
      {renamed(close("--payroll-type", "01"), "--payroll-type", "--payroll"), 2,
       "did you mean --payroll-type or --payroll-class?"},
      {with(close("--period", "1"), {"--dry"}), 2,
       "kvalt: unknown option --dry of close; did you mean --dry-run?"},
      {with(close("--period", "1"), {"--jbos", "2"}), 2, "did you mean --jobs?"},
      {{"reverse", "--db", target_, "--again"}, 2,
       "kvalt: unknown option --again of reverse (it is an option of close)"},
      {{"journal", "--db", target_, "--lona", "P1"}, 2, "did you mean --loan?"},
      {{"--verison"}, 2, "kvalt: unknown option --verison of kvalt; did you mean --version?"},
      // The database where --db is expected, given on its own or so named.
      {renamed(close("--process", "CIERRE01"), "--db", "--database"), 2,
       "kvalt: unknown option --database of close; a database is given as --db " + target_},
      {renamed(close("--process", "CIERRE01"), "--db", ""), 2,
       "kvalt: " + target_ + " is given on its own; a database is given as --db " + target_},
      {{"settings", "get", target_, "TOLVA:Debug"}, 2,
       target_ + " is given on its own; a database is given as --db " + target_},
      {with(close("--period", "1"), {"stray"}), 2,
       "kvalt: close was given stray, which is neither an option nor the value of one"},
      // kvalt help COMMAND is COMMAND --help.
      {{"help", "close"}, 0, "close the loans of a payroll period\nUsage: "},
      {{"help", "settings", "set"}, 0, "change a setting's value\nUsage: "},
      {{"help"}, 0, "\nSubcommands:\n"},
      {{"help", "colse"}, 2, "kvalt: unknown command colse; did you mean close?"},
      {renamed(renamed(close("--period", "1"), "--process", "--proces"), "--year", "--help"), 0,
       "close the loans of a payroll period\nUsage: "},
      {{"--version"}, 0, ", libpq "},
      {{"trace", "--db", target_, "--tail", "abc"}, 2, "kvalt: --tail: abc is not a number"},
      {{"trace", "--db", target_, "--tail", "0"}, 2, "--tail: Value 0 not in range"},
      {{"demo", "--db", fresh, "--loans", "many"}, 2, "--loans: many is not a number"},
      {{"demo", "--db", fresh, "--seed", "1.5"}, 2, "--seed: 1.5 is not a number"},
      {close("--year", "twenty"), 2, "--year: twenty is not a year (four digits, e.g. 2026)"},
      {close("--year", "26"), 2, "--year: 26 is not a year"},
      {close("--month", "13"), 2, "--month: 13 is not a month (a number from 1 to 12)"},
      {close("--month", "dec"), 2, "--month: dec is not a month"},
      {close("--period", "first"), 2, "--period: first is not a period (a number, e.g. 1)"},
      {in2031("3"), 2,
       "has no period 2031/3/1 for payroll type 01 class 01; it has 2031/03/1: the calendar "
       "writes the month as 03, give --month 03"},
      {in2031("04"), 2, "the calendar writes the month as 4, give --month 4"},
      {in2031("5"), 2, "has no period 2031/5/1 for payroll type 01 class 01\n"},
      // The period and the payroll's type and class the same way (the
      // calendar holds 1 and 01).
      {close("--period", "01"), 2,
       "has no period 2026/12/01 for payroll type 01 class 01; it has 2026/12/1: the calendar "
       "writes the period as 1, give --period 1\n"},
      {close("--payroll-type", "1"), 2,
       "has no period 2026/12/1 for payroll type 1 class 01; it has 2026/12/1 for payroll type "
       "01 class 01: the calendar writes the payroll type as 01, give --payroll-type 01\n"},
      {[&] {
         std::vector<std::string> a = close("--payroll-class", "1");
         *(std::find(a.begin(), a.end(), "--period") + 1) = "01";
         return a;
       }(),
       2,
       "; it has 2026/12/1 for payroll type 01 class 01: the calendar writes the payroll class "
       "as 01 and the period as 1, give --payroll-class 01 --period 1\n"},
      {with(close("--period", "1"), {"--report", "--again"}), 2,
       "kvalt: --report was given --again as its value, which is an option: give --report its "
       "value before --again"},
      {{"journal", "--db", target_, "--process", "--summary"}, 2,
       "--process was given --summary as its value"},
      {{"settings", "set", "--db", target_, "TOLVA:Debgu", "1"}, 2,
       "kvalt: no run reads a setting named TOLVA:Debgu; the settings kvalt reads are: "
       "TOLVA:Debug (give --force to set it all the same)"},
      {{"settings", "set", "--db", target_, "TOLVA:Debug", "on"}, 2,
       "kvalt: setting TOLVA:Debug is a number, and on is not a number; nothing was changed"},
      {{"settings", "set", "--db", target_, "--force", "TOLVA:Debug", "on"}, 2,
       "on is not a number"},
      {{"settings", "list", "--db", target_}, 0,
       "TOLVA:Debug = not set (a number, default 0): write trace lines for every run (1 on, 0 "
       "off) [type Numerica]\n"},
      {{"journal", "--db", target_}, 0, "journal of every process and period, newest first\n"},
  };
  const Snapshot before = All();
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    CommandResult r = Kvalt(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("A subcommand is required"), std::string::npos) << r.output;
    // A refusal is one message, said as every message of kvalt is.
    if (c.status != 0) {
      EXPECT_EQ(r.output.rfind("kvalt: ", 0), 0u) << r.output;
      EXPECT_EQ(r.output.find("Run with --help"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find(" is required"), std::string::npos) << r.output;
    }
  }
  EXPECT_EQ(Differences(before, All()), "");
  EXPECT_FALSE(fs::exists("--again"));
  EXPECT_FALSE(fs::exists(fresh));

  // A name no run reads is kept when forced; a known one is then listed
  // with its value.
  EXPECT_EQ(Kvalt({"settings", "set", "--db", target_, "--force", "Otro:Valor", "x"}).status, 0);
  EXPECT_EQ(Value("SELECT VALOR FROM VSV WHERE NOMBRE = 'Otro:Valor'"), "x");
  EXPECT_EQ(Kvalt({"settings", "set", "--db", target_, "TOLVA:Debug", "1"}).status, 0);
  CommandResult listed = Kvalt({"settings", "list", "--db", target_});
  EXPECT_NE(listed.output.find("TOLVA:Debug = 1 (a number"), std::string::npos) << listed.output;

  // With no filter the journal lists every process's entries.
  ASSERT_EQ(Run("close").status, 0);
  CommandResult all = Kvalt({"journal", "--db", target_});
  EXPECT_EQ(all.status, 0) << all.output;
  EXPECT_EQ(all.output.find("no entries"), std::string::npos) << all.output;
  EXPECT_NE(all.output.find("\n" + std::to_string(Count("PCID")) + " entries"), std::string::npos)
      << all.output;
}

KVALT_SCENARIOS(CommandWordsTest);
KVALT_SCENARIOS(GuardTest);

// The layer that holds a run in a transaction, without the command.
class TransactionTablesTest : public Scenario {
 protected:
  ErrorState Insert(TableLayer& held, const std::string& stamp) {
    Clear(records.PCID);
    records.PCID.PROCESO = "CIERRE01";
    records.PCID.CNSPCID = stamp;
    records.PCID.CIERREDE = "MSP";
    held.InsertRow(Table::PCID);
    return held.Error();
  }
};

// A refused write (a taken stamp, as the journal writer meets them) fails
// alone: what came before and after it stays in the transaction.
TEST_P(TransactionTablesTest, AFailedWriteFailsAlone) {
  ASSERT_EQ(backend->Begin(Backend::TransactionKind::kWrite), "");
  TransactionTables held(*backend);
  EXPECT_FALSE(Insert(held, "2026122200000001").failed());
  ErrorState taken = Insert(held, "2026122200000001");
  EXPECT_TRUE(taken.failed());
  EXPECT_TRUE(taken.duplicate) << taken.text;
  ErrorState next = Insert(held, "2026122200000002");
  EXPECT_FALSE(next.failed()) << next.text;
  EXPECT_EQ(held.ended(), "");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM PCID"), "2");
  EXPECT_EQ(backend->Rollback(), "");
  EXPECT_EQ(Count("PCID"), 0);
}

// Once the transaction is gone, nothing more is read or written: a write
// would otherwise be committed at once.
TEST_P(TransactionTablesTest, NothingPassesOnceTheTransactionHasEnded) {
  ASSERT_EQ(backend->Begin(Backend::TransactionKind::kWrite), "");
  TransactionTables held(*backend);
  EXPECT_FALSE(Insert(held, "2026122200000001").failed());
  ASSERT_EQ(backend->Exec("ROLLBACK"), "");  // as when the database ends it
  ErrorState refused = Insert(held, "2026122200000002");
  EXPECT_EQ(refused.code, kTransactionEnded) << refused.text;
  EXPECT_NE(held.ended(), "");
  Clear(records.PCID);
  records.PCID.CNSPCID = "2026122200000001";
  EXPECT_NE(held.FetchByKey(Table::PCID, Key::PCIDLLAVE), 0);
  EXPECT_EQ(held.ErrorCode(), kTransactionEnded);
  EXPECT_EQ(Count("PCID"), 0);
}

KVALT_SCENARIOS(TransactionTablesTest);

}  // namespace
}  // namespace kvalt::testing
