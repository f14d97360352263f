// Loading the rows the host leaves in the buffers before the call.
#include "host/host_rows.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <string>
#include <vector>

#include "data/dates.h"
#include "data/text.h"

namespace kvalt {

namespace {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (n < 0 || s.size() - i <= static_cast<std::size_t>(n)) return false;
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((b >> 6) != 0x2) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(n) + 1;
  }
  return true;
}

// A value of the request that cannot stand in a statement or a key as
// given (a NUL, bytes that are not text), or, when `capacity` is not 0, that
// its field would cut. Returns the error text, or empty.
std::string Unfit(std::string_view what, std::string_view value, std::size_t capacity) {
  const std::string shown = "\"" + std::string(value.substr(0, 40)) + "\"";
  if (value.find('\0') != std::string_view::npos)
    return std::string(what) + " holds a NUL character";
  if (!ValidUtf8(value)) return std::string(what) + " " + shown + " is not valid UTF-8 text";
  if (capacity > 0 && value.size() > capacity)
    return std::string(what) + " " + shown + " is longer than the " + std::to_string(capacity) +
           " bytes it may have";
  return {};
}

struct Field {
  const char* what;
  const std::string& value;
  std::size_t capacity;
};

std::string FirstUnfit(std::initializer_list<Field> fields, bool lengths) {
  for (const Field& f : fields)
    if (std::string e = Unfit(f.what, f.value, lengths ? f.capacity : 0); !e.empty())
      return e + "; nothing was done";
  return {};
}

std::string Unfit(const CloseRequest& q, bool lengths) {
  const Globals glo{};
  const PCIDRecord journal{};
  // The process code as the journal holds it: cut there, two codes would
  // share one journal.
  return FirstUnfit({{"the process code", q.process, journal.PROCESO.kCapacity},
                     {"the payroll type", q.payroll_type, glo.TIPO_NOM.kCapacity},
                     {"the payroll class", q.payroll_class, glo.CLASE_NOM.kCapacity},
                     {"the year", q.year, glo.ANO.kCapacity},
                     {"the month", q.month, glo.MES.kCapacity},
                     {"the period", q.period, glo.PRD.kCapacity},
                     {"the user name", q.user, glo.USUARIO.kCapacity},
                     {"the payroll kind", q.kind, glo.TIPNMN.kCapacity}},
                    lengths);
}

void SetCalendarKey(CPRRecord& cpr, const CloseRequest& q) {
  Clear(cpr);
  cpr.TIPO_NOM = q.payroll_type;
  cpr.CLASE_NOM = q.payroll_class;
  cpr.ANO = q.year;
  cpr.MES = q.month;
  cpr.PERIODO = q.period;
}

// The shared lookups read for every loan: a row of them holding a value its
// field cannot hold would fail every loan that reads it, so the close is
// refused before it starts, naming each such row.
std::string UnfitLookups(TableLayer& db, Records& r) {
  constexpr int kNamed = 5;
  std::string named;
  int64_t unfit = 0;
  for (Table t : {Table::CMP, Table::CPT, Table::CNM, Table::FPF}) {
    const std::string name(Dictionary(t).name);
    db.RunStatement(t, "SELECT * FROM " + name);
    if (db.Error().failed())
      return "cannot read table " + name + ": " + db.ErrorText() + "; nothing was done";
    for (;;) {
      if (db.NextRow(t) == 0) continue;
      if (db.ErrorCode() != kBadValue) break;
      if (unfit++ < kNamed) named += (named.empty() ? "" : "; ") + db.ErrorText();
    }
    if (db.ErrorCode() != kNoRow)
      return "cannot read table " + name + ": " + db.ErrorText() + "; nothing was done";
    ClearRecord(t, BufferOf(r, t));
  }
  db.Error().Clear();
  if (unfit == 0) return {};
  std::string s = std::to_string(unfit) + (unfit == 1 ? " row" : " rows") +
                  " of the lookups every loan reads (CMP, CPT, CNM, FPF) " +
                  (unfit == 1 ? "holds a value" : "hold values") +
                  " their fields cannot hold: " + named;
  if (unfit > kNamed) s += "; and " + std::to_string(unfit - kNamed) + " more";
  return s + ". Nothing was done: correct them" + CommandAdvice(" (kvalt check names every one)") +
         " and close again";
}

// A number kept as text written the other way: "1" and "01" are different
// keys, and a user cannot tell which form the calendar uses.
std::string OtherForm(const std::string& v) {
  if (v.empty() || v.size() > 2 ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return v;
  if (v.size() == 1) return "0" + v;
  return v[0] == '0' ? v.substr(1) : v;
}

// For a calendar key not found: the key the calendar holds when one or
// more of its numbers are written the other way, as "; it has ...: the
// calendar writes ..., give ...", or nothing. The fewest changes first.
std::string OtherWriting(TableLayer& db, Records& r, const CloseRequest& q) {
  struct Part {
    std::string CloseRequest::*value;
    const char* name;
    const char* option;
  };
  static const Part kParts[] = {{&CloseRequest::payroll_type, "payroll type", "--payroll-type"},
                                {&CloseRequest::payroll_class, "payroll class", "--payroll-class"},
                                {&CloseRequest::month, "month", "--month"},
                                {&CloseRequest::period, "period", "--period"}};
  constexpr unsigned kAll = (1u << std::size(kParts)) - 1;
  for (int changes = 1; changes <= static_cast<int>(std::size(kParts)); ++changes) {
    for (unsigned mask = 1; mask <= kAll; ++mask) {
      if (std::popcount(mask) != changes) continue;
      CloseRequest other = q;
      bool each = true;
      for (std::size_t i = 0; i < std::size(kParts) && each; ++i)
        if (mask & (1u << i)) {
          other.*kParts[i].value = OtherForm(q.*kParts[i].value);
          each = other.*kParts[i].value != q.*kParts[i].value;
        }
      if (!each) continue;
      SetCalendarKey(r.CPR, other);
      db.GetByKey(Table::CPR, Key::CPRLLAVE);
      const bool found = !db.Error().failed();
      db.Error().Clear();
      if (!found) continue;
      std::vector<std::string> writes;
      std::string give;
      for (std::size_t i = 0; i < std::size(kParts); ++i) {
        if (!(mask & (1u << i))) continue;
        const std::string& v = other.*kParts[i].value;
        writes.push_back("the " + std::string(kParts[i].name) + " as " + v);
        give += std::string(give.empty() ? "" : " ") + kParts[i].option + " " + v;
      }
      std::string written;
      for (std::size_t i = 0; i < writes.size(); ++i)
        written += (i == 0 ? "" : i + 1 == writes.size() ? " and " : ", ") + writes[i];
      std::string key = other.year + "/" + other.month + "/" + other.period;
      if (other.payroll_type != q.payroll_type || other.payroll_class != q.payroll_class)
        key += " for payroll type " + other.payroll_type + " class " + other.payroll_class;
      return "; it has " + key + ": the calendar writes " + written + ", give " + give;
    }
  }
  return {};
}

}  // namespace

std::string RunKey(const CloseRequest& q) {
  // Fields as the journal holds them: trailing blanks do not count. The
  // process code is no part of it: a period's loans are the same whatever
  // code a run is started under, and two runs under two codes would post
  // them twice.
  std::string key;
  for (const std::string* v : {&q.payroll_type, &q.payroll_class, &q.year, &q.month, &q.period}) {
    key += Clip(*v);
    key += '\x1f';
  }
  return key;
}

std::string RefusedRequest(const CloseRequest& q) { return Unfit(q, true); }

std::string UnknownProcess(TableLayer& db, Records& r, const CloseRequest& q) {
  Clear(r.PCI);
  r.PCI.PROCESO = q.process;
  db.GetByKey(Table::PCI, Key::PCILLAVE);
  const bool found = !db.Error().failed();
  if (!found && db.ErrorCode() != kNoRow)
    return "cannot read the close-process row of " + q.process + ": " + db.ErrorText() +
           "; nothing was done";
  // The key compares as stored: letter case and leading blanks count, so
  // a code that only looks like one in the table finds no row.
  if (found && Clip(r.PCI.PROCESO.view()) == Clip(q.process)) return {};
  std::string known;
  int64_t listed = 0, more = 0;
  db.RunStatement(Table::PCI, "SELECT * FROM PCI ORDER BY PROCESO");
  if (db.Error().failed())
    return "cannot read the close processes: " + db.ErrorText() + "; nothing was done";
  while (db.NextRow(Table::PCI) == 0) {
    if (listed == 20) {
      ++more;
      continue;
    }
    known += (listed++ ? ", " : "") + std::string(Clip(r.PCI.PROCESO.view()));
  }
  if (db.ErrorCode() != kNoRow)
    return "cannot read the close processes: " + db.ErrorText() + "; nothing was done";
  db.Error().Clear();
  Clear(r.PCI);
  std::string s = "there is no close process \"" + q.process + "\" in table PCI";
  if (listed == 0) return s + ", which holds none; nothing was done";
  s += " (codes compare exactly, letter case and leading blanks included); the close "
       "processes are: " +
       known;
  if (more > 0) s += " and " + std::to_string(more) + " more";
  return s + ". Nothing was done";
}

namespace {

// The run's globals: the period and payroll it is asked for, and its user.
void SetGlobals(Globals& glo, const CloseRequest& q) {
  ClearGlobals(glo);
  glo.TIPO_NOM = q.payroll_type;
  glo.CLASE_NOM = q.payroll_class;
  glo.ANO = q.year;
  glo.MES = q.month;
  glo.PRD = q.period;
  glo.USUARIO = q.user;
  glo.TIPNMN = q.kind;
}

// The close-process row; a process without one runs with its code alone.
std::string ReadProcess(TableLayer& db, Records& r, const CloseRequest& q) {
  Clear(r.PCI);
  r.PCI.PROCESO = q.process;
  db.GetByKey(Table::PCI, Key::PCILLAVE);
  if (db.Error().failed()) {
    if (db.ErrorCode() != kNoRow) return "cannot read the close-process row: " + db.ErrorText();
    Clear(r.PCI);
    r.PCI.PROCESO = q.process;
  }
  r.PCI.REVERSAR = q.reverse ? "1" : "0";
  return {};
}

// The loan module's parameter row (its first); none leaves it clear.
std::string ReadParameters(TableLayer& db, Records& r) {
  Clear(r.PMP);
  db.RunStatement(Table::PMP, "SELECT * FROM PMP");
  if (db.Error().failed()) return "cannot read the loan-module parameters: " + db.ErrorText();
  if (db.NextRow(Table::PMP) != 0) {
    if (db.ErrorCode() != kNoRow) return "cannot read the loan-module parameters: " + db.ErrorText();
    Clear(r.PMP);
    return {};
  }
  // Reading the result to its end releases it before the run starts.
  PMPRecord first = r.PMP;
  while (db.NextRow(Table::PMP) == 0 || db.ErrorCode() == kBadValue) {
  }
  r.PMP = first;
  return {};
}

// The period's calendar row: a close needs it, a reversal runs without.
std::string ReadCalendar(TableLayer& db, Records& r, const CloseRequest& q) {
  SetCalendarKey(r.CPR, q);
  db.GetByKey(Table::CPR, Key::CPRLLAVE);
  if (db.Error().failed()) {
    if (db.ErrorCode() != kNoRow) return "cannot read the payroll calendar: " + db.ErrorText();
    if (!q.reverse) {
      db.Error().Clear();
      std::string missing = "the payroll calendar has no period " + q.year + "/" + q.month + "/" +
                            q.period + " for payroll type " + q.payroll_type + " class " +
                            q.payroll_class + OtherWriting(db, r, q);
      SetCalendarKey(r.CPR, q);
      return missing;
    }
    SetCalendarKey(r.CPR, q);
  }
  db.Error().Clear();
  return {};
}

// The period's dates are posted on every loan: a period without them would
// post "no date" as each loan's last deduction.
std::string UnfitPeriodDates(const CPRRecord& cpr, const CloseRequest& q) {
  const std::string period = q.year + "/" + q.month + "/" + q.period + " for payroll type " +
                             q.payroll_type + " class " + q.payroll_class;
  if (cpr.F_INI == 0 || cpr.F_FIN == 0)
    return "the payroll calendar's period " + period + " has no " +
           (cpr.F_INI == 0 ? "start date (CPR.F_INI)" : "end date (CPR.F_FIN)") +
           "; nothing was done";
  if (cpr.F_FIN < cpr.F_INI)
    return "the payroll calendar's period " + period + " ends before it starts (CPR.F_INI " +
           IsoDate(cpr.F_INI) + ", CPR.F_FIN " + IsoDate(cpr.F_FIN) + "); nothing was done";
  return {};
}

}  // namespace

std::string PrepareHostRows(TableLayer& db, Records& r, Globals& glo, const CloseRequest& q) {
  if (std::string e = Unfit(q, false); !e.empty()) return e;
  SetGlobals(glo, q);
  if (std::string e = ReadProcess(db, r, q); !e.empty()) return e;
  if (std::string e = ReadParameters(db, r); !e.empty()) return e;
  if (std::string e = ReadCalendar(db, r, q); !e.empty()) return e;
  if (q.reverse) return {};
  if (std::string e = UnfitPeriodDates(r.CPR, q); !e.empty()) return e;
  return UnfitLookups(db, r);
}

}  // namespace kvalt
