// Builders of small payrolls for scenario tests: employees, loans, concept
// classes, movements of the period, calendar rows, vacations, payment forms.
// Every builder writes plain portable SQL through the fixture.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace kvalt::testing {

// One payroll of several closed in one database: its process code, payroll
// type and class, and the prefix of its employees and loans.
struct SharedPayroll {
  std::string process, type, klass, prefix;
};
inline const SharedPayroll kPayrollA{"CIERRE-A", "01", "01", "A-"};
inline const SharedPayroll kPayrollB{"CIERRE-B", "02", "02", "B-"};

// The assignments "NAME = value, ..." that give every loan column but those
// in `kept` a value of its own and of its kind, texts starting with
// `prefix`, each written by `lit`: a column later taken from the wrong
// place, or not at all, then shows.
inline std::string EveryLoanColumnDistinct(
    const std::set<std::string>& kept, const std::string& prefix,
    const std::function<std::string(const std::string&)>& lit) {
  std::string set;
  int i = 0;
  for (const Column& c : Dictionary(Table::MSP).columns) {
    ++i;
    const std::string name(c.name);
    if (kept.count(name)) continue;
    std::string v;
    switch (c.type) {
      case ColType::CSTRING:
        v = lit((prefix + std::to_string(i) + name).substr(0, c.width - 1));
        break;
      case ColType::DATE:
        v = lit("2025-0" + std::to_string(1 + i % 9) + "-" + std::to_string(10 + i % 18));
        break;
      case ColType::REAL:
        v = std::to_string(i) + ".25";
        break;
      default:
        v = std::to_string(i);
    }
    set += (set.empty() ? "" : ", ") + name + " = " + v;
  }
  return set;
}

class PayrollScenario : public Scenario {
 protected:
  static std::string Q(const std::string& v) { return "'" + v + "'"; }
  static std::string N(double v) {
    std::string s = std::to_string(v);
    return s;
  }

  void Employee(const std::string& emp, const std::string& tipo = "01",
                const std::string& clase = "01", const std::string& estado = "",
                const std::string& f_corte = "2026-12-15", const std::string& cdg_pcd = "") {
    Exec("INSERT INTO EMP (EMPLEADO, TIPO_NOM, CLASE_NOM, ESTADO, F_CORTE, CDG_PCD) VALUES (" +
         Q(emp) + ", " + Q(tipo) + ", " + Q(clase) + ", " + Q(estado) + ", " + Q(f_corte) + ", " +
         Q(cdg_pcd) + ")");
  }
  void Loan(const std::string& emp, const std::string& loan, const std::string& clase,
            double monto_t, double acum_pag, double monto = 0, const std::string& ind_pag = "",
            const std::string& cod_fpf = "") {
    Exec(
        "INSERT INTO MSP (EMPLEADO, N_PRESTAMO, CLASE_PRE, MONTO, MONTO_T, ACUM_PAG, IND_PAG, "
        "COD_FPF) VALUES (" +
        Q(emp) + ", " + Q(loan) + ", " + Q(clase) + ", " + N(monto) + ", " + N(monto_t) + ", " +
        N(acum_pag) + ", " + Q(ind_pag) + ", " + Q(cod_fpf) + ")");
  }
  // Concept codes of a loan class by kind.
  void Concepts(const std::string& clase, const std::string& k, const std::string& i,
                const std::string& kc = "", const std::string& s = "", const std::string& p = "",
                const std::string& im = "") {
    Exec("INSERT INTO CMP (CLASE_PRE, CPTO_K, CPTO_P, CPTO_I, CPTO_S, CPTO_KC, CPTO_IM) VALUES (" +
         Q(clase) + ", " + Q(k) + ", " + Q(p) + ", " + Q(i) + ", " + Q(s) + ", " + Q(kc) + ", " +
         Q(im) + ")");
  }
  // A movement of the period being closed (blank state).
  void Movement(const std::string& emp, const std::string& loan, const std::string& concepto,
                double valor) {
    Exec(
        "INSERT INTO MLQ (EMPLEADO, CONCEPTO, VALOR, N_PRESTAMO, CPTO_ASOC, ESTADO, TIPO_NOM, "
        "CLASE_NOM, ANO, MES, PERIODO) VALUES (" +
        Q(emp) + ", " + Q(concepto) + ", " + N(valor) + ", " + Q(loan) + ", '', ' ', " +
        Q(request.payroll_type) + ", " + Q(request.payroll_class) + ", " + Q(request.year) + ", " +
        Q(request.month) + ", " + Q(request.period) + ")");
  }
  void Calendar(const std::string& ano, const std::string& mes, const std::string& prd,
                const std::string& f_ini, const std::string& f_fin, const std::string& tipo = "01",
                const std::string& clase = "01") {
    Exec("INSERT INTO CPR (TIPO_NOM, CLASE_NOM, ANO, MES, PERIODO, F_INI, F_FIN) VALUES (" +
         Q(tipo) + ", " + Q(clase) + ", " + Q(ano) + ", " + Q(mes) + ", " + Q(prd) + ", " +
         Q(f_ini) + ", " + Q(f_fin) + ")");
  }
  void Vacation(const std::string& emp, const std::string& f_salida, const std::string& f_regreso,
                const std::string& estado, const std::string& ano = "2026", int cns = 1) {
    Exec("INSERT INTO VAC (EMPLEADO, F_SALIDA, F_REGRESO, ESTADO, ANO, CNS, F_SAL_R) VALUES (" +
         Q(emp) + ", " + Q(f_salida) + ", " + Q(f_regreso) + ", " + Q(estado) + ", " + Q(ano) +
         ", " + std::to_string(cns) + ", " + Q(f_salida) + ")");
  }
  void Parameters(const std::string& del_prest, const std::string& gen_aux) {
    Exec("DELETE FROM PMP");
    Exec("INSERT INTO PMP (DEL_PREST, GEN_AUX) VALUES (" + Q(del_prest) + ", " + Q(gen_aux) + ")");
  }
  // A payroll whose close writes journal entries of every kind: a loan with
  // movements of every concept kind and an account row already there, a
  // paid-off loan, a loan of an inactive employee, a loan of another payroll
  // paid by other means, a loan without movements. Needs SeedPeriod().
  void EveryKindPayroll() {
    Concepts("C1", "K01", "I01", "KC1", "S01", "P01", "IM1");
    Exec("INSERT INTO FPF (COD_FPF, FORM_PAG) VALUES ('CAJA', 'C')");
    Employee("E1");
    Employee("E5", "01", "01", "R");  // inactive, and the parameters remove its loans
    Employee("E2", "02", "02");       // another payroll
    Loan("E1", "P1", "C1", 1000, 100, 1000);
    Loan("E1", "P2", "C1", 500, 500, 500);  // paid off
    Loan("E5", "P3", "C1", 800, 0, 800);
    Loan("E2", "P4", "C1", 300, 0, 300, "1", "CAJA");
    Loan("E1", "P5", "C1", 200, 0, 200);  // no movement, no account row yet
    auto lib = [&](const std::string& loan, const std::string& cuota, const std::string& concepto,
                   const std::string& fecha, double valor, const std::string& asoc,
                   const std::string& tp_asoc) {
      Exec(
          "INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, FECHA, TP_ASOC, CPTO_ASOC, "
          "VALOR, ACUM_PAG, TP_CUOTA, PORCENT, FECHA_COBRO) VALUES ('E1', " +
          Q(loan) + ", " + Q(cuota) + ", " + Q(concepto) + ", " + Q(fecha) + ", " + Q(tp_asoc) +
          ", " + Q(asoc) + ", " + N(valor) + ", 0, '1', 2.5, " + Q(fecha) + ")");
    };
    lib("P1", "001", "K01", "2026-01-15", 60, "", "");
    lib("P1", "002", "K01", "2026-02-15", 60, "", "");
    lib("P1", "003", "I01", "2026-01-15", 20, "X1", "R");
    lib("P2", "001", "K01", "2026-01-15", 250, "", "");
    lib("P2", "002", "K01", "2026-02-15", 250, "", "");
    Exec("UPDATE LIB SET EMPLEADO = 'E5' WHERE N_PRESTAMO = 'P3'");
    lib("P3", "001", "K01", "2026-03-15", 400, "", "");
    Exec("UPDATE LIB SET EMPLEADO = 'E5' WHERE N_PRESTAMO = 'P3'");
    Movement("E1", "P1", "K01", 100);
    Exec(
        "INSERT INTO MLQ (EMPLEADO, CONCEPTO, VALOR, N_PRESTAMO, CPTO_ASOC, ESTADO, TIPO_NOM, "
        "CLASE_NOM, ANO, MES, PERIODO) VALUES ('E1', 'I01', 15, 'P1', 'X1', ' ', '01', '01', "
        "'2026', '12', '1')");
    Movement("E1", "P1", "KC1", 40);
    Movement("E1", "P1", "S01", 5);
    Movement("E1", "P1", "IM1", 3);
    // The period's account row of P1 exists already.
    Exec(
        "INSERT INTO PCD (TIPO_NOM, CLASE_NOM, EMPLEADO, N_PRESTAMO, CLASE_PRE, ANO_PRO, MES_PRO, "
        "PERIODO, VLR_DBT, VLR_CRD, VLR_INT) VALUES ('01', '01', 'E1', 'P1', 'C1', '2026', '12', "
        "'1', 1000, 0, 0)");
    // Loans removed by the close were mirrored by earlier closes.
    std::string cols;
    for (const Column& c : Dictionary(Table::HIP).columns)
      cols += (cols.empty() ? "" : ", ") + std::string(c.name);
    Exec("INSERT INTO HIP (" + cols + ") SELECT " + cols +
         " FROM MSP WHERE N_PRESTAMO IN ('P2', 'P3')");
  }

  // The default period seeded with EveryKindPayroll(), and the second period
  // of December in the calendar, where loan P1 of employee E1 has the
  // movements `movements` ("'CONCEPT', value" each).
  void EveryKindPayrollAndTheNextPeriod(const std::vector<std::string>& movements) {
    SeedPeriod();
    EveryKindPayroll();
    Calendar("2026", "12", "2", "2026-12-16", "2026-12-31");
    for (const std::string& m : movements)
      Exec(
          "INSERT INTO MLQ (EMPLEADO, CONCEPTO, VALOR, N_PRESTAMO, CPTO_ASOC, ESTADO, TIPO_NOM, "
          "CLASE_NOM, ANO, MES, PERIODO) VALUES ('E1', " +
          m + ", 'P1', '', ' ', '01', '01', '2026', '12', '2')");
  }

  // `loans` loans of payroll `p` that its close changes in every way it
  // journals: installments paid, the loan posted, the period's account row
  // added. Needs the class C1 with concepts K01 and I01.
  void SeedShared(const SharedPayroll& p, int loans) {
    Calendar("2026", "12", "1", "2026-12-01", "2026-12-15", p.type, p.klass);
    Exec("INSERT INTO PCI (PROCESO) VALUES (" + Q(p.process) + ")");
    for (int i = 1; i <= loans; ++i) {
      const std::string emp = p.prefix + "E" + std::to_string(i);
      const std::string loan = p.prefix + "P" + std::to_string(i);
      Employee(emp, p.type, p.klass);
      Loan(emp, loan, "C1", 1000, 100, 1000);
      for (const char* cuota : {"001", "002"})
        Exec(
            "INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, FECHA, VALOR, TP_CUOTA) "
            "VALUES (" +
            Q(emp) + ", " + Q(loan) + ", '" + cuota + "', 'K01', '2026-0" + cuota[2] +
            "-15', 300, '1')");
      for (const char* concepto : {"K01", "I01"})
        Exec(
            "INSERT INTO MLQ (EMPLEADO, CONCEPTO, VALOR, N_PRESTAMO, CPTO_ASOC, ESTADO, TIPO_NOM, "
            "CLASE_NOM, ANO, MES, PERIODO) VALUES (" +
            Q(emp) + ", '" + concepto + "', 50, " + Q(loan) + ", '', ' ', " + Q(p.type) + ", " +
            Q(p.klass) + ", '2026', '12', '1')");
    }
  }
  // The kvalt command's arguments that run `verb` (close, reverse) for
  // payroll `p` on the fixture's database.
  std::vector<std::string> SharedArgs(const std::string& verb, const SharedPayroll& p) const {
    return {verb,      "--db",           target_, "--process",
            p.process, "--payroll-type", p.type,  "--payroll-class",
            p.klass,   "--year",         "2026",  "--month",
            "12",      "--period",       "1",     "--user",
            "ana",     "--on-error",     "stop",  "--quiet"};
  }

  // Empties every table of the payroll, for tables of cases in one test.
  void EmptyPayroll() {
    for (const char* t : {"MSP", "HIP", "EMP", "LIB", "PCD", "MLQ", "CMP", "CPT", "CNM", "CPR",
                          "VAC", "FPF", "PCID", "RRU"})
      Exec(std::string("DELETE FROM ") + t);
  }
};

}  // namespace kvalt::testing
