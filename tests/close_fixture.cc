// Seeding and reading helpers of the close scenarios.
#include "close_fixture.h"

#include <cstdio>
#include <utility>

namespace kvalt::testing {

// Empty text counts as 0. Any other text must begin with a number, since std::stod throws when it
// finds none. "60" and "60.0" both give 60.
double D(const std::string& text) {
  if (text.empty()) return 0;
  return std::stod(text);
}

void CloseScenario::SetUp() {
  Scenario::SetUp();
  SeedPeriod();
  // The loan account has its own tests; a case turns it on when it wants it.
  Exec("UPDATE PMP SET GEN_AUX = ''");
  // The wrapper goes over the backend's own tables, so the base set-up has to come first.
  // recording owns it; faults and layer are plain pointers to the same object and dangle if
  // recording is replaced without resetting them.
  recording = std::make_unique<RecordingTables>(backend->tables());
  faults = recording.get();
  layer = recording.get();
}

// The hook keeps a reference to `other`, so the caller must keep that object alive as long as
// inserts can run. If the second connection does not open, no hook is installed.
void CloseScenario::TakeAJournalStamp(StampTaker& other, std::function<bool()> at) {
  std::string error;
  other.backend = OpenDatabase(target_, other.records, OpenMode::kExisting, error);
  ASSERT_TRUE(other.backend) << error;
  faults->before_insert = [this, &other, at = std::move(at)](Table t) {
    // `at` is asked last, only for journal inserts and only until the stamp is taken, so a
    // predicate that counts its calls counts just those.
    if (t != Table::PCID || other.taken || (at && !at())) return;
    other.taken = true;
    // The stamp is read from the record when the hook fires, not when it is installed. The insert
    // goes through the other connection, so it does not pass through this layer and set off the
    // hook again.
    EXPECT_EQ(other.backend->Exec("INSERT INTO PCID (CNSPCID, CIERREDE) VALUES ('" +
                                  records.PCID.CNSPCID.str() + "', 'X')"),
              "");
  };
}

// O'Neil becomes 'O''Neil', and empty text becomes '', an empty literal rather than NULL.
std::string CloseScenario::Lit(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string CloseScenario::Num(double v) {
  char buf[64];
  // Seventeen significant digits bring a double back exactly: 0.1 is written 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

void CloseScenario::Employee(const std::string& code, const std::string& estado,
                             const std::string& tipo, const std::string& clase) {
  Exec("INSERT INTO EMP (EMPLEADO, TIPO_NOM, CLASE_NOM, CDG_PCD, ESTADO) VALUES (" + Lit(code) +
       ", " + Lit(tipo) + ", " + Lit(clase) + ", " + Lit("AUX" + code) + ", " + Lit(estado) +
       ")");
}

// The arguments come in another order than the columns, so the statement rearranges them:
// Class("LIB", "K1", "", "I1") fills CPTO_K and CPTO_I and leaves the other concepts ''.
void CloseScenario::Class(const std::string& clase, const std::string& k, const std::string& kc,
                          const std::string& i, const std::string& im, const std::string& s,
                          const std::string& p) {
  Exec("INSERT INTO CMP (CLASE_PRE, CPTO_K, CPTO_P, CPTO_I, CPTO_S, CPTO_KC, CPTO_IM) VALUES (" +
       Lit(clase) + ", " + Lit(k) + ", " + Lit(p) + ", " + Lit(i) + ", " + Lit(s) + ", " +
       Lit(kc) + ", " + Lit(im) + ")");
}

void CloseScenario::AddLoan(const Loan& l) {
  std::string cols = "EMPLEADO, N_PRESTAMO, CLASE_PRE, MONTO, MONTO_T, ACUM_PAG, IND_PAG, "
                     "ACUM_SEG, ACUM_IC, TP_AMORTIZA, COD_FPF, CDG_AUTORIZA, OBSERVACION";
  std::string vals = Lit(l.emp) + ", " + Lit(l.loan) + ", " + Lit(l.clase) + ", " +
                     Num(l.monto) + ", " + Num(l.monto_t) + ", " + Num(l.acum_pag) + ", " +
                     Lit(l.ind_pag) + ", " + Num(l.acum_seg) + ", " + Num(l.acum_ic) + ", " +
                     Lit(l.tp_amortiza) + ", 'EF', 'AUT-" + l.loan + "', 'loan " + l.loan + "'";
  // An empty date leaves its column out of the INSERT, so the column gets its default instead of
  // an empty string.
  if (!l.f_ult_dscto.empty()) {
    cols += ", F_ULT_DSCTO";
    vals += ", " + Lit(l.f_ult_dscto);
  }
  if (!l.f_ult_int.empty()) {
    cols += ", F_ULT_INT";
    vals += ", " + Lit(l.f_ult_int);
  }
  Exec("INSERT INTO MSP (" + cols + ") VALUES (" + vals + ")");
}

void CloseScenario::AddInstallment(const Installment& i) {
  Exec("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, FECHA, TP_ASOC, CADA_D, "
       "FECHA_COBRO, CPTO_ASOC, TP_CES, VALOR, ACUM_PAG, VAL_POR, TP_CUOTA, TP_CPTO, PORCENT) "
       "VALUES (" +
       Lit(i.emp) + ", " + Lit(i.loan) + ", " + Lit(i.cuota) + ", " + Lit(i.concepto) + ", " +
       Lit(i.fecha) + ", " + Lit(i.tp_asoc) + ", 15, " + Lit(i.fecha) + ", " + Lit(i.cpto_asoc) +
       ", 'C', " + Num(i.valor) + ", " + Num(i.acum_pag) + ", " + Lit(i.val_por) + ", " +
       Lit(i.tp_cuota) + ", 'X', " + Num(i.porcent) + ")");
}

void CloseScenario::AddMovement(const Movement& m) {
  Exec("INSERT INTO MLQ (EMPLEADO, CONCEPTO, VALOR, N_PRESTAMO, CPTO_ASOC, ESTADO, TIPO_NOM, "
       "CLASE_NOM, ANO, MES, PERIODO) VALUES (" +
       Lit(m.emp) + ", " + Lit(m.concepto) + ", " + Num(m.valor) + ", " + Lit(m.loan) + ", " +
       Lit(m.cpto_asoc) + ", " + Lit(m.estado) + ", " + Lit(m.tipo) + ", " + Lit(m.clase) +
       ", " + Lit(m.ano) + ", " + Lit(m.mes) + ", " + Lit(m.periodo) + ")");
}

// Capital still open is 200 (002 and 003), but the K1 movement is 150, so it cannot cover both in
// full. The interest movement of 30 equals installment 004.
void CloseScenario::SeedOneLoanDue() {
  Employee("E1");
  Class("LIB", "K1", "", "I1");
  Loan l;
  l.acum_ic = 50;
  l.f_ult_dscto = "2026-11-30";
  l.f_ult_int = "2026-11-30";
  AddLoan(l);
  AddInstallment({.cuota = "001", .fecha = "2026-11-30", .valor = 100, .acum_pag = 100});
  AddInstallment({.cuota = "002", .fecha = "2026-12-15", .valor = 100});
  AddInstallment({.cuota = "003", .fecha = "2026-12-31", .valor = 100});
  AddInstallment({.cuota = "004", .concepto = "I1", .fecha = "2026-12-15", .valor = 30});
  AddMovement({.concepto = "K1", .valor = 150});
  AddMovement({.concepto = "I1", .valor = 30});
}

std::vector<RowMap> CloseScenario::Read(Table table, const std::string& where,
                                        const std::string& order) {
  // Names and values are paired by position, so the SELECT lists the columns in dictionary order.
  const TableDef& d = Dictionary(table);
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < d.columns.size(); ++i)
    sql += (i ? ", " : "") + std::string(d.columns[i].name);
  sql += " FROM " + std::string(d.name);
  if (!where.empty()) sql += " WHERE " + where;
  if (!order.empty()) sql += " ORDER BY " + order;
  std::vector<RowMap> out;
  for (auto& r : Rows(sql)) {
    RowMap m;
    for (std::size_t i = 0; i < d.columns.size() && i < r.size(); ++i) {
      // Trailing blanks are dropped so that padded columns compare equal: "01  " reads as "01",
      // and an all-blank value as empty.
      std::string v = r[i];
      while (!v.empty() && v.back() == ' ') v.pop_back();
      m[std::string(d.columns[i].name)] = v;
    }
    out.push_back(std::move(m));
  }
  return out;
}

RowMap CloseScenario::One(Table table, const std::string& where) {
  auto rows = Read(table, where);
  // A wrong count fails the test but does not end it: with no row the caller gets an empty map,
  // with several the first.
  EXPECT_EQ(rows.size(), 1u) << Dictionary(table).name << " WHERE " << where;
  return rows.empty() ? RowMap{} : rows[0];
}

std::vector<RowMap> CloseScenario::Journal() { return Read(Table::PCID, "", "CNSPCID"); }

// A row with CIERREDE MSP, CNSDEMODULO E-P1 and no CUOTA_P gives "MSP E-P1"; an installment number
// is added after another space.
std::vector<std::string> CloseScenario::JournalKinds() {
  std::vector<std::string> out;
  for (auto& r : Journal())
    out.push_back(r["CIERREDE"] + " " + r["CNSDEMODULO"] +
                  (r["CUOTA_P"].empty() ? "" : " " + r["CUOTA_P"]));
  return out;
}

void CloseScenario::Wipe(const std::string& del_prest, const std::string& gen_aux) {
  for (const char* t : {"MSP", "HIP", "EMP", "LIB", "MLQ", "CMP", "PCD", "PCID", "RRU", "PMP"})
    Exec(std::string("DELETE FROM ") + t);
  Exec("INSERT INTO PMP (DEL_PREST, GEN_AUX) VALUES (" + Lit(del_prest) + ", " + Lit(gen_aux) +
       ")");
  // What earlier runs left in memory is cleared too, or the next case would see their statements
  // and messages. A before_insert hook stays in place.
  recording->statements.clear();
  console = RecordingConsole{};
  report = RunReport{};
}

// Provokes a real error by selecting from a table that must not exist, on the backend's own layer
// so that the recording does not list it. Both texts are read before another statement can replace
// them.
std::pair<std::string, std::string> CloseScenario::InjectedFailure() {
  TableLayer& t = backend->tables();
  t.RunStatement(Table::WDUM, "SELECT * FROM kv_injected_failure");
  return {t.ErrorText(), t.BackendMessage()};
}

std::vector<std::string> CloseScenario::Statements(Table t) const { return recording->On(t); }

}  // namespace kvalt::testing
