// The run frame: everything one call of KVALT works on. It is built at the
// start of the call and released on return; its member functions are the
// routines of the close, defined in the folders of their subsystems.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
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

// Thrown by Stop and KeepUnit when the unit failed only because a write the
// layer took as made met a key another writer holds (TableLayer::
// RunUnitAgain): the unit has been dropped without a word and the report
// put back, and the loop that began it runs the loan again.
struct UnitAgain {};

// Run-local data, named as the routines use it (LOC.SQL, LOC.TOTAL, ...).
// The working dates (F_INTERES, F_HASTA, F_MAX_VAC, F_BUSCA, F_INI_PRD,
// F_FIN_PRD) and the day count DIAS_PRD are day numbers held as REAL, as
// the routines keep them: every value put in them comes from a Date field
// or from whole-day arithmetic on one, so they compare as the Dates they
// hold; a Date field is set from one through WholeDays (postings.cc) and
// interest_date.cc reads them as days through Day. They are not printed.
struct Locals {
  uint8_t DEBUG;           // the setting TOLVA:Debug: non-zero, the run writes trace lines
  CStr<10040> SQL;         // the statement in hand, built by SetSql, run by RunSql
  Str<255> LISTA_CIERRES;  // every kind's code, quoted: the reversal's delete of PCID
  // Snapshot of the loan's changeable columns before the postings: what
  // the loan's MSP entry in the journal saves (KeepLoanBeforePostings).
  CStr<2> IND_PAG;   // MSP.IND_PAG
  double Acum_IC;    // MSP.ACUM_IC
  double Acum_Seg;   // MSP.ACUM_SEG
  double Monto_T;    // MSP.MONTO_T
  Date F_Ult_Int;    // MSP.F_ULT_INT
  double Acum_Pag;   // MSP.ACUM_PAG
  Date F_Ult_Dscto;  // MSP.F_ULT_DSCTO
  // The concept map's entry being built (CARGA_QCMP, AGREGA_QCMP).
  CStr<5> CONCEPTO;  // its concept code
  CStr<5> TIPO;      // its kind (K, KC, I, IM, S, P)
  Str<3> CUOTA;      // the loan's last installment number (ULTIMA_CUOTA)
  // Working variables.
  int32_t TOTAL;       // what the progress counts up to, 0 when not known
  int32_t CONTADOR;    // what it has counted so far
  double VLR_CAPITAL;  // the loan's capital posted this period, to its PCD credit
  double VLR_INTERES;  // its interest posted, to PCD.VLR_INT
  double VLR_DEBITO;   // its interest capitalised, to its PCD debit
  int32_t MODIFICADO;  // 1 once a posting changed MSP: the loan is written back
  double F_INTERES;    // the interest date FECHA_RTPNI leaves (a day)
  double VALOR_RESTA;  // what is left of the movement APLICA_LIB spreads
  double PENDIENTE;    // what the installment in LIB still owes
  int32_t CONTROLA;    // 0: the installment is taken even owing nothing (R, P)
  int32_t I;           // the place in LIBT of the installment added again, from 1
  double F_HASTA;      // the latest vacation return, then moved to a boundary (a day)
  double F_MAX_VAC;    // the latest counted vacation return (a day)
  double FRACCION;     // how far into its period F_HASTA falls, 0 to 1
  double F_BUSCA;      // the day whose CPR period BUSCA_PERIODO looks for
  double F_INI_PRD;    // the first day of that period
  double DIAS_PRD;     // the number of its days
  double F_FIN_PRD;    // its last day
  double PCD_DEBITO;   // the amount lent, a new loan's first debit (else 0)
  int32_t FIN_PCD;     // 1 once the loan's PCD rows are read to their end
  double SALDO_FIN;    // the closing balance of the PCD row before, chained on
  int32_t NUM_PCID;    // the count of the period's PCID rows (CUENTA_PCID)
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

// The period amounts of a loan by kind, in the slots the routines number
// 1 to 6 (WVALOR[1] ... WVALOR[6], as the trace lines show them): the sum of
// the period's movements of each kind the concept map gives (QCMP.TIPO).
enum Slot : int {
  kCapital = 1,          // K: capital repaid, added to MSP.ACUM_PAG
  kCapitalised = 2,      // KC: interest capitalised, added to MSP.MONTO_T
  kInterest = 3,         // I: interest paid, added to ACUM_PAG, MONTO_T and ACUM_IC
  kArrearsInterest = 4,  // IM: arrears interest, summed and traced, posted nowhere
  kInsurance = 5,        // S: insurance, added to MSP.ACUM_SEG
  kPaid = 6,             // P: any amount marks the loan paid (MSP.IND_PAG "2")
};
inline constexpr int kSlotCount = 6;
struct Slots {
  std::array<double, kSlotCount> v{};
  double& operator[](int i) { return v[static_cast<std::size_t>(i - 1)]; }
  double operator[](int i) const { return v[static_cast<std::size_t>(i - 1)]; }
};

// What RunSql does with a statement that failed, as each routine asks
// (run/statement.cc); the user may end the run at every Stop.
enum class Variant {
  A,  // Stop with the failure's text and the database's words
  B,  // the same with the routine's label between them, the statement on the clipboard
  C,  // as B, the statement also shown after the database's words
  D,  // no stop: a trace line and a message, as the journal's delete has them
};

// A kind of journal entry (data/entry_kinds.h), as the reversal's undo takes it.
struct KindDef;
enum class EntryKind : uint8_t;

struct Run {
  explicit Run(const HostContext& context);

  // Host context: what the host lends the call, for its length.
  Globals& GLO;            // the host globals: the payroll's kind, the dates set for it
  Records& R;              // the record buffers below, as one
  TableLayer& db;          // the database, through the layer of its backend
  Console& console;        // the user: progress, messages, the question after a failure
  Settings& settings;      // the named settings (TOLVA:Debug)
  Clock& clock;            // the time of the journal's stamps
  RunReport* report;       // the counts the host is told, or none
  const ModuleData& QMAM;  // blanks set at load, never assigned

  // The host's record buffers, one per table: a read fills the table's
  // buffer, a write writes it.
  MSPRecord& MSP;        // the loan in hand
  HIPRecord& HIP;        // its history row
  EMPRecord& EMP;        // its employee
  LIBRecord& LIB;        // an installment of its schedule
  PCDRecord& PCD;        // a row of its account by payroll period
  MLQRecord& MLQ;        // a movement of the period's payroll
  CMPRecord& CMP;        // the concept codes of a loan class
  CPTRecord& CPT;        // a payroll concept
  CNMRecord& CNM;        // a payroll class
  CPRRecord& CPR;        // a period of the payroll calendar
  VACRecord& VAC;        // a vacation of the employee
  FPFRecord& FPF;        // a payment form
  PMPRecord& PMP;        // the loan module's parameters
  PCIRecord& PCI;        // the close process's control row
  WDUMRecord& WDUM;      // a single-column result (a count, a greatest stamp)
  RRURecord& RRU;        // a trace line
  PCIDRecord& PCID;      // a journal entry, as read or written
  KVMSPRecord& KVMSP;    // the whole row of a loan the close removed
  KVDONERecord& KVDONE;  // a loan closed, kept for a close that resumes

  // Run-local data.
  Locals LOC;                   // the working variables
  PCIDRecord LOCPCID;           // the journal entry being built, stored by GRABA_PCID
  ConceptMap QCMP;              // the concept map of the loan classes (CARGA_QCMP)
  std::vector<LIBRecord> LIBT;  // the replaced ("R") installments, to be added again
  LIBRecord LIBT_RECORD;        // the entry of LIBT in hand
  Slots WVALOR;                 // the period's amounts of the loan in hand, by kind

  // Entry procedure (run/entry.cc).
  // The setting TOLVA:Debug into LOC.DEBUG; REVERSA or the forward close,
  // as PCI.REVERSAR says.
  void KVALT();
  void FINALIZA();     // the progress text emptied and the concept map released

  // Progress and trace (run/progress.cc).
  void ShowProgress(std::string_view text);
  void CountProgress(std::string_view text);
  // Counts one more of LOC.TOTAL without showing anything.
  void StepProgress();
  // A selection read to its end: what it went through becomes LOC.TOTAL
  // (when there is one), shown by the next progress text.
  void EndProgressAtCount();
  // LOC.TOTAL from the count of the loans of MSP,EMP the condition selects
  // (" WHERE ..." as the selection has it), LOC.CONTADOR back to 0; without
  // the count the progress is shown without a total.
  void CountLoans(std::string_view where);
  void ResetProgress(std::string_view text);
  void TraceLine(std::initializer_list<std::string_view> pieces);
  void ErrorLine(std::initializer_list<std::string_view> pieces);
  // Writes the lines the unit that just ended held back (when `written`,
  // its writes stand), or forgets them.
  void EndUnitTrace(bool written);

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
  // The loan in MSP as one unit: begun, `work` done and kept, or dropped as
  // a failed step says. A unit the layer asks to be run again is run again
  // from the loan as selected, a few times at most.
  template <class Work>
  void InUnit(bool marking, Work&& work) {
    const MSPRecord selected = MSP;
    if (!BeginUnit(marking)) return;
    for (int again = 0;; ++again) {
      try {
        work();
        KeepUnit();
        return;
      } catch (const UnitDropped&) {
        // Rolled back whole and said so.
        return;
      } catch (const UnitAgain&) {
        MSP = selected;
        unit_again_left_ = again + 2 < kUnitAgain;
        if (!BeginUnit(marking)) return;
      }
    }
  }
  // The runs of one unit at most, the first included, when the layer asks
  // for it to be run again.
  static constexpr int kUnitAgain = 3;
  // Keeps the unit's writes; false when they could not be kept (shown and
  // counted, the report's counters restored).
  bool KeepUnit();
  // Rolls the unit back, restores the report's counters as they were when
  // it began and counts the loan as not closed (or not marked); the note
  // that says so is shown by ShowDropped.
  void DropUnit();
  void ShowDropped();
  // When the layer asks for the open unit to be run again (and it may be):
  // drops it, puts the report back as it was when the unit began and
  // throws UnitAgain; else does nothing.
  void UnitAgainIfAsked();
  // The end of the message of a step that failed inside the unit: the stop
  // drops the whole unit, and the note shown after it says what stands,
  // so the step tells no outcome of its own ("so the close of the loan
  // stops here.").
  std::string UnitStops() const;
  // The unit, dropped, is to be run again: the report put back as it was
  // when it began, the retry counted, and UnitAgain thrown.
  [[noreturn]] void RunAgain();
  // Reads the loan in MSP again by its key, locked for the unit, so that
  // the unit works on the row as it stands now. False when the loan is no
  // longer there (said so); a read that failed stops.
  bool ReadLoanAgain(std::string_view outcome);
  // Reads the next loan of the selection in MSP; false at its end or when
  // it broke off (ReadToEnd tells which). A row holding a value its field
  // cannot hold is passed: the loan is counted and shown as not closed (or
  // not marked), and the selection goes on.
  bool NextSelected(bool marking);
  // Whether the loan in MSP is of an employee of this call's partition.
  bool InPartition() const;

  // Statements and their failures (run/statement.cc).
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

  // Journal writer (journal/writer.cc). ULTIMO_CNSPCID reads the greatest
  // stamp in PCID (through WDUM), once at the start of a forward run, so
  // that the run stamps after it; false (shown) when it could not be read.
  bool ULTIMO_CNSPCID();
  // Each returns whether the entry was stored: a change whose entry could
  // not be is not made.
  bool GRABA_PCID();      // inserts LOCPCID, stamped and with the period, into PCID
  bool NUEVO_CNSPCID();   // inserts PCID under a new stamp, again while it is taken
  bool COPIA_LIB_PCID();  // LIB's installment into LOCPCID, then GRABA_PCID
  // Counts the period's PCID rows (LOC.NUM_PCID); none written by the
  // forward run: the empty-run marker.
  void CUENTA_PCID();
  // Starts LOCPCID afresh as an entry of `kind` naming the loan in MSP.
  void LoanEntry(EntryKind kind);

  // The journal's selection of the period in hand: the process and payroll
  // period pieces that follow the first fragment of its statements
  // (journal/period.cc).
  std::string PeriodPieces();

  // Reversal (journal/reversal.cc).
  void REVERSA();  // undoes the period's PCID entries newest first, then deletes them
  // The undo of an entry of a loan account; true when the row was written back.
  // Whether the account row was written back; `already` tells a row found
  // as the entry holds it from one missing.
  bool REVERSA_PCD(const KindDef& kind, bool& already);
  bool UndoEntry(std::string_view code);  // one PCID entry, by its stored kind (CIERREDE)
  // What an undo did with its entry, for the summary: wrote its row back,
  // found the row already as the entry holds it (nothing to undo), passed
  // it over (its row missing), or neither (a read or a rebuild failed,
  // shown and counted).
  enum class Undone { kWritten, kAlready, kPassedOver, kLeft };
  // The undo of each kind, for the entry in PCID (see data/entry_kinds.h).
  Undone UndoLoanChange(const KindDef& kind);
  Undone UndoLoanRemoval();
  // A removed loan with neither its whole row nor its history row: there
  // already, or not rebuilt (shown and counted, the entries then kept).
  Undone LoanNotRebuilt();
  Undone UndoInstallment(const KindDef& kind);
  // After an undo write: false (and the failure shown and counted) when it
  // failed for another reason than its row being there already.
  bool Undid(Table t, std::string_view op, std::string_view row);
  // The same as an undo's outcome: written, already as the entry holds it
  // (the row there already), or neither (a failure, shown and counted).
  Undone UndoWritten(Table t, std::string_view op, std::string_view row);
  // After a keyed read of an undo that found no row: true when the row is
  // absent; false (and the failure shown and counted) when the read failed.
  bool Absent(Table t, std::string_view row);
  // The loan and the installment of the entry in PCID, named for messages.
  std::string Loan() const;
  std::string EntryInstallment() const;
  void COPIA_PCID_LIB();  // PCID's installment columns into LIB
  // Tells the installments put back whose loan is not there at the end.
  void ReportWithoutLoan();

  // Forward close (close/). Each line names the tables a routine reads and
  // writes and the LOC fields it leaves for the next.
  // loan_pass.cc: OTROS_PAGOS, then every loan of the payroll (MSP joined
  // with EMP) in its unit; LOC.TOTAL and LOC.CONTADOR count the progress.
  void PASADA_PRESTAMOS();
  // The condition of the payroll's loans, " WHERE ..." over MSP,EMP.
  std::string PayrollLoansWhere();
  void SelectPayrollLoans(std::string_view where);  // runs the selection on MSP
  void CloseEachSelected();   // reads the selection, one unit of work per loan
  // One loan of the selection, in its unit: removal, or the postings from
  // MLQ, the write-back of MSP, HIP and the account in PCD. True when the
  // loan was closed (removed or brought up to date).
  bool CloseLoan();
  // Whether the loan in MSP was closed by a run this one resumes.
  bool ClosedBefore() const;
  // The closed loan of the unit kept in KVDONE under the run's id, when
  // the host keeps them; a failed insert stops (the unit is dropped).
  void KeepClosedLoan();
  bool RemovedAsPaidOff();        // MSP paid off: BORRA_PRESTAMO; true when removed
  bool ReadLoanEmployee();        // MSP's employee into EMP; false (shown) when not read
  bool RemovedAsInactive();       // EMP inactive and PMP.DEL_PREST "S": BORRA_PRESTAMO
  void KeepLoanBeforePostings();  // MSP's changeable columns into LOC's snapshot
  // The changed loan (LOC.MODIFICADO) journalled from LOC's snapshot and MSP
  // written back; false when either failed.
  bool WriteBackChangedLoan();
  void CARGA_QCMP();   // concept_map.cc: CMP into QCMP, one entry per class and concept
  void AGREGA_QCMP();  // adds QCMP's entry buffer to the map, unless it is there
  // Looks the entry buffer's class and concept up in the concept map; the
  // error state reports absence. Found: the buffer holds the entry.
  void GetQcmp();
  // period_values.cc: the period's MLQ movements of the loan in MSP summed
  // into WVALOR by kind, each handed to APLICA_LIB.
  void VALORES_MLQ();
  // installments.cc: the movement in MLQ spread over the loan's open LIB
  // installments of QCMP.CONCEPTO (LOC.VALOR_RESTA what is left of it);
  // replaced "R" installments are kept in LIBT and added again.
  void APLICA_LIB();
  void SelectOpenInstallments();  // runs the selection of the open installments on LIB
  void ApplyToInstallment();      // the installment in LIB: paid, replaced or passed
  void PayInstallment();          // pays LIB up to LOC.PENDIENTE out of LOC.VALOR_RESTA
  void ReplaceAssociated();       // an unpaid LIB of an associated concept takes MLQ.VALOR
  void WriteInstallmentBack();    // writes LIB back and counts it
  void AddReplacedAgain();        // every LIBT entry added under the loan's next number
  void AddInstallmentAgain();     // the installment in LIB under the number after LOC.CUOTA
  // Whether LIB's number is free to insert under; a taken or unread one is
  // shown with `named` and false is returned. LIB is left as it was.
  bool NumberVacant(const std::string& named);
  bool ULTIMA_CUOTA();              // LIB's last number into LOC.CUOTA; false when not all read
  std::string Installment() const;  // the installment in LIB, named for messages
  // postings.cc: WVALOR's slots posted to MSP; LOC.MODIFICADO says it changed.
  void POSTEA_PAGADO();      // kPaid: MSP.IND_PAG "2"
  void POSTEA_CAPITAL();     // kCapital: MSP.ACUM_PAG, F_ULT_DSCTO; LOC.VLR_CAPITAL
  void POSTEA_CAPITALIZA();  // kCapitalised: MSP.MONTO_T; LOC.VLR_DEBITO
  // kInterest: MSP.ACUM_PAG, MONTO_T, ACUM_IC, F_ULT_INT; LOC.VLR_INTERES.
  void POSTEA_INTERES();
  void POSTEA_SEGURO();      // kInsurance: MSP.ACUM_SEG
  void ESPEJO_HIP();         // history_mirror.cc: MSP copied by name into HIP, inserted or updated
  // loan_removal.cc: MSP journalled, kept whole in KVMSP and deleted, then
  // its LIB installments (BORRA_CUOTAS, each journalled and deleted).
  void BORRA_PRESTAMO();
  void BORRA_CUOTAS();
  // interest_date.cc: LOC.F_INTERES from the employee's VAC rows when the
  // interest concept (CMP, CPT) is calculated by RTPNI, moved to a CPR
  // period boundary when CNM asks; GLO.F_INICIAL and F_FINAL set.
  void FECHA_RTPNI();
  // The latest counted VAC return into LOC.F_MAX_VAC; false when not all read.
  bool RANGO_VAC();
  bool BUSCA_PERIODO();  // the CPR period holding LOC.F_BUSCA into LOC.F_INI_PRD, F_FIN_PRD
  void AJUSTA_FECHAS();  // LOC.F_HASTA moved to the nearer boundary of its period
  // loan_account.cc: the period's PCD row of the loan created or increased
  // from LOC.VLR_*; false when it was left alone for a read that failed.
  bool ACTUALIZA_PCD();
  void ENCADENA_SALDOS();  // each later PCD row of the loan opens with the one before's close
  std::string AccountRow() const;  // the account row in PCD, named for messages
  void SIGUIENTE_PCD();    // the next PCD row, LOC.FIN_PCD 1 at the end
  // other_payments.cc: loans of other payrolls with MSP.IND_PAG "1" whose
  // FPF payment form is not "N" are marked "2", journalled first.
  void OTROS_PAGOS();
  void MARCA_OTRO_PAGO();

  // The latest vacation end has been computed in this run, and for whom.
  bool vacations_read_ = false;
  std::string vacations_of_;
  // Undo steps of this reversal that failed (a write, a read, a loan that
  // could not be rebuilt): the entries are then kept.
  int32_t undo_failures_ = 0;
  // The stamps of the removed installments this reversal put back, by
  // loan: those whose loan is not there at its end are told.
  std::map<std::string, std::vector<CStr<21>>> put_back_;
  bool interrupted_ = false;
  // The share of the payroll this call closes (the whole by default).
  Partition part_{};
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
  bool unit_again_left_ = true;  // the unit may still be run again
  std::string unit_drop_failed_;  // why the unit could not be dropped, once tried
  // The trace lines of the open unit, written once it has ended (see
  // ErrorLine in run/progress.cc).
  std::vector<std::string> unit_trace_;

  // What of the report the database keeps (run/unit.cc), for a layer that
  // commits kept units in groups and may lose the one not committed yet:
  // the report as it stood when the layer had last committed a group, its
  // count of groups then, and the units kept since (closed, marked).
  RunReport kept_report_;
  uint64_t kept_groups_ = 0;
  int64_t kept_since_[2] = {0, 0};
  // Batches (TableLayer::SetBatches): the loans as selected of the units
  // kept since the layer last committed, so that a batch the database
  // rolled back is run again loan by loan.
  struct KeptUnit {
    MSPRecord selected;
    bool marking = false;
  };
  std::vector<KeptUnit> batch_kept_;
  bool batching_ = false;        // the layer batches the units of this pass
  bool batches_paused_ = false;  // off for the unit in hand, after a lost batch
  bool running_again_ = false;   // the units of a lost batch are being run again
  MSPRecord unit_selected_{};
  // Turns batches on for a pass over loans, and off at its end, after
  // the last batch is committed (and run again, if the database lost it).
  void BeginBatches();
  void EndBatches();
  // When the layer lost a batch: the report put back to what the database
  // keeps, and each unit of the batch run again with batches off; true
  // when it was.
  bool RunBatchAgain();
  // The units of the passes, as InUnit runs them.
  void CloseSelectedLoan();
  void MarkSelectedLoan();
  // What the database keeps of the report's counts of written rows, set
  // back into the report.
  void PutBackKept();
  // An entry's tallies of its kind before the reversal undid it.
  struct EntryTally {
    std::string kind;  // its code; empty without a report
    std::optional<int64_t> undone, passed_over, already;
  };
  // At a point between the run's steps: once the layer has committed a
  // group since the last such point, the report is what the database keeps.
  void NoteCommitted();
  // Takes the report now for what the database keeps.
  void TakeKept();
  // The tallies of the entry in PCID, for NoteCommittedBefore.
  EntryTally TallyOf(std::string_view code) const;
  // The layer committed a group within the entry `tally` was taken before:
  // what is kept is the report before the entry, part of whose undo may be
  // in the group after it.
  void NoteCommittedBefore(const EntryTally& tally);
  // At the run's end: when the database rolled back a group the layer had
  // not committed, the report is put back to what it kept, and the loans
  // (or undos) it lost are counted as not done.
  void CountOnlyKept();
};

}  // namespace kvalt
