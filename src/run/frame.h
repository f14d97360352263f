// The run frame: everything one call of KVALT works on. It is built at the
// start of the call and released on return; its member functions are the
// routines of the close, defined in the folders of their subsystems.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kvalt/kvalt.h"

namespace kvalt {

// Thrown by Stop when the user ends the program; caught only at the single
// exit of KVALT, so nothing further of the run is done.
struct RunEnded {};

// Thrown by Stop inside a unit of work when the run goes on: the unit has
// been rolled back whole, so nothing more of it may be done. Caught by the
// loop that began the unit, which goes on with the next one.
struct UnitDropped {};

// Run-local data, named as the routines use it (LOC.SQL, LOC.TOTAL, ...).
struct Locals {
  uint8_t DEBUG;
  CStr<10040> SQL;
  Str<255> LISTA_CIERRES;
  // Snapshot of the loan's changeable columns before the postings.
  CStr<2> IND_PAG;
  double Acum_IC;
  double Acum_Seg;
  double Monto_T;
  Date F_Ult_Int;
  double Acum_Pag;
  Date F_Ult_Dscto;
  CStr<5> CONCEPTO;
  CStr<5> TIPO;
  Str<3> CUOTA;
  // Working variables.
  int32_t TOTAL;
  int32_t CONTADOR;
  double VLR_CAPITAL;
  double VLR_INTERES;
  double VLR_DEBITO;
  int32_t MODIFICADO;
  double F_INTERES;
  double VALOR_RESTA;
  double PENDIENTE;
  int32_t CONTROLA;
  int32_t I;
  double F_HASTA;
  double F_MAX_VAC;
  double FRACCION;
  double F_BUSCA;
  double F_INI_PRD;
  double DIAS_PRD;
  double F_FIN_PRD;
  double PCD_DEBITO;
  int32_t FIN_PCD;
  double SALDO_FIN;
  int32_t NUM_PCID;
};

// An entry of the concept map.
struct QcmpEntry {
  CStr<5> CLASE_PRE;
  CStr<13> CONCEPTO;
  CStr<5> TIPO;
};

// The concept map: its entries in ascending order of class, then concept
// code, at most one per pair, and the entry buffer (QCMP.CLASE_PRE,
// QCMP.CONCEPTO, QCMP.TIPO) through which entries are looked up and added.
struct ConceptMap : QcmpEntry {
  std::vector<QcmpEntry> entries;
  void clear() { entries.clear(); }
};

// The period amounts of a loan by kind, numbered 1 to 10 as the routines
// name them (1 = K, 2 = KC, 3 = I, 4 = IM, 5 = S, 6 = P).
struct Slots {
  std::array<double, 10> v{};
  double& operator[](int i) { return v[static_cast<std::size_t>(i - 1)]; }
  double operator[](int i) const { return v[static_cast<std::size_t>(i - 1)]; }
};

// Failure variants of a statement.
enum class Variant { A, B, C, D };

// A kind of journal entry (journal/kinds.h), as the reversal's undo takes it.
struct KindDef;

struct Run {
  explicit Run(const HostContext& context);

  // Host context.
  Globals& GLO;
  Records& R;
  TableLayer& db;
  Console& console;
  Settings& settings;
  Clock& clock;
  RunReport* report;
  const ModuleData& QMAM;

  // The host's record buffers, one per table.
  MSPRecord& MSP;
  HIPRecord& HIP;
  EMPRecord& EMP;
  LIBRecord& LIB;
  PCDRecord& PCD;
  MLQRecord& MLQ;
  CMPRecord& CMP;
  CPTRecord& CPT;
  CNMRecord& CNM;
  CPRRecord& CPR;
  VACRecord& VAC;
  FPFRecord& FPF;
  PMPRecord& PMP;
  PCIRecord& PCI;
  WDUMRecord& WDUM;
  RRURecord& RRU;
  PCIDRecord& PCID;
  KVMSPRecord& KVMSP;

  // Run-local data.
  Locals LOC;
  PCIDRecord LOCPCID;
  ConceptMap QCMP;
  std::vector<LIBRecord> LIBT;
  LIBRecord LIBT_RECORD;
  Slots WVALOR;

  // Entry procedure (run/entry.cc).
  void KVALT();
  void FINALIZA();

  // Progress and trace (run/progress.cc).
  void ShowProgress(std::string_view text);
  void CountProgress(std::string_view text);
  void ResetProgress(std::string_view text);
  void TraceLine(std::initializer_list<std::string_view> pieces);
  void ErrorLine(std::initializer_list<std::string_view> pieces);

  // Whether the user asked the run to end early; asked between units of
  // work (a loan, a mark, a journal entry). Once true it stays true and the
  // host's report says so (run/entry.cc).
  bool Interrupted();

  // Units of work (run/unit.cc): a loan of the close, or a loan of the
  // marking, whose writes are kept together or not at all. BeginUnit opens
  // one for the loan in MSP; false when it could not begin (shown and
  // counted: nothing of the loan is then done). A failure shown by Stop
  // inside the unit drops it (DropUnit) before the user is asked.
  bool BeginUnit(bool marking);
  // Keeps the unit's writes; false when they could not be kept (shown and
  // counted, the report's counters restored).
  bool KeepUnit();
  // Rolls the unit back, restores the report's counters as they were when
  // it began and counts the loan as not closed (or not marked); the note
  // that says so is shown by ShowDropped.
  void DropUnit();
  void ShowDropped();
  // Reads the loan in MSP again by its key, locked for the unit, so that
  // the unit works on the row as it stands now. False when the loan is no
  // longer there (said so); a read that failed stops.
  bool ReadLoanAgain(std::string_view outcome);
  // Reads the next loan of the selection in MSP; false at its end or when
  // it broke off (ReadToEnd tells which). A row holding a value its field
  // cannot hold is passed: the loan is counted and shown as not closed (or
  // not marked), and the selection goes on.
  bool NextSelected(bool marking);

  // Statements and their failures (data/statement.cc).
  std::string Q(std::string_view value);
  void SetSql(std::initializer_list<std::string_view> pieces);
  // Runs the clipped LOC.SQL on the table; on failure handles it by the
  // variant (and label) and returns false.
  bool RunSql(Table t, Variant v, std::string_view label = {});
  // Shows the text; ends the run when the user ends the program.
  void Stop(std::string_view text);
  // After a write whose outcome the routine does not act on: a failure is
  // shown with the operation, the row and the table, so that none passes
  // unseen (the user may end the run there). Returns whether it succeeded.
  bool Wrote(Table t, std::string_view op, std::string_view row);
  // After a keyed read: true when it found the row. A read that failed for
  // another reason than the row's absence (a lock held past the wait, a
  // lost connection) says nothing of the row: it is shown with the row, the
  // table and `outcome`, what the run does instead, and false is returned.
  bool Found(Table t, std::string_view row, std::string_view outcome);
  // After reading a result until NextRow returned non-zero: true when the
  // result was read to its end; a result that broke off is shown with
  // `what` and `outcome` as above.
  bool ReadToEnd(Table t, std::string_view what, std::string_view outcome);
  void ReadFailed(Table t, const std::string& op, std::string_view outcome);

  // Journal writer (journal/writer.cc). Reads the greatest stamp in the
  // journal, once at the start of a forward run, so that the run stamps
  // after it; false (shown) when it could not be read.
  bool ULTIMO_CNSPCID();
  // Each returns whether the entry was stored: a change whose entry could
  // not be is not made.
  bool GRABA_PCID();
  bool NUEVO_CNSPCID();
  bool COPIA_LIB_PCID();
  // The count of the period's entries, and the empty-run marker when the
  // forward run wrote none.
  void CUENTA_PCID();

  // The journal's selection of the period in hand: the process and payroll
  // period pieces that follow the first fragment of its statements
  // (journal/period.cc).
  std::string PeriodPieces();

  // Reversal (journal/reversal.cc).
  void REVERSA();
  // The undo of an entry of a loan account; true when the row was written back.
  bool REVERSA_PCD(const KindDef& kind);
  bool UndoEntry(std::string_view code);
  // What an undo did with its entry, for the summary: wrote its row back,
  // passed it over (the row absent or back already), or neither (a read
  // failed, shown and counted; an installment held back for its loan).
  enum class Undone { kWritten, kPassedOver, kLeft };
  // The undo of each kind, for the entry in PCID (see journal/kinds.h).
  Undone UndoLoanChange(const KindDef& kind);
  Undone UndoLoanRemoval();
  Undone UndoInstallment(const KindDef& kind);
  // After an undo write: false (and the failure shown and counted) when it
  // failed for another reason than its row being there already.
  bool Undid(Table t, std::string_view op, std::string_view row);
  // After a keyed read of an undo that found no row: true when the row is
  // absent; false (and the failure shown and counted) when the read failed.
  bool Absent(Table t, std::string_view row);
  // The loan and the installment of the entry in PCID, named for messages.
  std::string Loan() const;
  std::string EntryInstallment() const;
  void COPIA_PCID_LIB();
  // Puts back the installments of `loan` held back while it was absent.
  void PutBackHeld(const std::string& loan);
  // Tells the installments held back whose loan never came back.
  void ReportNotPutBack();

  // Forward close (close/).
  void PASADA_PRESTAMOS();  // loan_pass.cc
  void CARGA_QCMP();        // concept_map.cc
  void AGREGA_QCMP();
  // Looks the entry buffer's class and concept up in the concept map; the
  // error state reports absence. Found: the buffer holds the entry.
  void GetQcmp();
  void VALORES_MLQ();               // period_values.cc
  void APLICA_LIB();                // installments.cc
  bool ULTIMA_CUOTA();              // false when the numbers could not all be read
  std::string Installment() const;  // the installment in LIB, named for messages
  void POSTEA_PAGADO();             // postings.cc
  void POSTEA_CAPITAL();
  void POSTEA_CAPITALIZA();
  void POSTEA_INTERES();
  void POSTEA_SEGURO();
  void ESPEJO_HIP();      // history_mirror.cc
  void BORRA_PRESTAMO();  // loan_removal.cc
  void BORRA_CUOTAS();
  void FECHA_RTPNI();    // interest_date.cc
  bool RANGO_VAC();      // false when the vacations could not all be read
  bool BUSCA_PERIODO();  // true when a period contains LOC.F_BUSCA
  void AJUSTA_FECHAS();
  // false when the account of the loan was left alone for a read that failed
  bool ACTUALIZA_PCD();  // loan_account.cc
  void ENCADENA_SALDOS();
  std::string AccountRow() const;  // the account row in PCD, named for messages
  void SIGUIENTE_PCD();
  void CloseLoan();    // loan_pass.cc: one loan of the selection, in its unit
  void OTROS_PAGOS();  // other_payments.cc
  void MARCA_OTRO_PAGO();

  // The latest vacation end has been computed in this run, and for whom.
  bool vacations_read_ = false;
  std::string vacations_of_;
  // Undo writes of this reversal that failed: the entries are then kept.
  int32_t undo_failures_ = 0;
  // Removed installments whose loan was absent when their turn came, by
  // loan: put back once this reversal has re-created it.
  std::map<std::string, std::vector<CStr<21>>> held_back_;
  bool interrupted_ = false;
  // The greatest stamp in the journal when the run began.
  bool stamp_floor_set_ = false;
  Moment stamp_floor_{};
  // The open unit of work, and the report as it stood when it began.
  bool in_unit_ = false;
  bool unit_marking_ = false;
  std::string unit_loan_;
  RunReport unit_report_;
  bool unit_inactive_before_ = false;
  std::string unit_note_;  // what DropUnit left to be shown
};

}  // namespace kvalt
