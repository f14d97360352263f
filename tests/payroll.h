// Builders of small payrolls for scenario tests: employees, loans, concept
// classes, movements of the period, calendar rows, vacations, payment forms.
// Every builder writes plain portable SQL through the fixture.
#pragma once

#include <string>

#include "fixture.h"

namespace kvalt::testing {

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
    Exec("INSERT INTO MSP (EMPLEADO, N_PRESTAMO, CLASE_PRE, MONTO, MONTO_T, ACUM_PAG, IND_PAG, "
         "COD_FPF) VALUES (" + Q(emp) + ", " + Q(loan) + ", " + Q(clase) + ", " + N(monto) + ", " +
         N(monto_t) + ", " + N(acum_pag) + ", " + Q(ind_pag) + ", " + Q(cod_fpf) + ")");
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
    Exec("INSERT INTO MLQ (EMPLEADO, CONCEPTO, VALOR, N_PRESTAMO, CPTO_ASOC, ESTADO, TIPO_NOM, "
         "CLASE_NOM, ANO, MES, PERIODO) VALUES (" + Q(emp) + ", " + Q(concepto) + ", " + N(valor) +
         ", " + Q(loan) + ", '', ' ', " + Q(request.payroll_type) + ", " +
         Q(request.payroll_class) + ", " + Q(request.year) + ", " + Q(request.month) + ", " +
         Q(request.period) + ")");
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
  // Empties every table of the payroll, for tables of cases in one test.
  void EmptyPayroll() {
    for (const char* t : {"MSP", "HIP", "EMP", "LIB", "PCD", "MLQ", "CMP", "CPT", "CNM", "CPR",
                          "VAC", "FPF", "PCID", "RRU"})
      Exec(std::string("DELETE FROM ") + t);
  }
};

}  // namespace kvalt::testing
