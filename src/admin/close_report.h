// The close report: the totals of a close, a reversal or a dry run, and one
// line per loan the run touched, built from the run's journal entries and
// the rows they name, written as CSV or JSON.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/journal_scope.h"
#include "kvalt/kvalt.h"

namespace kvalt {

// The loan columns a close changes and a reversal restores.
struct LoanValues {
  std::string ind_pag;
  Date f_ult_dscto = 0;
  double acum_pag = 0;
  Date f_ult_int = 0;
  double monto_t = 0;
  double acum_seg = 0;
  double acum_ic = 0;
};

// The amounts of the period's loan-account row.
struct AccountValues {
  double debit = 0;
  double credit = 0;
  double interest = 0;
};

struct LoanLine {
  std::string loan;
  std::string employee;
  // What the run did to the loan row: "changed", "unchanged",
  // "removed_paid_off", "removed_inactive", "marked_other_payment" (a
  // close); "restored", "recreated", "not_recreated", "mark_undone",
  // "unchanged" (a reversal).
  std::string outcome;
  // Journal entries of the loan's installments: changed, added, removed
  // (InstallmentChanged, InstallmentAdded, InstallmentRemoved); in a
  // reversal, those undone.
  int64_t installments_changed = 0;
  int64_t installments_added = 0;
  int64_t installments_removed = 0;
  // The loan row before and after the run; absent where there was none or
  // the journal does not tell (a loan a close removed).
  std::optional<LoanValues> before, after;
  // What happened to the period's account row: "created", "increased" (a
  // close); "removed", "not_removed", "restored" (a reversal); or empty.
  std::string account;
  AccountValues account_before, account_after;
};

// Amounts posted to a loan by kind, read off its columns before and after:
// interest grows ACUM_IC (and ACUM_PAG and MONTO_T with it), capital grows
// ACUM_PAG, capitalisation grows MONTO_T, insurance grows ACUM_SEG. The
// journal keeps before-images, not amounts, so this is how they are known.
// Negative in a reversal. Zero where either side is unknown.
struct Posted {
  double capital = 0;
  double capitalised = 0;
  double interest = 0;
  double insurance = 0;
};
Posted PostedOf(const LoanLine& line);

// The loans a forward run touched, from the entries it wrote (the stamps in
// `run` within the period of `q`) and the rows they name as they are now.
// Uses the record buffers. Error text or empty.
std::string CollectCloseLines(TableLayer& db, Records& records, const CloseRequest& q,
                              const RunReport& run, std::vector<LoanLine>& out);

// The loans a reversal touches: the period's entries and the rows they name
// are read before the run (the run deletes the entries), the rows again
// after it.
class ReversalLines {
 public:
  ReversalLines();
  ~ReversalLines();
  std::string Before(TableLayer& db, Records& records, const CloseRequest& q);
  std::string After(TableLayer& db, Records& records, std::vector<LoanLine>& out);

  struct Book;  // the entries tallied by loan

 private:
  CloseRequest q_;
  std::unique_ptr<Book> book_;
};

// What the report says about the run itself.
struct RunHeading {
  bool reverse = false;
  bool dry_run = false;
  CloseRequest request;
  double seconds = 0;
  bool finished = true;  // false when it ended before its finish
  // Whether the totals give the kvalt command's advice (CloseStreams).
  bool command_words = true;
};

// The totals, as printed at the end of the run.
void PrintTotals(std::FILE* out, const RunHeading& h, const RunReport& r);
// The counters of kvalt/counters.inc that no line of the totals shows.
std::vector<std::string> CountersLeftOutOfTheSummary();

// `v` as valid UTF-8: well-formed sequences as they are, every other byte as
// the four characters \xHH (upper-case hexadecimal). `replaced` says whether
// any byte was.
std::string ValidUtf8(std::string_view v, bool* replaced = nullptr);

// Writes the lines as CSV (a header, then one line per loan) or as JSON
// (the run, its totals and the loans). Error text or empty; a note on
// bytes that were not UTF-8 goes to `messages`.
std::string WriteLines(std::FILE* out, bool json, const RunHeading& h, const RunReport& r,
                       const std::vector<LoanLine>& lines, std::FILE* messages = stderr);

}  // namespace kvalt
