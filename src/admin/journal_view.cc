// Listing the close journal: every entry newest first, read one at a time,
// with the values its kind saved named by the columns they came from; or a
// count of the entries by kind with the first and last stamp of each. A
// run's entries are those of its process and period within the first and
// last stamps its record holds, and of its partition's employees.
#include "admin/journal_view.h"

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "admin/close_guard.h"
#include "admin/exit_status.h"
#include "admin/run_record.h"
#include "admin/run_view.h"
#include "data/dates.h"
#include "data/text.h"
#include "host/open.h"
#include "data/entry_kinds.h"

namespace kvalt {
namespace {

using nlohmann::ordered_json;

// Builds the list that Select puts in its refusal of an unknown kind, as "CODE (meaning)" pairs
// joined by commas, straight from kEntryKinds, so a kind added to that table shows up here too.
std::string KindsKnown() {
  std::string s;
  for (const KindDef& k : kEntryKinds)
    s += (s.empty() ? "" : ", ") + std::string(k.code) + " (" + std::string(k.meaning) + ")";
  return s;
}

// Which entries the request asks for, past the statement's conditions:
// those of a partition's run name an employee of its partition (or none,
// as the empty-run marker).
struct Selection {
  // Filled by Select as its last step, so it stays empty when Select returns an error; both
  // headings print it.
  std::string describe;
  bool none = false;  // the request can match no entry (a reversal's run)
  // The defaults, partition 0 of 1, mean the whole payroll. Select replaces them only for a run
  // whose record holds a first stamp.
  uint32_t part_index = 0, part_count = 1;

  // Decides in the program what the SQL conditions leave open, since they do not test the
  // employee's hash. With part_count 4 and part_index 1, an employee hashing to 9 is kept (9 % 4 =
  // 1) and one hashing to 10 is dropped (10 % 4 = 2). A count of 0 or 1 returns early, so the
  // modulo never divides by zero.
  bool Keeps(const PCIDRecord& e) const {
    if (part_count <= 1 || Clip(e.EMPLEADO).empty()) return true;
    return EmployeeHash(e.EMPLEADO) % part_count == part_index;
  }
};

// Builds the conditions after "WHERE 1 = 1" and what the heading says of
// them; an error text when the request cannot be met as asked.
std::string Select(Backend& backend, Records& records, const JournalViewRequest& q, SqlText& sql,
                   Selection& s, ViewOutput& view) {
  // Every condition added from here on starts with " AND ", so the order of the blocks does not
  // matter to the statement, only to the wording of the heading.
  AddJournalConditions(sql, q.scope);
  std::vector<std::string> said;
  // The scope's words are left out only when a run is named and the scope has no part set; the
  // run's own words then say enough. Without a run, even an unlimited scope is described.
  if (q.scope.Describe() != JournalScope{}.Describe() || q.run.empty())
    said.push_back(q.scope.Describe());
  // The column name goes into the statement as it stands, so it must be a constant of this code;
  // the value, which comes from the request or a run's row, must go through Value to become a
  // literal.
  auto equal = [&](const char* column, const std::string& v) {
    sql << " AND " << column << " = ";
    sql.Value(v);
  };
  if (!q.loan.empty()) {
    equal("PCID.CNSDEMODULO", q.loan);
    said.push_back("loan " + q.loan);
  }
  if (!q.employee.empty()) {
    equal("PCID.EMPLEADO", q.employee);
    said.push_back("employee " + q.employee);
  }
  if (!q.kinds.empty()) {
    std::string names;
    // Stored codes are trimmed and upper-cased in SQL just as ClipUpper treats the requested ones,
    // so letter case and trailing blanks cannot make a kind miss.
    sql << " AND UPPER(RTRIM(PCID.CIERREDE)) IN (";
    for (std::size_t i = 0; i < q.kinds.size(); ++i) {
      const std::string code = ClipUpper(q.kinds[i]);
      // Leaving here abandons the statement with its parenthesis open. That does no harm because
      // ShowJournal refuses on any error text and never runs the conditions.
      if (!FindKind(code))
        return "there is no kind of journal entry " + q.kinds[i] +
               "; the kinds are: " + KindsKnown();
      if (i) sql << ", ";
      sql.Value(code);
      names += (i ? ", " : "") + code;
    }
    sql << ")";
    said.push_back((q.kinds.size() == 1 ? "kind " : "kinds ") + names);
  }
  // The run's conditions are added to those of the scope, loan, employee and kinds, not put in
  // their place. A run of month 12 asked for together with month 11 therefore matches nothing.
  if (!q.run.empty()) {
    RunRow r;
    if (std::string e = ReadNamedRun(backend, records, q.run, r); !e.empty()) return e;
    said.push_back("run " + r.id + " (" + r.direction + ", " + r.Period() + ")");
    equal("PCID.PROCESO", r.process);
    equal("PCID.TIPO_NOM", r.payroll_type);
    equal("PCID.CLASE_NOM", r.payroll_class);
    equal("PCID.ANO", r.year);
    equal("PCID.MES", r.month);
    equal("PCID.PERIODO", r.period);
    // Tested before the stamps, so a reversal ends up with no entries whatever stamps its record
    // holds.
    if (r.direction == kReverse) {
      view.Tell("run " + r.id +
                " is a reversal: it deleted the entries it undid, so the journal holds none of "
                "it (kvalt runs shows what it undid)");
      s.none = true;
    } else if (r.first_stamp.empty() && r.ended.empty()) {
      return "run " + r.id +
             " recorded no end (still running, or killed), so its entries cannot be told from "
             "the other entries of its period; kvalt journal --process " +
             r.process + " --payroll-type " + r.payroll_type + " --payroll-class " +
             r.payroll_class + " --year " + r.year + " --month " + r.month + " --period " +
             r.period + " lists them all";
    } else if (r.first_stamp.empty()) {
      s.none = true;  // it wrote no entry
    } else {
      // Both ends are inclusive, since the first and last stamps belong to entries of the run
      // itself. Partitions running side by side can write stamps inside the same range, which is
      // why the partition is also carried over for Keeps to test.
      sql << " AND PCID.CNSPCID >= ";
      sql.Value(r.first_stamp);
      sql << " AND PCID.CNSPCID <= ";
      sql.Value(r.last_stamp);
      s.part_index = r.part_index;
      s.part_count = r.part_count;
    }
  }
  for (const std::string& part : said) s.describe += (s.describe.empty() ? "" : ", ") + part;
  return {};
}

// Gives type/class, then year/month/period, such as "01/01 2026/12/1".
std::string PeriodOf(const PCIDRecord& e) {
  return std::string(Clip(e.TIPO_NOM)) + "/" + std::string(Clip(e.CLASE_NOM)) + " " +
         std::string(Clip(e.ANO)) + "/" + std::string(Clip(e.MES)) + "/" +
         std::string(Clip(e.PERIODO));
}

// Keys come out in the order they are set here, because ordered_json keeps insertion order; moving
// a line changes the output. Text fields are clipped of their padding.
ordered_json EntryJson(const PCIDRecord& e) {
  auto text = [](std::string_view v) { return std::string(Clip(v)); };
  ordered_json o = ordered_json::object();
  const KindDef* kind = FindKind(ClipUpper(e.CIERREDE));
  o["stamp"] = text(e.CNSPCID);
  o["kind"] = text(e.CIERREDE);
  // A kind missing from the table still gets its line: the meaning is null, and "saved" is an
  // empty object because SavedOf returns nothing for it.
  o["meaning"] = kind ? ordered_json(std::string(kind->meaning)) : ordered_json();
  o["process"] = text(e.PROCESO);
  o["payroll_type"] = text(e.TIPO_NOM);
  o["payroll_class"] = text(e.CLASE_NOM);
  o["year"] = text(e.ANO);
  o["month"] = text(e.MES);
  o["period"] = text(e.PERIODO);
  o["loan"] = text(e.CNSDEMODULO);
  o["employee"] = text(e.EMPLEADO);
  o["user"] = text(e.USUARIO);
  o["date"] = e.FECHA ? ordered_json(IsoDate(e.FECHA)) : ordered_json();
  o["time"] = TimeOfDay(e.HORA);
  ordered_json saved = ordered_json::object();
  for (const SavedValue& v : SavedOf(e)) {
    switch (v.form) {
      case SavedValue::Form::kText:
        saved[v.name] = v.text;
        break;
      case SavedValue::Form::kNumber:
        // Takes the double, not the formatted text, so JSON readers get a number.
        saved[v.name] = v.number;
        break;
      case SavedValue::Form::kDate:
        // An absent date becomes null rather than an empty string, as with the entry's own date
        // above.
        saved[v.name] = v.text.empty() ? ordered_json() : ordered_json(v.text);
        break;
    }
  }
  o["saved"] = std::move(saved);
  return o;
}

// One kind's line in the summary. The stamps are compared as text, which follows the order they
// were issued in.
struct KindCount {
  int64_t entries = 0;
  std::string first, last;
};
using Counts = std::map<std::string, KindCount>;

// The counts by kind: in the database, or entry by entry when some of the
// entries the statement gives are another partition's.
std::string CountByKind(Backend& backend, Records& records, const std::string& conditions,
                        const Selection& s, Counts& counts) {
  // Leaves the counts empty without querying, and ShowSummary then prints "no entries" or an empty
  // array.
  if (s.none) return {};
  TableLayer& db = backend.tables();
  SqlText sql(db);
  if (s.part_count > 1) {
    sql << "SELECT * FROM PCID WHERE 1 = 1" << conditions;
    // A reference to the table's buffer, which ReadRows refills before each call; anything to be
    // kept past one call must be copied out, as the stamp is.
    const PCIDRecord& e = records.PCID;
    return ReadRows(db, Table::PCID, sql, "the journal", [&] {
      if (!s.Keeps(e)) return;
      // The key is formed like UPPER(RTRIM(...)) in the grouped query below, so both ways of
      // counting give the same kinds.
      KindCount& c = counts[ClipUpper(e.CIERREDE)];
      const std::string stamp(Clip(e.CNSPCID));
      // The count has to be tested for the first entry: c.first starts empty and no stamp sorts
      // below an empty text, so the comparison alone would never set it. c.last needs no such
      // test. Stamps B, A, C leave first A and last C.
      if (c.entries++ == 0 || stamp < c.first) c.first = stamp;
      if (stamp > c.last) c.last = stamp;
    });
  }
  // No ORDER BY is needed, since the map sorts the kinds by code.
  sql << "SELECT UPPER(RTRIM(PCID.CIERREDE)), COUNT(*), MIN(PCID.CNSPCID), MAX(PCID.CNSPCID) "
         "FROM PCID WHERE 1 = 1"
      << conditions << " GROUP BY UPPER(RTRIM(PCID.CIERREDE))";
  std::string error;
  // As many rows as there are kinds.
  auto rows = backend.Query(sql.str(), error);
  if (!error.empty()) return "cannot read the journal: " + error;
  for (const auto& r : rows)
    if (r.size() >= 4) counts[r[0]] = {std::atoll(r[1].c_str()), r[2], r[3]};
  return {};
}

int ShowSummary(const Counts& counts, const JournalViewRequest& q, const Selection& s,
                ViewOutput& view) {
  std::FILE* out = view.out();
  if (q.json) {
    std::fputs("[", out);
    bool first = true;
    for (const auto& [kind, c] : counts) {
      ordered_json o = ordered_json::object();
      o["kind"] = kind;
      o["entries"] = c.entries;
      o["first_stamp"] = c.first;
      o["last_stamp"] = c.last;
      // The comma is written before each object but the first, so no look-ahead is needed: "[",
      // then "\n{...}", then ",\n{...}", and "\n]" at the end. With no counts the result is "[]".
      std::fprintf(out, "%s\n%s", first ? "" : ",", JsonLine(o).c_str());
      first = false;
    }
    std::fputs(counts.empty() ? "]\n" : "\n]\n", out);
    return view.Finish(kExitDone);
  }
  std::fputs(LayOut({{"journal of " + s.describe, 0}}, view.width(), 2).c_str(), out);
  if (counts.empty()) {
    std::fprintf(out, "no entries\n");
    return view.Finish(kExitDone);
  }
  std::fprintf(out, "%-10s %9s  %-16s  %-16s\n", "KIND", "ENTRIES", "FIRST STAMP", "LAST STAMP");
  long long total = 0;
  for (const auto& [kind, c] : counts) {
    total += c.entries;
    // A blank kind would leave a hole in the table, so it is named here; the JSON form keeps it as
    // an empty string.
    std::fprintf(out, "%-10s %9lld  %-16s  %-16s\n", kind.empty() ? "(blank)" : kind.c_str(),
                 static_cast<long long>(c.entries), c.first.c_str(), c.last.c_str());
  }
  std::fprintf(out, "%-10s %9lld\n", "total", total);
  return view.Finish(kExitDone);
}

// The columns of an entry's line; without the loan's when one loan is
// asked for (the heading names it).
std::vector<Cell> EntryCells(const PCIDRecord& e, bool loan) {
  // Widths and order must match HeadingCells, and both must be given the same loan flag, or the
  // values stand under the wrong headings.
  std::vector<Cell> cells = {{std::string(Clip(e.CNSPCID)), 16},
                             {std::string(Clip(e.CIERREDE)), 8}};
  if (loan) cells.push_back({std::string(Clip(e.CNSDEMODULO)), 12});
  cells.push_back({std::string(Clip(e.EMPLEADO)), 12});
  cells.push_back({PeriodOf(e), 15});
  cells.push_back({std::string(Clip(e.USUARIO)), 12});
  cells.push_back(
      {(e.FECHA ? IsoDate(e.FECHA) : std::string("no date")) + " " + TimeOfDay(e.HORA), 22});
  cells.push_back({SavedValues(e), 0, true});
  return cells;
}

std::vector<Cell> HeadingCells(bool loan) {
  std::vector<Cell> cells = {{"STAMP", 16}, {"KIND", 8}};
  if (loan) cells.push_back({"LOAN", 12});
  for (Cell c : std::vector<Cell>{
           {"EMPLOYEE", 12}, {"PERIOD", 15}, {"USER", 12}, {"WRITTEN", 22}, {"SAVED", 0, true}})
    cells.push_back(c);
  return cells;
}

}  // namespace

// The one place that knows which columns mean something for each kind; EntryJson and SavedValues
// both build on it. An unknown kind gives an empty list, not an error.
std::vector<SavedValue> SavedOf(const PCIDRecord& e) {
  std::vector<SavedValue> s;
  const KindDef* kind = FindKind(ClipUpper(e.CIERREDE));
  if (!kind) return s;
  using F = SavedValue::Form;
  // A text saved always, or only when it holds something.
  auto text = [&](const char* name, std::string_view v, bool always) {
    if (always || !Clip(v).empty()) s.push_back({name, F::kText, std::string(Clip(v))});
  };
  auto number = [&](const char* name, double v) {
    // Keeps the number in two forms: the text for SavedValues and the double for EntryJson.
    s.push_back({name, F::kNumber, RealText(v), v});
  };
  auto date = [&](const char* name, Date d) { s.push_back({name, F::kDate, IsoDate(d)}); };
  switch (kind->kind) {
    case EntryKind::LoanChanged:
      text("IND_PAG", e.IND_PAG, true);
      // F1 and F2 are shared columns whose meaning depends on the kind: here they hold F_ULT_DSCTO
      // and F_ULT_INT, while for installments they hold FECHA and FECHA_COBRO. The shown name is
      // therefore not always the journal's own column name.
      date("F_ULT_DSCTO", e.F1);
      number("ACUM_PAG", e.ACUM_PAG);
      date("F_ULT_INT", e.F2);
      number("MONTO_T", e.MONTO_T);
      number("ACUM_SEG", e.ACUM_SEG);
      number("ACUM_IC", e.ACUM_IC);
      break;
    case EntryKind::LoanMarked:
      text("IND_PAG", e.IND_PAG, true);
      break;
    case EntryKind::InstallmentChanged:
    case EntryKind::InstallmentAdded:
    case EntryKind::InstallmentRemoved:
      text("CUOTA_P", e.CUOTA_P, true);
      text("CONCEPTO", e.CONCEPTO, true);
      date("FECHA", e.F1);
      date("FECHA_COBRO", e.F2);
      number("VALOR", e.VALOR);
      number("ACUM_PAG", e.ACUM_PAG);
      // The less used installment values are listed only when they are not zero or blank, to keep
      // the line short; a missing CADA_D thus means it was 0.
      if (e.CADA_D != 0) number("CADA_D", e.CADA_D);
      text("TP_ASOC", e.TP_ASOC, false);
      text("CPTO_ASOC", e.CPTO_ASOC, false);
      text("TP_CES", e.TP_CES, false);
      text("VAL_POR", e.VAL_POR, false);
      text("TP_CUOTA", e.TP_CUOTA, false);
      text("TP_CPTO", e.TP_CPTO, false);
      if (e.PORCENT != 0) number("PORCENT", e.PORCENT);
      break;
    case EntryKind::AccountChanged:
      number("VLR_DBT", e.VLR_DBT);
      number("VLR_CRD", e.VLR_CRD);
      number("VLR_INT", e.VLR_INT);
      break;
    // A removal, a created account row and the marker save nothing to show.
    case EntryKind::LoanRemoved:
    case EntryKind::AccountCreated:
    case EntryKind::EmptyRun:
      break;
  }
  return s;
}

// An entry with a blank CONCEPTO reads like "CUOTA_P=3 CONCEPTO='' ...", while an absent date
// leaves nothing after its equals sign.
std::string SavedValues(const PCIDRecord& e) {
  std::string s;
  for (const SavedValue& v : SavedOf(e)) {
    if (!s.empty()) s += ' ';
    // A blank text shows as '' so that the pairs still read one by one.
    const bool blank = v.form == SavedValue::Form::kText && v.text.empty();
    s += std::string(v.name) + "=" + (blank ? std::string("''") : v.text);
  }
  return s;
}

int ShowJournal(const JournalViewRequest& q, ViewOutput& view) {
  // Declared before the backend that is opened on it, so it is destroyed after it. The same
  // buffers serve the run lookup in Select and the reading of the journal.
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenChecked(q.db, records, error);
  if (!backend) return view.Refuse(error);
  TableLayer& db = backend->tables();

  SqlText conditions(db);
  Selection s;
  if (std::string e = Select(*backend, records, q, conditions, s, view); !e.empty())
    return view.Refuse(e);
  // A value that could not become a literal shows only in this error, as Select does not report
  // it, so it must be checked before the text is used. Up to here nothing is printed, so a refusal
  // does not follow half a listing.
  if (!conditions.error().empty()) return view.Refuse(conditions.error());

  if (q.summary) {
    Counts counts;
    if (std::string e = CountByKind(*backend, records, conditions.str(), s, counts); !e.empty())
      return view.Refuse(e);
    return ShowSummary(counts, q, s, view);
  }

  std::FILE* out = view.out();
  const bool loan_column = q.loan.empty();
  if (!q.json) {
    std::fputs(
        LayOut({{"journal of " + s.describe + ", newest first", 0}}, view.width(), 2).c_str(), out);
    std::fputs(LayOut(HeadingCells(loan_column), view.width(), 4).c_str(), out);
  } else {
    std::fputs("[", out);
  }
  int64_t n = 0;
  const PCIDRecord& e = records.PCID;
  std::string failure;
  if (!s.none) {
    SqlText sql(db);
    // Descending stamps give newest first, because stamps sort in the order they were issued.
    sql << "SELECT * FROM PCID WHERE 1 = 1" << conditions.str() << " ORDER BY PCID.CNSPCID DESC";
    failure = ReadRowsWhile(db, Table::PCID, sql, "the journal", [&] {
      // True here means pass over this entry and read on; false would end the whole reading.
      if (!s.Keeps(e)) return true;
      if (q.json)
        std::fprintf(out, "%s\n%s", n ? "," : "", JsonLine(EntryJson(e)).c_str());
      else
        std::fputs(LayOut(EntryCells(e, loan_column), view.width(), 4).c_str(), out);
      ++n;
      // Asked after each printed entry, so that a long journal is not read to its end for a reader
      // who has left.
      return !view.Gone();
    });
  }
  // The heading or opening bracket is already out by now. Neither the count nor the closing
  // bracket follows, so a listing cut short does not look complete.
  if (!failure.empty()) return view.Finish(view.Refuse(failure));
  if (view.Gone()) return view.Finish(kExitDone);
  // n counts the entries printed, not the rows read, so those of other partitions are left out. A
  // selection that can match nothing comes straight here and gives "[]" or "0 entries".
  if (q.json)
    std::fputs(n ? "\n]\n" : "]\n", out);
  else
    std::fprintf(out, "%lld entr%s\n", static_cast<long long>(n), n == 1 ? "y" : "ies");
  return view.Finish(kExitDone);
}

}  // namespace kvalt
