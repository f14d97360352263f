// The close report: the run's journal entries tallied by loan, the rows they
// name read back, and the totals and lines written out for the administrator.
#include "admin/close_report.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "data/dates.h"
#include "data/text.h"
#include "data/entry_kinds.h"

namespace kvalt {

// What the entries of one loan say, on top of the line they become.
struct Touched {
  // Starts with only the loan and employee filled by Book::Add; the before and after images, the
  // outcome and the account word are added later. Both CollectCloseLines and ReversalLines::After
  // move it out at the end, so a book serves one report.
  LoanLine line;
  bool msp = false;           // LoanChanged
  bool removed = false;       // LoanRemoved
  bool marked = false;        // LoanMarked
  bool marked_first = false;  // the mark came before the loan's LoanChanged entry
  // An AccountCreated entry sets this and an AccountChanged entry sets put_pcd. A loan can have
  // both, and the report then tests add_pcd first.
  bool add_pcd = false;
  bool put_pcd = false;
  bool account_found_before = false;
  // Tells a row that was read with zero amounts from a row that is absent, which the amounts alone
  // cannot show.
  bool account_found_after = false;
  LoanValues entry_loan;        // the first LoanChanged entry's before-image
  std::string entry_ind_pag;    // the first LoanMarked entry's paid indicator
  AccountValues entry_account;  // the first AccountChanged entry's amounts
};

// The tally both reports share. The map holds positions in `touched` rather than pointers, because
// the vector moves its elements as it grows.
struct ReversalLines::Book {
  std::vector<Touched> touched;  // in the order the entries first name them
  std::map<std::string, std::size_t> by_loan;

  // Looks up with the same clipping Add applies to its key, so blank padding in a table column
  // does not hide a loan. Null when no entry named the loan; the pointer holds only until the next
  // Add.
  Touched* Find(std::string_view loan) {
    auto it = by_loan.find(std::string(Clip(loan)));
    return it == by_loan.end() ? nullptr : &touched[it->second];
  }

  // Folds one journal entry into its loan. Entries must arrive in stamp order, since the first
  // before-image of each sort is kept and later ones are ignored.
  void Add(const PCIDRecord& e) {
    const KindDef* kind = FindKind(ClipUpper(e.CIERREDE));
    // The empty-run marker names no loan; other kinds the close never writes.
    if (!kind || kind->kind == EntryKind::EmptyRun) return;
    const std::string loan(Clip(e.CNSDEMODULO));
    // The new index is touched.size() taken before the element is appended, so it is the position
    // the new element gets. With three loans known, a fourth is stored under 3.
    auto [it, fresh] = by_loan.try_emplace(loan, touched.size());
    if (fresh) {
      touched.emplace_back();
      touched.back().line.loan = loan;
      // Taken from the loan's first entry. ReadAccounts compares account rows with it and After
      // uses it as part of the account key.
      touched.back().line.employee = std::string(Clip(e.EMPLEADO));
    }
    Touched& t = touched[it->second];
    switch (kind->kind) {
      case EntryKind::LoanChanged:
        // A second change in the same run carries an intermediate image. If ACUM_PAG goes 100,
        // 150, 180, the entries hold 100 and 150; keeping the first gives a difference of 80, the
        // last would give 30.
        if (t.msp) break;
        t.msp = true;
        // Filled by position, in the order ValuesOf uses: F1 stands for F_ULT_DSCTO and F2 for
        // F_ULT_INT. A change of order in one place must be made in the other, or dates and
        // amounts are compared with the wrong column.
        t.entry_loan = {std::string(Clip(e.IND_PAG)), e.F1, e.ACUM_PAG, e.F2,
                        e.MONTO_T,                    e.ACUM_SEG, e.ACUM_IC};
        break;
      case EntryKind::LoanMarked:
        if (t.marked) break;
        t.marked = true;
        // True when no LoanChanged entry has been seen yet. CollectCloseLines needs it to know
        // which of the two entries holds the older paid indicator.
        t.marked_first = !t.msp;
        t.entry_ind_pag = std::string(Clip(e.IND_PAG));
        break;
      case EntryKind::LoanRemoved:
        t.removed = true;
        break;
      case EntryKind::InstallmentChanged:
        // Counts entries, not distinct installments: one installment changed twice in the run
        // counts 2.
        ++t.line.installments_changed;
        break;
      case EntryKind::InstallmentAdded:
        ++t.line.installments_added;
        break;
      case EntryKind::InstallmentRemoved:
        ++t.line.installments_removed;
        break;
      case EntryKind::AccountCreated:
        t.add_pcd = true;
        break;
      case EntryKind::AccountChanged:
        // As for the loan, only the first entry holds the amounts from before the run.
        if (t.put_pcd) break;
        t.put_pcd = true;
        t.entry_account = {e.VLR_DBT, e.VLR_CRD, e.VLR_INT};
        break;
      case EntryKind::EmptyRun:
        break;
    }
  }
};

namespace {

using Book = ReversalLines::Book;

// The loan row in the shape the journal's before-image is stored in, so that the two can be
// subtracted and compared column by column.
LoanValues ValuesOf(const MSPRecord& m) {
  return {std::string(Clip(m.IND_PAG)), m.F_ULT_DSCTO, m.ACUM_PAG, m.F_ULT_INT,
          m.MONTO_T,                    m.ACUM_SEG,    m.ACUM_IC};
}

AccountValues AmountsOf(const PCDRecord& p) { return {p.VLR_DBT, p.VLR_CRD, p.VLR_INT}; }

// The entries of the period, within the stamps of one run when given.
void OfPeriod(SqlText& sql, const CloseRequest& q, const RunReport* run) {
  // A condition that holds for every row, so each following one can begin with AND whether or not
  // a run is given.
  sql << "1 = 1";
  if (run) {
    // Both ends are inclusive: the run's first and last entries belong to it. Without a run, the
    // scope's conditions alone select the entries.
    sql << " AND PCID.CNSPCID >= ";
    sql.Value(run->first_stamp);
    sql << " AND PCID.CNSPCID <= ";
    sql.Value(run->last_stamp);
  }
  // The scope keeps the request's process code here, unlike the guard's count, which clears it to
  // see closes under any code.
  AddJournalConditions(sql, JournalScope::Of(q));
}

std::string ReadEntries(TableLayer& db, Records& r, const CloseRequest& q, const RunReport* run,
                        Book& book) {
  SqlText sql(db);
  sql << "SELECT * FROM PCID WHERE ";
  OfPeriod(sql, q, run);
  // This order is what makes "first entry" in Book::Add mean the earliest one.
  sql << " ORDER BY PCID.CNSPCID";
  return ReadRows(db, Table::PCID, sql, "the journal entries of the run",
                  [&] { book.Add(r.PCID); });
}

// The loans the entries name, as they stand.
std::string ReadLoans(TableLayer& db, Records& r, const CloseRequest& q, const RunReport* run,
                      Book& book, bool after) {
  // The subquery repeats the conditions ReadEntries used, so both see the same entries. A loan
  // that is gone yields no row and its image stays empty, which is how the callers recognise a
  // missing loan.
  SqlText sql(db);
  sql << "SELECT * FROM MSP WHERE MSP.N_PRESTAMO IN (SELECT PCID.CNSDEMODULO FROM PCID WHERE ";
  OfPeriod(sql, q, run);
  sql << ")";
  return ReadRows(db, Table::MSP, sql, "the loans of the run's journal entries", [&] {
    if (Touched* t = book.Find(r.MSP.N_PRESTAMO))
      (after ? t->line.after : t->line.before) = ValuesOf(r.MSP);
  });
}

// The codes of the kinds whose entries name a row of `t`, as literals of a
// statement's IN (...), in the table's order.
std::string CodesNaming(Table t) {
  // Built from the table of kinds, so a kind added there for this table is picked up without a
  // change here.
  std::string list;
  for (const KindDef& d : kEntryKinds)
    if (d.table == t) list += (list.empty() ? "" : ", ") + CodeLiteral(d.kind);
  return list;
}

// The period's account rows of the loans whose account the entries name.
std::string ReadAccounts(TableLayer& db, Records& r, const CloseRequest& q, const RunReport* run,
                         Book& book, bool after) {
  // The outer conditions choose the period's account rows, the subquery those whose loan has an
  // entry about an account. Both are needed: a loan may have account rows of other periods.
  SqlText sql(db);
  sql << "SELECT * FROM PCD WHERE PCD.TIPO_NOM = ";
  sql.Value(q.payroll_type);
  sql << " AND PCD.CLASE_NOM = ";
  sql.Value(q.payroll_class);
  sql << " AND PCD.ANO_PRO = ";
  sql.Value(q.year);
  sql << " AND PCD.MES_PRO = ";
  sql.Value(q.month);
  sql << " AND PCD.PERIODO = ";
  sql.Value(q.period);
  sql << " AND PCD.N_PRESTAMO IN (SELECT PCID.CNSDEMODULO FROM PCID WHERE ";
  OfPeriod(sql, q, run);
  sql << " AND PCID.CIERREDE IN (" << CodesNaming(Table::PCD) << "))";
  return ReadRows(db, Table::PCD, sql, "the loan-account rows of the run's journal entries", [&] {
    Touched* t = book.Find(r.PCD.N_PRESTAMO);
    // The employee is part of the account row's key, so a row of the same loan under another
    // employee is not the one the entries speak of.
    if (!t || Clip(r.PCD.EMPLEADO) != t->line.employee) return;
    if (after) {
      t->account_found_after = true;
      t->line.account_after = AmountsOf(r.PCD);
    } else {
      t->account_found_before = true;
      t->line.account_before = AmountsOf(r.PCD);
    }
  });
}

// Float noise of the differences (1e-10 of a peso) is not an amount.
double Amount(double v) {
  // Rounds to six decimals: 0.1 + 0.2 - 0.3 leaves about 5.6e-17 and becomes 0.
  double r = std::round(v * 1e6) / 1e6;
  // A tiny negative rounds to -0.0, which equals 0 and is replaced by plain 0, so no "-0" reaches
  // the report.
  return r == 0 ? 0 : r;
}

}  // namespace

// Splits the loan's movement using the rise of acum_ic as the interest. If acum_pag rises by 150,
// acum_ic by 30 and monto_t by 50, interest is 30, capital 150 - 30 = 120 and capitalised 50 - 30
// = 20. After a reversal the same differences come out negative.
Posted PostedOf(const LoanLine& l) {
  Posted p;
  // Differences need both images; a loan that was removed or re-created has one side only and gets
  // no computed amounts.
  if (!l.before || !l.after) return p;
  const LoanValues& b = *l.before;
  const LoanValues& a = *l.after;
  p.interest = Amount(a.acum_ic - b.acum_ic);
  p.capital = Amount((a.acum_pag - b.acum_pag) - (a.acum_ic - b.acum_ic));
  p.capitalised = Amount((a.monto_t - b.monto_t) - (a.acum_ic - b.acum_ic));
  p.insurance = Amount(a.acum_seg - b.acum_seg);
  return p;
}

// Builds the lines after a close, while its entries are still in the journal. The tables give the
// state after the run, and the state before is rebuilt from the entries.
std::string CollectCloseLines(TableLayer& db, Records& r, const CloseRequest& q,
                              const RunReport& run, std::vector<LoanLine>& out) {
  out.clear();
  // Without a first stamp there is no range of entries to read, so the report has no lines and
  // this is not an error.
  if (run.first_stamp.empty()) return {};
  Book book;
  // The entries come first: the two reads below fill only loans already in the book.
  if (std::string e = ReadEntries(db, r, q, &run, book); !e.empty()) return e;
  if (std::string e = ReadLoans(db, r, q, &run, book, true); !e.empty()) return e;
  if (std::string e = ReadAccounts(db, r, q, &run, book, true); !e.empty()) return e;

  for (Touched& t : book.touched) {
    LoanLine& l = t.line;
    // The journal holds the before-image of a changed loan and the paid
    // indicator a mark replaced; every other column was as it is now.
    if (t.msp) {
      // When the mark came first, the LoanChanged image already holds the marked indicator. If a
      // mark turned A into B and the change followed, the image says B and the mark's entry says
      // A, the value before the run.
      l.before = t.entry_loan;
      if (t.marked && t.marked_first) l.before->ind_pag = t.entry_ind_pag;
    } else if (!t.removed && l.after) {
      // With no LoanChanged entry, only the paid indicator can differ, so the present row is
      // copied and that one column put back.
      l.before = l.after;
      if (t.marked) l.before->ind_pag = t.entry_ind_pag;
    }
    // Removal outranks change and change outranks mark, since one loan can have entries of all
    // three. A loan with a removal entry that is still in its table is told as not_removed;
    // otherwise the run's own set of inactive removals decides between the two reasons.
    if (t.removed)
      l.outcome = l.after ? "not_removed"
                  : run.removed_inactive.count(l.loan) ? "removed_inactive"
                                                       : "removed_paid_off";
    else if (t.msp)
      l.outcome = "changed";
    else if (t.marked)
      l.outcome = "marked_other_payment";
    else
      l.outcome = "unchanged";
    // Creation outranks increase: a row created and then increased in one run is "created", and
    // account_before is not taken from the later entry, whose amounts were already this run's.
    if (t.add_pcd) {
      l.account = t.account_found_after ? "created" : "not_created";
    } else if (t.put_pcd) {
      l.account = "increased";
      l.account_before = t.entry_account;
    }
    out.push_back(std::move(l));
  }
  return {};
}

ReversalLines::ReversalLines() = default;
// Defined here, where Book is complete: the unique_ptr member has to delete one, and the header
// only declares the type.
ReversalLines::~ReversalLines() = default;

// Must run before the reversal, because the reversal takes away the entries the book is built
// from. Reads all entries the request's scope selects, without a stamp range.
std::string ReversalLines::Before(TableLayer& db, Records& r, const CloseRequest& q) {
  // After receives no request, yet needs the period and payroll fields to rebuild the account
  // keys.
  q_ = q;
  book_ = std::make_unique<Book>();
  if (std::string e = ReadEntries(db, r, q, nullptr, *book_); !e.empty()) return e;
  if (std::string e = ReadLoans(db, r, q, nullptr, *book_, false); !e.empty()) return e;
  return ReadAccounts(db, r, q, nullptr, *book_, false);
}

std::string ReversalLines::After(TableLayer& db, Records& r, std::vector<LoanLine>& out) {
  out.clear();
  if (!book_) return {};
  // The entries are gone now: the rows are read one by one by their keys.
  for (Touched& t : book_->touched) {
    LoanLine& l = t.line;
    Clear(r.MSP);
    r.MSP.N_PRESTAMO = l.loan;
    if (db.FetchByKey(Table::MSP, Key::MSPLLAVE) == 0)
      l.after = ValuesOf(r.MSP);
    else if (db.ErrorCode() != kNoRow)
      return "cannot read loan " + l.loan + " after the reversal: " + db.ErrorText();
    if (t.add_pcd || t.put_pcd) {
      Clear(r.PCD);
      r.PCD.TIPO_NOM = q_.payroll_type;
      r.PCD.CLASE_NOM = q_.payroll_class;
      r.PCD.EMPLEADO = l.employee;
      r.PCD.N_PRESTAMO = l.loan;
      r.PCD.ANO_PRO = q_.year;
      r.PCD.MES_PRO = q_.month;
      r.PCD.PERIODO = q_.period;
      if (db.FetchByKey(Table::PCD, Key::PCDLLAVE) == 0) {
        t.account_found_after = true;
        l.account_after = AmountsOf(r.PCD);
      } else if (db.ErrorCode() != kNoRow) {
        return "cannot read the account row of loan " + l.loan + " after the reversal: " +
               db.ErrorText();
      }
    }
    if (t.removed)
      l.outcome = l.before ? "unchanged" : l.after ? "recreated" : "not_recreated";
    else if (t.msp)
      l.outcome = "restored";
    else if (t.marked)
      l.outcome = "mark_undone";
    else
      l.outcome = "unchanged";
    if (t.add_pcd)
      l.account = t.account_found_after ? "not_removed" : "removed";
    else if (t.put_pcd)
      l.account = "restored";
    out.push_back(std::move(l));
  }
  return {};
}

// ---- Totals ----

namespace {

// int64_t may be long or long long depending on the platform, while %lld takes exactly long long.
long long L(int64_t v) { return static_cast<long long>(v); }

std::string Title(const RunHeading& h) {
  const CloseRequest& q = h.request;
  std::string s = std::string(h.dry_run ? "dry run of the " : "") +
                  (h.reverse ? "reversal" : "close") + " of process " + q.process + ", payroll " +
                  q.payroll_type + "/" + q.payroll_class + ", period " + q.year + "/" + q.month +
                  "/" + q.period;
  s += h.finished ? " finished" : " ended before its finish";
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, " in %.2f s", h.seconds);
  return s + elapsed;
}

// Prints one line such as "label: A 3 B 1", codes in the map's sorted order, or "label: none" when
// the map is empty.
void ByKind(std::FILE* out, const char* what, const std::map<std::string, int64_t>& m) {
  std::fprintf(out, "%s:", what);
  if (m.empty()) std::fprintf(out, " none");
  for (const auto& [kind, n] : m) std::fprintf(out, " %s %lld", kind.c_str(), L(n));
  std::fprintf(out, "\n");
}

// Either flag is enough to choose the reversal's wording and totals; PrintTotals and WriteJson
// both ask here so they agree.
bool Forward(const RunHeading& h, const RunReport& r) { return !h.reverse && !r.reverse; }

const CounterDef& Named(std::string_view name) {
  for (const CounterDef& c : kCounters)
    if (name == c.name) return c;
  throw std::logic_error("no counter named " + std::string(name));
}

// The summary's lines, in the order printed: each the words before its
// figures (a kept run's and a dry run's), the counters it shows, named as
// kvalt/counters.inc names them, each with its words after the figure, and
// when it is shown. A line of one counter with no words shows the figure
// alone after its label; of a KINDS counter, the figure of each kind.
enum class Shown { kAlways, kWhenAny };
struct Figure {
  const char* counter;
  const char* words;  // after the figure; null: the figure alone
};
struct SummaryLine {
  CounterRuns runs;
  const char* done;
  const char* dry;
  std::vector<Figure> figures;
  Shown shown = Shown::kWhenAny;
  const char* after = "";   // after the last figure
  bool joins_next = false;  // the next line follows on this one after "; "
  const char* advice = "";  // the command's, after a kept run's label
};

const std::vector<SummaryLine>& Summary() {
  using R = CounterRuns;
  static const std::vector<SummaryLine> lines = {
      {R::kBoth,
       "journal entries written",
       "journal entries that would be written",
       {{"journal_entries", nullptr}},
       Shown::kAlways},
      {R::kClose,
       "loans",
       "loans that would be",
       {{"loans_selected", "selected"},
        {"loans_processed", "processed"},
        {"loans_changed", "changed"},
        {"loans_removed_paid_off", "removed as paid off"},
        {"loans_removed_inactive", "removed for an inactive employee"}},
       Shown::kAlways},
      {R::kClose,
       "installments",
       "installments that would be",
       {{"installments_changed", "changed"}, {"installments_added", "added"}},
       Shown::kAlways},
      {R::kClose,
       "loan account rows",
       "loan account rows that would be",
       {{"account_rows_created", "created"}, {"account_rows_increased", "increased"}},
       Shown::kAlways,
       "",
       true},
      {R::kClose,
       "loans of other payrolls marked",
       "loans of other payrolls that would be marked",
       {{"loans_marked_other_payment", nullptr}},
       Shown::kAlways},
      // Loans whose unit of work was rolled back stand as before the run.
      {R::kClose,
       "loans left as they were, nothing of them kept",
       "loans that would be left as they were",
       {{"loans_not_closed", "not closed"}, {"loans_not_marked", "of other payrolls not marked"}}},
      {R::kClose,
       "of those, rolled back by the database with the run's writes it had not committed yet",
       "of those, rolled back by the database with the run's writes it had not committed yet",
       {{"loans_rolled_back", nullptr}},
       Shown::kWhenAny,
       " (the counts above are of what it kept)"},
      {R::kClose,
       "batches of loans run again one loan at a time, after the database rolled each back on "
       "a failure inside it",
       "batches of loans run again one loan at a time, after the database rolled each back on "
       "a failure inside it",
       {{"batches_run_again", nullptr}},
       Shown::kWhenAny},
      // A resumed close passes the loans the runs it resumes closed.
      {R::kClose,
       "loans closed before by the run resumed, passed",
       "loans closed before by the run resumed, passed",
       {{"loans_closed_before", nullptr}}},
      {R::kReversal,
       "journal entries undone",
       "journal entries that would be undone",
       {{"journal_entries_undone", nullptr}},
       Shown::kAlways},
      // A row already as its entry holds it needs nothing; a missing row is
      // a change that could not be undone, told only when there is one.
      {R::kReversal,
       "journal entries whose row was already as the journal holds it (nothing to undo)",
       "journal entries whose row is already as the journal holds it (nothing to undo)",
       {{"journal_entries_already_as_journalled", nullptr}}},
      {R::kReversal,
       "journal entries passed over, their row missing",
       "journal entries that would be passed over, their row missing",
       {{"journal_entries_passed_over", nullptr}}},
      {R::kReversal,
       "journal entries of other kinds left in place",
       "journal entries of other kinds that would be left in place",
       {{"journal_entries_of_other_kinds", nullptr}}},
      {R::kReversal,
       "the period's journal could not be read: nothing was undone, entries kept",
       "the period's journal could not be read: nothing was undone, entries kept",
       {{"journal_kept", nullptr}}},
      {R::kReversal,
       "removed loans that could not be re-created (entries kept)",
       "removed loans that could not be re-created",
       {{"loans_not_recreated", nullptr}}},
      {R::kReversal,
       "installments put back without their loan",
       "installments that would be put back without their loan",
       {{"installments_without_loan", nullptr}},
       Shown::kWhenAny,
       "",
       false,
       " (kvalt check names them)"},
      {R::kReversal,
       "journal entries whose undo the database rolled back with the run's writes it had not "
       "committed yet",
       "journal entries whose undo the database rolled back with the run's writes it had not "
       "committed yet",
       {{"undos_rolled_back", nullptr}},
       Shown::kWhenAny,
       " (kept, for the reversal run again)"},
      {R::kBoth,
       "journal inserts stamped again",
       "journal inserts stamped again before the rollback",
       {{"journal_inserts_stamped_again", nullptr}}},
      {R::kBoth, "steps that failed", "steps that failed", {{"failed_steps", nullptr}}},
  };
  return lines;
}

}  // namespace

void PrintTotals(std::FILE* out, const RunHeading& h, const RunReport& r) {
  std::fprintf(out, "%s\n", Title(h).c_str());
  if (h.dry_run)
    std::fprintf(out, "dry run: everything the run did was rolled back; no table was changed\n");
  // A dry run wrote nothing that stayed: its counts say what a kept run
  // would have done.
  const bool reverse = !Forward(h, r);
  bool joined = false;  // the line before ends in "; "
  for (const SummaryLine& line : Summary()) {
    if (line.runs != CounterRuns::kBoth && (line.runs == CounterRuns::kReversal) != reverse)
      continue;
    bool any = false;
    for (const Figure& f : line.figures) any = any || CounterValue(Named(f.counter), r) != 0;
    if (!any && line.shown == Shown::kWhenAny) continue;
    std::string told = h.dry_run ? line.dry : line.done;
    if (*line.advice && !h.dry_run && h.command_words) told += line.advice;
    const char* label = told.c_str();
    const CounterDef& first = Named(line.figures.front().counter);
    if (first.form == CounterForm::kKinds) {
      ByKind(out, label, r.*first.kinds);
      continue;
    }
    if (first.form == CounterForm::kFlag) {
      std::fprintf(out, "%s\n", label);
      continue;
    }
    std::string text = std::string(label) + ":";
    for (std::size_t i = 0; i < line.figures.size(); ++i) {
      const Figure& f = line.figures[i];
      text += (i == 0 ? " " : ", ") + std::to_string(CounterValue(Named(f.counter), r));
      if (f.words) text += std::string(" ") + f.words;
    }
    text += line.after;
    std::fprintf(out, "%s%s", text.c_str(), line.joins_next ? "; " : "\n");
    joined = line.joins_next;
  }
  if (joined) std::fprintf(out, "\n");
}

std::vector<std::string> CountersLeftOutOfTheSummary() {
  std::vector<std::string> out;
  for (const CounterDef& c : kCounters) {
    bool shown = false;
    for (const SummaryLine& line : Summary())
      for (const Figure& f : line.figures) shown = shown || std::string_view(f.counter) == c.name;
    if (!shown) out.emplace_back(c.name);
  }
  return out;
}

// ---- Lines ----

namespace {

// The seven loan columns, by name, with their text in the report.
struct Column7 {
  // Used as the stem of the CSV headings and, in upper case, as the key in the JSON changes.
  const char* name;
  std::string (*text)(const LoanValues&);
  double (*number)(const LoanValues&);  // null for a text or date column
};
std::string DateCell(Date d) { return IsoDate(d); }
// CSV header, CSV rows and JSON changes all loop over this table, so a column added or moved here
// stays aligned in all three.
const Column7 kLoanColumns[] = {
    {"ind_pag", [](const LoanValues& v) { return v.ind_pag; }, nullptr},
    {"f_ult_dscto", [](const LoanValues& v) { return DateCell(v.f_ult_dscto); }, nullptr},
    {"acum_pag", [](const LoanValues& v) { return RealText(v.acum_pag); },
     [](const LoanValues& v) { return v.acum_pag; }},
    {"f_ult_int", [](const LoanValues& v) { return DateCell(v.f_ult_int); }, nullptr},
    {"monto_t", [](const LoanValues& v) { return RealText(v.monto_t); },
     [](const LoanValues& v) { return v.monto_t; }},
    {"acum_seg", [](const LoanValues& v) { return RealText(v.acum_seg); },
     [](const LoanValues& v) { return v.acum_seg; }},
    {"acum_ic", [](const LoanValues& v) { return RealText(v.acum_ic); },
     [](const LoanValues& v) { return v.acum_ic; }},
};

// Before and after of one column, when it changed: a row that is absent
// differs from every value and shows as blank.
struct Change {
  bool changed = false;
  std::string before, after;
};
Change ChangeOf(const LoanLine& l, const Column7& c) {
  Change ch;
  if (!l.before && !l.after) return ch;
  if (l.before) ch.before = c.text(*l.before);
  if (l.after) ch.after = c.text(*l.after);
  // The comparison is on the report's text, so a difference RealText does not show is not a
  // change.
  ch.changed = !(l.before && l.after) || ch.before != ch.after;
  return ch;
}

// Quotes a value only when it holds a comma, a quote or a line break, doubling inner quotes: a,"b"
// becomes "a,""b""".
std::string Csv(std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Both writers call this only when the line names an account action; a line without one has no
// amounts to subtract.
AccountValues AccountDelta(const LoanLine& l) {
  return {Amount(l.account_after.debit - l.account_before.debit),
          Amount(l.account_after.credit - l.account_before.credit),
          Amount(l.account_after.interest - l.account_before.interest)};
}

// The texts of one report made valid UTF-8, with the number of values that
// had a byte replaced on the way.
struct Texts {
  // Counts values, not bytes: a name with three bad bytes adds 1. The writers take the object by
  // reference so that WriteLines can read the final count.
  int64_t replaced = 0;
  std::string operator()(std::string_view v) {
    bool any = false;
    std::string out = ValidUtf8(v, &any);
    if (any) ++replaced;
    return out;
  }
};

void WriteCsv(std::FILE* f, const std::vector<LoanLine>& lines, Texts& t) {
  std::string header =
      "loan,employee,outcome,capital,capitalised,interest,insurance,installments_changed,"
      "installments_added,installments_removed,account,account_debit,account_credit,"
      "account_interest";
  // Adds two headings for each loan column: 14 fixed ones plus 7 times 2 give 28, which every row
  // below must match.
  for (const Column7& c : kLoanColumns)
    header += std::string(",") + c.name + "_before," + c.name + "_after";
  std::fprintf(f, "%s\n", header.c_str());
  for (const LoanLine& l : lines) {
    Posted p = PostedOf(l);
    // The fields follow the header's order. Loan and employee come from the tables and go through
    // the UTF-8 check and quoting; the outcome is one of this code's own words and needs neither.
    std::string row = Csv(t(l.loan)) + "," + Csv(t(l.employee)) + "," + l.outcome + "," +
                      RealText(p.capital) + "," + RealText(p.capitalised) + "," +
                      RealText(p.interest) + "," + RealText(p.insurance) + "," +
                      std::to_string(l.installments_changed) + "," +
                      std::to_string(l.installments_added) + "," +
                      std::to_string(l.installments_removed) + "," + l.account;
    // Blanks hold the places of debit, credit and interest, so that the later columns do not shift
    // left.
    if (l.account.empty()) {
      row += ",,,";
    } else {
      AccountValues d = AccountDelta(l);
      row += "," + RealText(d.debit) + "," + RealText(d.credit) + "," + RealText(d.interest);
    }
    for (const Column7& c : kLoanColumns) {
      Change ch = ChangeOf(l, c);
      // An unchanged column still takes two blank cells. Filled cells therefore mark a change, and
      // one blank beside a filled one can mean an absent row.
      row += ch.changed ? "," + Csv(t(ch.before)) + "," + Csv(t(ch.after)) : ",,";
    }
    std::fprintf(f, "%s\n", row.c_str());
  }
}

using nlohmann::ordered_json;

// One value on one line, with a blank after each comma and colon: the layout
// the report had before it was built as a document, which readers grep.
// Strict dumping throws on a byte that is not UTF-8 rather than let one
// through unnoticed.
void Compact(const ordered_json& j, std::string& out) {
  // Indent -1 keeps the value on one line, and false leaves non-ASCII text unescaped.
  auto scalar = [&](const ordered_json& v) {
    out += v.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  };
  if (j.is_object()) {
    out += '{';
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it != j.begin()) out += ", ";
      // Wrapping the key as a JSON value gives it the same quoting and escaping as a string.
      scalar(ordered_json(it.key()));
      out += ": ";
      Compact(it.value(), out);
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it != j.begin()) out += ", ";
      Compact(*it, out);
    }
    out += ']';
  } else {
    scalar(j);  // a number that is not finite comes out as null
  }
}

void WriteJson(std::FILE* f, const RunHeading& h, const RunReport& r,
               const std::vector<LoanLine>& lines, Texts& t) {
  const CloseRequest& q = h.request;
  auto kinds = [&t](const std::map<std::string, int64_t>& m) {
    ordered_json o = ordered_json::object();
    for (const auto& [k, n] : m) o[t(k)] = n;
    return o;
  };
  // Every counter the run's direction counts, named as the kit names it.
  ordered_json totals = ordered_json::object();
  for (const CounterDef& c : kCounters) {
    if (!CountedIn(c, !Forward(h, r))) continue;
    switch (c.form) {
      case CounterForm::kCount:
        totals[c.name] = r.*c.count;
        break;
      case CounterForm::kFlag:
        totals[c.name] = r.*c.flag;
        break;
      case CounterForm::kKinds:
        totals[c.name] = kinds(r.*c.kinds);
        break;
    }
  }

  ordered_json run = ordered_json::object();
  run["what"] = h.reverse ? "reversal" : "close";
  run["dry_run"] = h.dry_run;
  run["process"] = t(q.process);
  run["payroll_type"] = t(q.payroll_type);
  run["payroll_class"] = t(q.payroll_class);
  run["year"] = t(q.year);
  run["month"] = t(q.month);
  run["period"] = t(q.period);
  run["finished"] = h.finished;
  run["seconds"] = std::round(h.seconds * 1000) / 1000;
  run["totals"] = std::move(totals);

  std::vector<std::string> loans;
  loans.reserve(lines.size());
  for (const LoanLine& l : lines) {
    Posted p = PostedOf(l);
    ordered_json o = ordered_json::object();
    o["loan"] = t(l.loan);
    o["employee"] = t(l.employee);
    o["outcome"] = l.outcome;
    o["posted"] = {{"capital", p.capital},
                   {"capitalised", p.capitalised},
                   {"interest", p.interest},
                   {"insurance", p.insurance}};
    o["installments"] = {{"changed", l.installments_changed},
                         {"added", l.installments_added},
                         {"removed", l.installments_removed}};
    if (l.account.empty()) {
      o["account"] = nullptr;
    } else {
      AccountValues d = AccountDelta(l);
      o["account"] = {{"action", l.account},
                      {"debit", d.debit},
                      {"credit", d.credit},
                      {"interest", d.interest}};
    }
    ordered_json changes = ordered_json::object();
    for (const Column7& c : kLoanColumns) {
      Change ch = ChangeOf(l, c);
      if (!ch.changed) continue;
      auto value = [&](const std::optional<LoanValues>& v, const std::string& text) {
        if (!v) return ordered_json(nullptr);
        return c.number ? ordered_json(c.number(*v)) : ordered_json(t(text));
      };
      changes[Upper(c.name)] = {{"before", value(l.before, ch.before)},
                                {"after", value(l.after, ch.after)}};
    }
    o["changes"] = std::move(changes);
    std::string line;
    Compact(o, line);
    loans.push_back(std::move(line));
  }

  // The count is known only once every text was made valid.
  std::string head;
  Compact(run, head);
  std::fprintf(f, "{\"run\": %s,\n \"values_with_bytes_not_utf8\": %lld,\n \"loans\": [",
               head.c_str(), L(t.replaced));
  bool first = true;
  for (const std::string& o : loans) {
    std::fprintf(f, "%s\n  %s", first ? "" : ",", o.c_str());
    first = false;
  }
  std::fprintf(f, "\n ]}\n");
}

}  // namespace

// Copies well-formed sequences and spells each other byte as \xHH. A lone E9 before "a" gives
// "\xE9a", since "a" is no continuation byte and is then read on its own.
std::string ValidUtf8(std::string_view v, bool* replaced) {
  std::string out;
  out.reserve(v.size());
  bool any = false;
  const auto* b = reinterpret_cast<const unsigned char*>(v.data());
  const std::size_t n = v.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    // The length of the well-formed sequence c begins and the range its
    // second byte must fall in (which shuts out overlong forms, surrogates
    // and code points past U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Bytes 80 to C1 and F5 to FF match no branch, so len stays 0 and they are replaced.
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    // A sequence cut short by the end of the text is malformed too. The length test comes before
    // the loop, which therefore never reads past the end.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char d = b[i + k];
      // Only the second byte has the narrowed range; E0 80 80 fails here because E0 asks for A0 or
      // above.
      ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
    }
    if (ok) {
      out.append(v.substr(i, len));
      i += len;
    } else {
      // Only the first byte is replaced: what follows it may begin a
      // sequence of its own.
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      // High half first: for E9 these two lines add 'E' (14) and '9'.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      any = true;
      ++i;
    }
  }
  // The flag is optional, and it is written on every call, also to say that nothing was replaced.
  if (replaced) *replaced = any;
  return out;
}

// Returns error text or empty and lets no standard exception out. The caller keeps ownership of
// `f`, which is flushed but not closed.
std::string WriteLines(std::FILE* f, bool json, const RunHeading& h, const RunReport& r,
                       const std::vector<LoanLine>& lines, std::FILE* messages) {
  Texts t;
  try {
    if (json)
      WriteJson(f, h, r, lines, t);
    else
      WriteCsv(f, lines, t);
  } catch (const std::exception& e) {
    return std::string("the report could not be built: ") + e.what();
  }
  // Output is buffered, so a full disk may show only at the flush; ferror also catches a write
  // that failed earlier.
  if (std::fflush(f) != 0 || std::ferror(f)) return "the report could not be written";
  // Told on `messages`, apart from the report, so the report stays readable by a program when it
  // goes to standard output.
  if (t.replaced > 0)
    std::fprintf(messages,
                 "kvalt: the %s report holds %lld value%s with bytes that are not UTF-8; each "
                 "such byte is written as \\xHH (its value in hexadecimal)\n",
                 json ? "JSON" : "CSV", L(t.replaced), t.replaced == 1 ? "" : "s");
  return {};
}

}  // namespace kvalt
