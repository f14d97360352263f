// The consistency checks. Everything is read inside one read-only
// transaction, so that a close running meanwhile cannot make two tables
// seem to disagree, and rows are read one at a time.
#include "admin/consistency_check.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "data/dates.h"
#include "data/text.h"
#include "host/open.h"
#include "admin/exit_status.h"
#include "admin/history_left.h"
#include "host/db/lossless.h"
#include "data/entry_kinds.h"

namespace kvalt {

std::string ValueText(const Column& c, const void* row) {
  switch (c.type) {
    case ColType::CSTRING:
    case ColType::STRING:
      return "'" + std::string(Clip(TextOf(c, row))) + "'";
    case ColType::DATE: {
      Date d = static_cast<Date>(IntegerOf(c, row));
      return d ? IsoDate(d) : "no date";
    }
    case ColType::REAL:
      return RealText(RealOf(c, row));
    default:
      return std::to_string(IntegerOf(c, row));
  }
}

bool SameValue(const Column& a, const void* ra, const Column& b, const void* rb) {
  switch (a.type) {
    case ColType::CSTRING:
    case ColType::STRING:
      return Clip(TextOf(a, ra)) == Clip(TextOf(b, rb));
    case ColType::REAL:
      return RealOf(a, ra) == RealOf(b, rb);
    default:
      return IntegerOf(a, ra) == IntegerOf(b, rb);
  }
}

namespace {

// A chained opening balance may differ from the balance before it by float
// noise, never by a cent.
constexpr double kBalanceTolerance = 0.005;

class Findings {
 public:
  Findings(std::FILE* out, int listed) : out_(out), listed_(listed) {}
  void Section(const char* name) {
    Close();
    section_ = name;
  }
  void Finding(const std::string& text) {
    ++findings_;
    if (in_section_++ < listed_) std::fprintf(out_, "  finding: %s\n", text.c_str());
  }
  void Note(const std::string& text) {
    ++notes_;
    if (notes_in_section_++ < listed_) std::fprintf(out_, "  note: %s\n", text.c_str());
  }
  // `n` notes told in one line.
  void Notes(int64_t n, const std::string& text) {
    notes_ += n;
    if (notes_in_section_++ < listed_) std::fprintf(out_, "  note: %s\n", text.c_str());
  }
  void Close() {
    if (in_section_ > listed_)
      std::fprintf(out_, "  ... and %d more finding%s of %s\n", in_section_ - listed_,
                   in_section_ - listed_ == 1 ? "" : "s", section_);
    if (notes_in_section_ > listed_)
      std::fprintf(out_, "  ... and %d more note%s of %s\n", notes_in_section_ - listed_,
                   notes_in_section_ - listed_ == 1 ? "" : "s", section_);
    in_section_ = 0;
    notes_in_section_ = 0;
  }
  int64_t findings() const { return findings_; }
  int64_t notes() const { return notes_; }

 private:
  std::FILE* out_;
  int listed_;
  const char* section_ = "";
  int in_section_ = 0;
  int notes_in_section_ = 0;
  int64_t findings_ = 0;
  int64_t notes_ = 0;
};

// Loans of the payroll, when the scope names one, as a condition on a
// table's employee column.
void OfPayroll(SqlText& sql, const JournalScope& s, const char* employee_column) {
  if (!s.payroll()) return;
  sql << " AND " << employee_column << " IN (SELECT EMP.EMPLEADO FROM EMP WHERE EMP.TIPO_NOM = ";
  sql.Value(s.payroll_type);
  sql << " AND EMP.CLASE_NOM = ";
  sql.Value(s.payroll_class);
  sql << ")";
}

// Rows the other checks pass over: each is named by the first.
void PassedOver(const std::string&) {}

// Every row of the payroll's tables (or of every payroll) and of the tables
// every close reads, for values their fields cannot hold: a close refuses
// them where it meets them, and this names each one beforehand.
std::string CheckValues(TableLayer& db, Records&, const JournalScope& scope, Findings& f,
                        std::FILE* out) {
  struct Of {
    Table table;
    const char* employee_column;  // nullptr: read whole
  };
  const Of tables[] = {{Table::MSP, "MSP.EMPLEADO"}, {Table::HIP, "HIP.EMPLEADO"},
                       {Table::EMP, "EMP.EMPLEADO"}, {Table::LIB, "LIB.EMPLEADO"},
                       {Table::PCD, "PCD.EMPLEADO"}, {Table::MLQ, "MLQ.EMPLEADO"},
                       {Table::VAC, "VAC.EMPLEADO"}, {Table::CPR, nullptr},
                       {Table::CMP, nullptr},        {Table::CPT, nullptr},
                       {Table::CNM, nullptr},        {Table::FPF, nullptr},
                       {Table::PMP, nullptr},        {Table::PCI, nullptr}};
  int64_t read = 0, unfit = 0;
  for (const Of& o : tables) {
    const std::string name(Dictionary(o.table).name);
    SqlText sql(db);
    sql << "SELECT * FROM " << name << " WHERE 1 = 1";
    if (o.employee_column) OfPayroll(sql, scope, o.employee_column);
    std::string e = ReadRows(
        db, o.table, sql, "table " + name, [&] { ++read; },
        [&](const std::string& words) {
          ++read;
          ++unfit;
          // The words a close would stop with, less what it would do.
          std::string finding = words;
          if (finding.ends_with(kRowNotUsed)) finding.resize(finding.size() - kRowNotUsed.size());
          // The glosses follow on a line of their own: the finding's line
          // ends with the layer's words, as a close says them.
          const std::string glosses = GlossesNamed(o.table, finding);
          f.Finding(glosses.empty() ? finding : finding + "\n           " + glosses);
        });
    if (!e.empty()) return e;
  }
  f.Close();
  std::fprintf(out, "  %lld rows read; %lld hold values their fields cannot hold%s\n",
               static_cast<long long>(read), static_cast<long long>(unfit),
               unfit ? " (the checks below pass over them)" : "");
  return {};
}

// A loan that differs from its history row exactly as a reversal recorded
// leaving it, with no journal entry naming it since: counted by the
// reversal's run, for a note. A difference in anything else, or after a
// close has been at the loan again, stays a finding.
bool LeftByAReversal(const std::map<std::string, LeftByReversal>& left, const MSPRecord& loan,
                     const HIPRecord& history, std::map<std::string, int64_t>& by_run) {
  const auto found = left.find(std::string(Clip(loan.N_PRESTAMO)));
  if (found == left.end() || found->second.named_since) return false;
  if (HistoryDifference(loan, history) != found->second.difference) return false;
  ++by_run[found->second.run_id];
  return true;
}

std::string CheckHistory(TableLayer& db, Records& r, const JournalScope& scope, Findings& f,
                         std::FILE* out, const std::map<std::string, LeftByReversal>& left) {
  // The pairs of columns by name: the history lists the loan's columns in
  // its own order and lacks one.
  std::vector<std::pair<const Column*, const Column*>> pairs;
  for (const Column& h : Dictionary(Table::HIP).columns)
    for (const Column& m : Dictionary(Table::MSP).columns)
      if (m.name == h.name) pairs.emplace_back(&m, &h);
  SqlText sql(db);
  sql << "SELECT * FROM MSP WHERE 1 = 1";
  OfPayroll(sql, scope, "MSP.EMPLEADO");
  sql << " ORDER BY MSP.N_PRESTAMO";
  int64_t compared = 0, without = 0;
  std::map<std::string, int64_t> reversed;  // loans left so, by the reversal's run
  std::string keyed_error;
  std::string e = ReadRows(db, Table::MSP, sql, "the loans", [&] {
    Clear(r.HIP);
    r.HIP.N_PRESTAMO = r.MSP.N_PRESTAMO;
    if (db.FetchByKey(Table::HIP, Key::HIPLLAVE) != 0) {
      if (db.ErrorCode() == kNoRow)
        ++without;
      else if (db.ErrorCode() != kBadValue && keyed_error.empty())
        keyed_error = "cannot read a history row: " + db.ErrorText();
      return;
    }
    ++compared;
    std::string diff;
    for (const auto& [m, h] : pairs) {
      if (SameValue(*m, &r.MSP, *h, &r.HIP)) continue;
      if (!diff.empty()) diff += ", ";
      diff += std::string(m->name) + " (" + std::string(m->gloss) + ": loan " +
              ValueText(*m, &r.MSP) + ", history " + ValueText(*h, &r.HIP) + ")";
    }
    if (!diff.empty() && !LeftByAReversal(left, r.MSP, r.HIP, reversed))
      f.Finding("loan " + std::string(Clip(r.MSP.N_PRESTAMO)) + " of employee " +
                std::string(Clip(r.MSP.EMPLEADO)) + ": its history row differs in " + diff);
  }, PassedOver);
  if (e.empty()) e = keyed_error;
  if (!e.empty()) return e;
  int64_t as_reversed = 0;
  for (const auto& [run, loans] : reversed) {
    as_reversed += loans;
    f.Notes(loans, std::to_string(loans) + " loan" + (loans == 1 ? " differs" : "s differ") +
                       " from " + (loans == 1 ? "its history row" : "their history rows") +
                       " only as reversal run " + run +
                       " left them: a reversal puts the loan's journalled columns back and "
                       "leaves its history row as the close mirrored it");
  }
  f.Close();
  std::fprintf(out, "  %lld loans compared with their history rows; %lld have none yet",
               static_cast<long long>(compared), static_cast<long long>(without));
  if (as_reversed > 0)
    std::fprintf(out, "; %lld differ only as a reversal left them",
                 static_cast<long long>(as_reversed));
  std::fprintf(out, "\n");
  return {};
}

std::string CheckChains(TableLayer& db, Records& r, const JournalScope& scope, Findings& f,
                        std::FILE* out) {
  // The order in which the close chains a loan's rows.
  SqlText sql(db);
  sql << "SELECT * FROM PCD WHERE 1 = 1";
  OfPayroll(sql, scope, "PCD.EMPLEADO");
  sql << " ORDER BY PCD.EMPLEADO, PCD.CLASE_PRE, PCD.N_PRESTAMO, PCD.TIPO_NOM, PCD.CLASE_NOM, "
         "PCD.ANO_PRO, PCD.MES_PRO, PCD.PERIODO";
  int64_t chains = 0, rows = 0;
  std::string chain;  // employee, class and loan of the chain in hand
  double closing = 0;
  std::string before;  // the row before, for the finding
  const PCDRecord& p = r.PCD;
  auto where = [&] {
    return std::string(Clip(p.TIPO_NOM)) + "/" + std::string(Clip(p.CLASE_NOM)) + " " +
           std::string(Clip(p.ANO_PRO)) + "/" + std::string(Clip(p.MES_PRO)) + "/" +
           std::string(Clip(p.PERIODO));
  };
  std::string e = ReadRows(db, Table::PCD, sql, "the loan accounts", [&] {
    ++rows;
    std::string key = std::string(Clip(p.EMPLEADO)) + '\x1f' + std::string(Clip(p.CLASE_PRE)) +
                      '\x1f' + std::string(Clip(p.N_PRESTAMO));
    if (key != chain) {
      // The first row's opening balance is the chain's start, whatever it is.
      chain = key;
      ++chains;
    } else if (std::fabs(p.SLD_INI - closing) > kBalanceTolerance) {
      f.Finding("account of loan " + std::string(Clip(p.N_PRESTAMO)) + " of employee " +
                std::string(Clip(p.EMPLEADO)) + ": the row of " + where() + " opens with " +
                RealText(p.SLD_INI) + " but the row before it (" + before + ") closes with " +
                RealText(closing));
    }
    closing = p.SLD_INI + p.VLR_DBT - p.VLR_CRD;
    before = where();
  }, PassedOver);
  if (!e.empty()) return e;
  f.Close();
  std::fprintf(out, "  %lld account rows in %lld chains\n", static_cast<long long>(rows),
               static_cast<long long>(chains));
  return {};
}

std::string CheckInstallments(TableLayer& db, Records& r, const JournalScope& scope, Findings& f,
                              std::FILE* out) {
  SqlText sql(db);
  sql << "SELECT * FROM LIB WHERE LIB.ACUM_PAG > LIB.VALOR";
  OfPayroll(sql, scope, "LIB.EMPLEADO");
  sql << " ORDER BY LIB.N_PRESTAMO, LIB.CUOTA_P";
  int64_t over = 0;
  std::string e = ReadRows(db, Table::LIB, sql, "the installments", [&] {
    ++over;
    f.Finding("installment " + std::string(Clip(r.LIB.CUOTA_P)) + " of loan " +
              std::string(Clip(r.LIB.N_PRESTAMO)) + ": paid " + RealText(r.LIB.ACUM_PAG) +
              ", more than its amount " + RealText(r.LIB.VALOR));
  }, PassedOver);
  if (!e.empty()) return e;
  f.Close();
  std::fprintf(out, "  %lld installment%s paid beyond their amount\n", static_cast<long long>(over),
               over == 1 ? "" : "s");
  return {};
}

// Installments whose loan is not there: no close selects them and no
// reversal puts a loan under them. One finding per loan.
std::string CheckOrphans(TableLayer& db, Records& r, const JournalScope& scope, Findings& f,
                         std::FILE* out) {
  SqlText sql(db);
  sql << "SELECT * FROM LIB WHERE NOT EXISTS (SELECT MSP.N_PRESTAMO FROM MSP WHERE "
         "MSP.N_PRESTAMO = LIB.N_PRESTAMO)";
  OfPayroll(sql, scope, "LIB.EMPLEADO");
  sql << " ORDER BY LIB.N_PRESTAMO, LIB.CUOTA_P";
  int64_t installments = 0, loans = 0;
  std::string loan, employee, numbers;
  int64_t of_loan = 0;
  auto flush = [&] {
    if (of_loan == 0) return;
    ++loans;
    f.Finding("loan " + loan + " of employee " + employee + " does not exist, but " +
              std::to_string(of_loan) + " installment" + (of_loan == 1 ? "" : "s") +
              " of it do" + (of_loan == 1 ? "es" : "") + ": " + numbers);
    of_loan = 0;
    numbers.clear();
  };
  std::string e = ReadRows(db, Table::LIB, sql, "the installments without a loan", [&] {
    ++installments;
    const std::string this_loan(Clip(r.LIB.N_PRESTAMO));
    if (of_loan > 0 && this_loan != loan) flush();
    loan = this_loan;
    employee = std::string(Clip(r.LIB.EMPLEADO));
    numbers += (of_loan++ ? ", " : "") + std::string(Clip(r.LIB.CUOTA_P));
  }, PassedOver);
  if (!e.empty()) return e;
  flush();
  f.Close();
  std::fprintf(out, "  %lld installment%s without their loan (%lld loan%s missing)\n",
               static_cast<long long>(installments), installments == 1 ? "" : "s",
               static_cast<long long>(loans), loans == 1 ? "" : "s");
  return {};
}

// A row the journal names, as its newest entry leaves it: present, or gone
// and meant to be put back by a reversal.
struct Named {
  const KindDef* kind = nullptr;
  std::string stamp;
  // The row's key, clipped, as the entry holds it in the columns the kinds'
  // table gives for its kind, in the order of the key's columns.
  std::vector<std::string> key;

  // The key's value the entry holds in `field` (a place in PCIDRecord);
  // the findings ask only for fields of the key their table gives.
  std::string_view Of(uint16_t field) const {
    for (std::size_t i = 0; i < kind->key_fields.size(); ++i)
      if (kind->key_fields[i] == field) return key[i];
    return {};
  }
};

// The tables whose rows the journal check knows how to tell of: a kind
// naming another would go unchecked.
constexpr bool NamesKnownTables() {
  return std::ranges::all_of(kEntryKinds, [](const KindDef& d) {
    return d.table == Table::MSP || d.table == Table::LIB || d.table == Table::PCD ||
           d.table == Table::PCID;
  });
}
static_assert(NamesKnownTables(), "the journal check tells of loans, installments and accounts");

// The journal's entries in scope, and of them the rows they name.
struct JournalRows {
  // By table and key: the rows of each table in the order of their keys.
  std::map<std::string, Named> rows;
  int64_t entries = 0;
  int64_t other = 0;  // of kinds the close does not write
};

std::string ReadNamedRows(TableLayer& db, Records& r, const JournalScope& scope, JournalRows& out) {
  SqlText sql(db);
  sql << "SELECT * FROM PCID WHERE 1 = 1";
  AddJournalConditions(sql, scope);
  sql << " ORDER BY PCID.CNSPCID";
  const TableDef& journal = Dictionary(Table::PCID);
  const PCIDRecord& e = r.PCID;
  return ReadRows(db, Table::PCID, sql, "the journal", [&] {
    ++out.entries;
    Named n;
    n.kind = FindKind(ClipUpper(e.CIERREDE));
    if (!n.kind) {
      ++out.other;
      return;
    }
    // The empty-run marker names no row but itself.
    if (n.kind->table == Table::PCID) return;
    n.stamp = std::string(Clip(e.CNSPCID));
    std::string at(Dictionary(n.kind->table).name);
    for (const uint16_t field : n.kind->key_fields) {
      n.key.emplace_back(Clip(TextOf(journal.columns[field], &e)));
      at += '\x1f' + n.key.back();
    }
    out.rows[at] = std::move(n);  // in stamp order: the newest entry stays
  });
}

// Whether the row its table's buffer names by key is there; a failure to
// read is kept in `error` (the first one only).
bool RowPresent(TableLayer& db, Table t, Key k, std::string& error) {
  // A row holding a value its field cannot hold is there all the same.
  if (db.FetchByKey(t, k) == 0 || db.ErrorCode() == kBadValue) return true;
  if (db.ErrorCode() != kNoRow && error.empty())
    error = "cannot read a named row: " + db.ErrorText();
  return false;
}

// Whether the row the entry names is there, named in its table's buffer by
// the key the entry holds.
bool NamedPresent(TableLayer& db, Records& r, const Named& n, std::string& error) {
  const Table t = n.kind->table;
  void* row = BufferOf(r, t);
  ClearRecord(t, row);
  const TableDef& table = Dictionary(t);
  const KeyDef& key = KeyOf(n.kind->key);
  for (std::size_t i = 0; i < key.columns.size(); ++i)
    SetText(table.columns[key.columns[i]], row, n.key[i]);
  return RowPresent(db, t, n.kind->key, error);
}

// A loan the close removed, and which is gone: the whole row the close kept
// is what a reversal rebuilds the loan from; a journal written before such
// rows were kept has only the history row.
void CheckRemovedLoanKept(TableLayer& db, Records& r, const Named& n, const std::string& entry,
                          const std::string& loan, Findings& f, std::string& error) {
  Clear(r.KVMSP);
  r.KVMSP.CNSPCID = n.stamp;
  if (RowPresent(db, Table::KVMSP, Key::KVMSPLLAVE, error) || !error.empty()) return;
  Clear(r.HIP);
  r.HIP.N_PRESTAMO = loan;
  if (!RowPresent(db, Table::HIP, Key::HIPLLAVE, error))
    f.Note(entry + ": loan " + loan +
           ", removed by the close, has neither its whole row kept nor a history "
           "row, so a reversal cannot re-create it nor put its installments back");
}

void CheckNamedLoan(TableLayer& db, Records& r, const Named& n, bool removed, bool here,
                    const std::string& entry, Findings& f, std::string& error) {
  const std::string loan(n.Of(PCIDRecord::kCNSDEMODULO));
  if (removed && here)
    f.Finding(entry + ": loan " + loan +
              ", removed by the close, exists again; a "
              "reversal would leave it as it is now");
  else if (removed)
    CheckRemovedLoanKept(db, r, n, entry, loan, f, error);
  else if (!here)
    f.Finding(entry + ": loan " + loan +
              " does not exist; a reversal would pass the "
              "entry over");
}

void CheckNamedInstallment(const Named& n, bool removed, bool here, const std::string& entry,
                           Findings& f) {
  const std::string loan(n.Of(PCIDRecord::kCNSDEMODULO));
  const std::string installment(n.Of(PCIDRecord::kCUOTA_P));
  if (removed && here)
    f.Finding(entry + ": installment " + installment + " of loan " + loan +
              ", removed by the close, exists again; a reversal would leave it as it is now");
  else if (!removed && !here)
    f.Finding(entry + ": installment " + installment + " of loan " + loan +
              " does not exist; a reversal would pass the entry over");
}

void CheckNamedAccount(const Named& n, bool here, const std::string& entry, Findings& f) {
  if (here) return;
  f.Finding(entry + ": the account row of loan " + std::string(n.Of(PCIDRecord::kCNSDEMODULO)) +
            " for payroll " + std::string(n.Of(PCIDRecord::kTIPO_NOM)) + "/" +
            std::string(n.Of(PCIDRecord::kCLASE_NOM)) + " period " +
            std::string(n.Of(PCIDRecord::kANO)) + "/" + std::string(n.Of(PCIDRecord::kMES)) + "/" +
            std::string(n.Of(PCIDRecord::kPERIODO)) +
            " does not exist; a reversal could not undo the entry");
}

// The row one entry names, against what a reversal would do with it.
void CheckNamed(TableLayer& db, Records& r, const Named& n, Findings& f, std::string& error) {
  const std::string entry = "journal entry " + std::string(n.kind->code) + " " + n.stamp;
  // The close removed the row, and a reversal inserts it again.
  const bool removed = n.kind->undo == Undo::InsertLoan || n.kind->undo == Undo::InsertInstallment;
  const bool here = NamedPresent(db, r, n, error);
  switch (n.kind->table) {
    case Table::MSP:
      CheckNamedLoan(db, r, n, removed, here, entry, f, error);
      break;
    case Table::LIB:
      CheckNamedInstallment(n, removed, here, entry, f);
      break;
    case Table::PCD:
      CheckNamedAccount(n, here, entry, f);
      break;
    default:  // no kind names a row of another table (see NamesKnownTables)
      break;
  }
}

std::string CheckJournal(TableLayer& db, Records& r, const JournalScope& scope, Findings& f,
                         std::FILE* out) {
  JournalRows journal;
  if (std::string e = ReadNamedRows(db, r, scope, journal); !e.empty()) return e;
  std::string error;
  for (const auto& [at, n] : journal.rows) {
    CheckNamed(db, r, n, f, error);
    if (!error.empty()) return error;
  }
  f.Close();
  std::fprintf(out, "  %lld entries naming %lld rows", static_cast<long long>(journal.entries),
               static_cast<long long>(journal.rows.size()));
  if (journal.other > 0)
    std::fprintf(out, "; %lld of kinds the close does not write",
                 static_cast<long long>(journal.other));
  std::fprintf(out, "\n");
  return {};
}

}  // namespace

int RunCheck(const CheckRequest& q, std::FILE* out) {
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenChecked(q.db, records, error);
  if (!backend) return Refuse(error);
  if (std::string e = backend->Begin(Backend::TransactionKind::kRead); !e.empty()) return Refuse(e);
  TableLayer& db = backend->tables();

  std::map<std::string, LeftByReversal> left;
  if (std::string e = ReadLeftByReversals(*backend, left); !e.empty()) {
    backend->Rollback();
    return Refuse("the check could not be completed: " + e);
  }
  std::fprintf(out, "check of %s in %s\n", q.scope.Describe().c_str(), backend->Describe().c_str());
  Findings f(out, q.listed);
  struct Step {
    const char* name;
    std::function<std::string(TableLayer&, Records&, const JournalScope&, Findings&, std::FILE*)>
        run;
  };
  const auto history = [&left](TableLayer& layer, Records& r, const JournalScope& scope,
                               Findings& found, std::FILE* to) {
    return CheckHistory(layer, r, scope, found, to, left);
  };
  const Step steps[] = {{"values their fields cannot hold", &CheckValues},
                        {"loans and their history rows", history},
                        {"loan-account chains", &CheckChains},
                        {"installments", &CheckInstallments},
                        {"installments and their loans", &CheckOrphans},
                        {"journal entries and the rows they name", &CheckJournal}};
  std::string failure;
  for (const Step& s : steps) {
    std::fprintf(out, "%s:\n", s.name);
    f.Section(s.name);
    failure = s.run(db, records, q.scope, f, out);
    if (!failure.empty()) break;
  }
  // Nothing was written; the transaction only held the tables still.
  backend->Rollback();
  if (!failure.empty()) return Refuse("the check could not be completed: " + failure);
  std::fprintf(out, "%lld finding%s, %lld note%s\n", static_cast<long long>(f.findings()),
               f.findings() == 1 ? "" : "s", static_cast<long long>(f.notes()),
               f.notes() == 1 ? "" : "s");
  return f.findings() > 0 ? kExitStopped : kExitDone;
}

}  // namespace kvalt
