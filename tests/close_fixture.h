// Scenario helpers for the forward close: seeding employees, loan classes,
// loans, installments and movements with plain INSERTs, reading rows back
// by column name; the recording layer injects the failures the cases ask for.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "recording_tables.h"

// Cases name only the fields that differ from the defaults of the seeding
// structs below; every other field takes its default on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kvalt::testing {

// A row read back, column name to value as the database gives it.
using RowMap = std::map<std::string, std::string>;

class CloseScenario : public Scenario {
 public:
  // What a case seeds: a loan, an installment and a movement of the period
  // being closed, defaulting to employee E1's loan P1 of class LIB.
  struct Loan {
    std::string emp = "E1", loan = "P1", clase = "LIB";
    double monto = 1000, monto_t = 1000, acum_pag = 400;
    std::string f_ult_dscto, f_ult_int, ind_pag;
    double acum_seg = 0, acum_ic = 0;
    std::string tp_amortiza;
  };
  struct Installment {
    std::string cuota, concepto = "K1", fecha = "2026-12-15";
    double valor = 60, acum_pag = 0;
    std::string tp_asoc, cpto_asoc, val_por, tp_cuota = "1";
    double porcent = 0;
    std::string emp = "E1", loan = "P1";
  };
  struct Movement {
    std::string concepto = "K1";
    double valor = 100;
    std::string cpto_asoc, estado;
    std::string emp = "E1", loan = "P1";
    std::string tipo = "01", clase = "01", ano = "2026", mes = "12", periodo = "1";
  };

 protected:
  void SetUp() override;

  // Employee of payroll type and class 01/01 unless given.
  void Employee(const std::string& code, const std::string& estado = "",
                const std::string& tipo = "01", const std::string& clase = "01");
  // A loan class and its concept codes by kind.
  void Class(const std::string& clase, const std::string& k, const std::string& kc = "",
             const std::string& i = "", const std::string& im = "", const std::string& s = "",
             const std::string& p = "");

  void AddLoan(const Loan& l);
  void AddInstallment(const Installment& i);
  void AddMovement(const Movement& m);
  // Loan P1 of employee E1 with capital and interest due this period: one
  // installment paid, two of capital and one of interest open, and the
  // period's movements of both.
  void SeedOneLoanDue();

  // The record columns of the rows of `table` matching `where`, ordered.
  std::vector<RowMap> Read(Table table, const std::string& where = "",
                           const std::string& order = "");
  RowMap One(Table table, const std::string& where);
  // The journal in the order it was written.
  std::vector<RowMap> Journal();
  std::vector<std::string> JournalKinds();

  // Empties the tables a case seeds and sets the loan-module parameters,
  // for tables of cases that need a fresh payroll each.
  void Wipe(const std::string& del_prest = "S", const std::string& gen_aux = "");

  // Another writer, on a connection of its own to the test's database.
  struct StampTaker {
    Records records{};
    std::unique_ptr<Backend> backend;
    bool taken = false;  // it has taken a stamp
  };
  // Opens `other`, which then inserts a journal row of kind X with the stamp
  // of the entry the close is about to insert: at the close's first insert
  // into the journal for which `at` says yes (its very first when `at` is
  // empty), and at no other. The close's insert then meets a stamp taken.
  void TakeAJournalStamp(StampTaker& other, std::function<bool()> at = {});

  // The statements run on `t` by the close (every run goes through
  // `faults` and `recording`), in order.
  std::vector<std::string> Statements(Table t) const;
  // FNSQLFMT of the backend: expected statements are built from the same
  // pieces as the close builds them.
  std::string Q(std::string_view v) { return backend->tables().FNSQLFMT(v); }
  // What a failed statement reports on this backend.
  std::pair<std::string, std::string> InjectedFailure();

  static std::string Lit(const std::string& s);  // 'text' with quotes doubled
  static std::string Num(double v);

  std::unique_ptr<RecordingTables> recording;
  RecordingTables* faults = nullptr;  // the same layer, by the name the fault cases use
};

// A number read back from the database, for comparisons that do not depend
// on how a backend writes a REAL.
double D(const std::string& text);

}  // namespace kvalt::testing
