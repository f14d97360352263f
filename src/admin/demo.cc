// The demo payroll generator: employees of three payrolls, their loans in
// every state with installment schedules, history and account rows, and
// the liquidation movements of the period to close, written through the
// database's bulk load (Backend::StartBulkLoad) so that a large payroll is
// made quickly on either database.
#include "admin/demo.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "data/dates.h"
#include "host/open.h"
#include "kvalt/records.h"

namespace kvalt {
namespace {

// splitmix64: small, fast, and the same sequence on every platform, which
// the standard distributions do not promise.
class Rng {
 public:
  // The seed is the whole state, so one seed gives one sequence of draws. Adding, dropping or
  // skipping a draw anywhere shifts the values that later code receives.
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A whole number in [lo, hi].
  int64_t Between(int64_t lo, int64_t hi) {
    // Needs lo <= hi, since hi = lo - 1 would divide by zero. When lo equals hi the result is
    // fixed, but a draw is still consumed.
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1). A p of
  // 0 is therefore never met and a p of 1 always is.
  bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }
  template <class T, std::size_t N>
  const T& Pick(const std::array<T, N>& from) {
    return from[static_cast<std::size_t>(Next() % N)];
  }

 private:
  uint64_t s_;
};

// One table's rows, written through the load and counted.
class Inserter {
 public:
  // Holds references to the load and the error, so both must outlive the inserter. The Generator
  // gives its inserters the same error string.
  Inserter(BulkLoad& load, Table t, std::string& error) : load_(load), table_(t), error_(error) {}

  // Once the shared error is set, Put does nothing on any table, so the first failure is the one
  // reported. The views in `extra` point at the caller's strings, which must live until the call
  // returns. A failed insert is still counted; MakeDemo throws the counts away in that case.
  void Put(const void* row, std::initializer_list<std::string_view> extra = {}) {
    if (!error_.empty()) return;
    error_ = load_.Insert(table_, row, extra);
    ++count_;
  }
  int64_t count() const { return count_; }

 private:
  BulkLoad& load_;
  Table table_;
  std::string& error_;
  int64_t count_ = 0;
};

// The format must consume exactly one long long, hence the "lld" in the callers' formats. Text
// beyond 63 characters would be cut.
std::string Fmt(const char* format, long long v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Biweekly periods are numbered from the one being closed (0: 1 to 15
// December 2026); -1 is the second half of November, 1 the second half of
// December. Monthly periods likewise, 0 being December 2026.
constexpr int kClosedHalf = (2026 * 12 + 11) * 2;

// Both ends are inclusive day numbers, so first - 1 is the last day of the period before.
struct Span {
  Date first, last;
  int year, month, half;  // half 1 or 2; monthly periods are half 1
};

// Steps back one day from the first of the next month, which leaves leap years to the calendar
// functions. December looks at 1 January of the following year.
int LastDay(int year, int month) {
  int next_y = month == 12 ? year + 1 : year;
  int next_m = month == 12 ? 1 : month + 1;
  return ToCivil(DayNumber(next_y, next_m, 1) - 1).day;
}

// Counts half months from year 0, so crossing a year needs no special case. For k = 0, idx is
// 48646: year 2026, remainder 22, hence month 12, half 1. For k = 2 the remainder is 0 and the
// year 2027, the first half of January.
Span Biweekly(int k) {
  int idx = kClosedHalf + k;
  int year = idx / 24, month = (idx % 24) / 2 + 1, half = idx % 2 + 1;
  if (half == 1) return {DayNumber(year, month, 1), DayNumber(year, month, 15), year, month, 1};
  return {DayNumber(year, month, 16), DayNumber(year, month, LastDay(year, month)), year, month,
          2};
}

// The same arithmetic in whole months: k = 1 gives idx 24324, which is 2027 with remainder 0, so
// January 2027.
Span Monthly(int k) {
  int idx = 2026 * 12 + 11 + k;
  int year = idx / 12, month = idx % 12 + 1;
  return {DayNumber(year, month, 1), DayNumber(year, month, LastDay(year, month)), year, month,
          1};
}

// A loan class: its concept codes by kind, as CMP holds them, and what its
// loans look like.
struct LoanClass {
  const char* code;
  const char* k;
  // An empty code means the class has no such concept. Movements looks at the first character of
  // kc, im and p before using them, so these must be empty strings and never null.
  const char* kc;
  const char* i;
  const char* im;
  const char* s;
  const char* p;
  // Range of the amount drawn before the installment is rounded; the final amount can fall
  // slightly outside it.
  int64_t min_amount, max_amount;
  int min_installments, max_installments;
  // Loan halves this for biweekly payrolls.
  double monthly_rate;      // interest, percent a month
  double insurance;         // premium per installment
  // Null, not empty, when the class has no recurring premium: Schedule and Movements test the
  // pointer itself.
  const char* recurring;    // associated concept of a recurring insurance row
  const char* destination;
};

// The emergency class charges capital and interest through one concept: the
// map keeps it as capital, the first kind met.
constexpr std::array<LoanClass, 5> kClasses = {{
    {"LIB", "C101", "C105", "C102", "C106", "C103", "C104", 1'000'000, 15'000'000, 24, 72, 1.4,
     0, nullptr, "LIBRE INVERSION"},
    {"VIV", "C201", "C205", "C202", "C206", "C203", "", 30'000'000, 120'000'000, 120, 360, 0.9,
     18'500, "SV", "COMPRA DE VIVIENDA"},
    {"CAL", "C301", "", "C301", "", "", "", 300'000, 3'000'000, 6, 24, 0.5, 0, nullptr,
     "CALAMIDAD DOMESTICA"},
    {"EDU", "C401", "", "C402", "", "", "C404", 1'000'000, 8'000'000, 12, 48, 0.8, 0, nullptr,
     "EDUCACION"},
    {"VEH", "C501", "", "C502", "C506", "C503", "", 10'000'000, 60'000'000, 48, 120, 1.1, 42'000,
     "SA", "COMPRA DE VEHICULO"},
}};

// The weights are 40, 15, 15, 15 and 15 percent, tied to the order of kClasses. It must return a
// reference into that array, because Loan subtracts addresses to get the class's position.
const LoanClass& PickClass(Rng& rng) {
  int64_t r = rng.Between(1, 100);
  if (r <= 40) return kClasses[0];
  if (r <= 55) return kClasses[1];
  if (r <= 70) return kClasses[2];
  if (r <= 85) return kClasses[3];
  return kClasses[4];
}

// Changing the names does not disturb the rest of the demo: Pick takes one draw whatever the
// length of the list.
constexpr std::array<std::string_view, 24> kFirstNames = {
    "ANA",    "LUIS",   "MARIA",  "JORGE",  "CARMEN", "PEDRO",  "LUCIA",  "ANDRES",
    "SOFIA",  "DIEGO",  "PAULA",  "JUAN",   "ELENA",  "CARLOS", "LAURA",  "MIGUEL",
    "ROSA",   "FELIPE", "MARTA",  "OSCAR",  "DIANA",  "RAUL",   "SARA",   "HUGO"};
constexpr std::array<std::string_view, 24> kLastNames = {
    "GOMEZ",   "PEREZ",    "RODRIGUEZ", "LOPEZ",    "MARTINEZ", "GARCIA",  "SANCHEZ", "RAMIREZ",
    "TORRES",  "FLOREZ",   "RIVERA",    "MORENO",   "JIMENEZ",  "DIAZ",    "ROJAS",   "VARGAS",
    "CASTRO",  "ORTIZ",    "RUIZ",      "SUAREZ",   "HERRERA",  "MEDINA",  "AGUILAR", "MEJIA"};

// The payment forms; "XX" is a code no form has.
constexpr std::array<std::string_view, 6> kPaymentCodes = {"EF", "CH", "NO", "TR", "CO", "XX"};

// Pass these by reference: Loan recognises the payroll being closed by the address of kClosed, so
// a copy would not be taken for it.
struct Payroll {
  const char* type;
  const char* payroll_class;
  bool biweekly;
};
constexpr Payroll kClosed = {"01", "01", true};
constexpr Payroll kMonthly = {"02", "02", false};
// Shares its type with kClosed and its class with kMonthly, so neither code alone tells the
// payrolls apart.
constexpr Payroll kSameTypeOtherClass = {"01", "02", true};

// Whole currency units, with halves rounded away from zero.
double Round(double v) { return std::round(v); }

class Generator {
 public:
  Generator(BulkLoad& db, const DemoRequest& q, std::string& error)
      : q_(q),
        rng_(q.seed),
        error_(error),
        emp_(db, Table::EMP, error),
        msp_(db, Table::MSP, error),
        hip_(db, Table::HIP, error),
        lib_(db, Table::LIB, error),
        pcd_(db, Table::PCD, error),
        mlq_(db, Table::MLQ, error),
        cmp_(db, Table::CMP, error),
        cpt_(db, Table::CPT, error),
        cnm_(db, Table::CNM, error),
        cpr_(db, Table::CPR, error),
        vac_(db, Table::VAC, error),
        fpf_(db, Table::FPF, error),
        pmp_(db, Table::PMP, error),
        pci_(db, Table::PCI, error) {}

  void Make() {
    Reference();
    int64_t made = 0;
    int64_t n = 0;
    // The error test matters because Put fails silently; without it a broken load would still run
    // through all the loans asked for.
    while (made < q_.loans && error_.empty()) {
      ++n;
      int64_t r = rng_.Between(1, 100);
      // 84, 13 and 3 percent of employees. The reference binds to the constant itself, which
      // Loan's address comparison relies on.
      const Payroll& payroll = r <= 84 ? kClosed : r <= 97 ? kMonthly : kSameTypeOtherClass;
      // One loan for 50 percent of employees, two for 35 (70 percent of the other half) and three
      // for 15.
      int64_t want = rng_.Between(1, 100) <= 50 ? 1 : rng_.Between(1, 100) <= 70 ? 2 : 3;
      // Keeps the total exact: with 10 loans asked for and 9 made, a draw of 3 becomes 1.
      want = std::min(want, q_.loans - made);
      Employee(n, payroll);
      // Numbers run on across employees, so they stay unique: after 4 loans, an employee with two
      // gets 5 and 6.
      for (int64_t j = 0; j < want; ++j) Loan(made + j + 1, payroll);
      made += want;
    }
  }

  void Count(std::map<std::string, int64_t>& rows) const {
    const Inserter* all[] = {&emp_, &msp_, &hip_, &lib_, &pcd_, &mlq_, &cmp_,
                             &cpt_, &cnm_, &cpr_, &vac_, &fpf_, &pmp_, &pci_};
    // Must list the tables in the same order as `all`, since the two arrays are read by the same
    // index.
    const Table tables[] = {Table::EMP, Table::MSP, Table::HIP, Table::LIB, Table::PCD,
                            Table::MLQ, Table::CMP, Table::CPT, Table::CNM, Table::CPR,
                            Table::VAC, Table::FPF, Table::PMP, Table::PCI};
    for (std::size_t i = 0; i < std::size(all); ++i)
      rows[std::string(Dictionary(tables[i]).name)] = all[i]->count();
  }

 private:
  // The tables every payroll has whatever its size: loan classes, concepts,
  // payroll classes, the calendar, payment forms and the parameter rows.
  void Reference() {
    for (const LoanClass& c : kClasses) {
      CMPRecord r;
      Clear(r);
      r.CLASE_PRE = c.code;
      r.CPTO_K = c.k;
      r.CPTO_KC = c.kc;
      r.CPTO_I = c.i;
      r.CPTO_IM = c.im;
      r.CPTO_S = c.s;
      r.CPTO_P = c.p;
      cmp_.Put(&r);
    }
    // Concepts: the interest of housing loans is computed by RTPNI.
    const std::pair<const char*, const char*> concepts[] = {
        {"C101", "RTPRE"}, {"C102", "RTINT"}, {"C103", "RTSEG"}, {"C104", "RTPRE"},
        {"C105", "RTCAP"}, {"C106", "RTMOR"}, {"C201", "RTPRE"}, {"C202", "RTPNI"},
        {"C203", "RTSEG"}, {"C205", "RTCAP"}, {"C206", "RTMOR"}, {"C301", "RTPRE"},
        {"C401", "RTPRE"}, {"C402", "RTINT"}, {"C404", "RTPRE"}, {"C501", "RTPRE"},
        {"C502", "RTINT"}, {"C503", "RTSEG"}, {"C506", "RTMOR"}, {"N999", "RTDED"},
        {"S001", "RTSAL"}};
    // Each code that kClasses names has one row here, so a new class needs its concepts added.
    // C301 appears once although its class uses it twice. N999 and S001 belong to no class;
    // Movements uses N999 as a foreign fee.
    for (const auto& [code, routine] : concepts) {
      CPTRecord r;
      Clear(r);
      r.CONCEPTO = code;
      r.RUTINA = routine;
      cpt_.Put(&r);
    }
    // Class "02" serves both kMonthly and kSameTypeOtherClass.
    for (const auto& [cls, adjust] : {std::pair{"01", "S"}, std::pair{"02", "N"}}) {
      CNMRecord r;
      Clear(r);
      r.CLASE_NOM = cls;
      r.AJUSTA_PRD = adjust;
      cnm_.Put(&r);
    }
    // Two years of calendar around the period being closed.
    for (const Payroll& p : {kClosed, kSameTypeOtherClass}) {
      // Runs from the first half of December 2024 to the first half of December 2027. Loan dates
      // may fall outside this range, as Biweekly computes them without reading calendar rows.
      for (int k = -48; k <= 24; ++k) Calendar(p, Biweekly(k));
    }
    for (int k = -24; k <= 12; ++k) Calendar(kMonthly, Monthly(k));
    // CO has a row with a blank form, while the XX in kPaymentCodes gets none, so loans meet both
    // cases.
    const std::pair<const char*, const char*> forms[] = {
        {"EF", "E"}, {"CH", "C"}, {"NO", "N"}, {"TR", "T"}, {"CO", ""}};
    for (const auto& [code, form] : forms) {
      FPFRecord r;
      Clear(r);
      r.COD_FPF = code;
      r.FORM_PAG = form;
      fpf_.Put(&r);
    }
    PMPRecord pmp;
    Clear(pmp);
    pmp.DEL_PREST = "S";
    pmp.GEN_AUX = "G";
    pmp_.Put(&pmp);
    PCIRecord pci;
    Clear(pci);
    pci.PROCESO = "CIERRE01";
    pci.REVERSAR = "0";
    pci_.Put(&pci);
  }

  // Year, two-digit month and half are written as the same text that Accounts and Movements use;
  // change the format in all three together.
  void Calendar(const Payroll& p, const Span& s) {
    CPRRecord r;
    Clear(r);
    r.TIPO_NOM = p.type;
    r.CLASE_NOM = p.payroll_class;
    r.ANO = std::to_string(s.year);
    r.MES = Fmt("%02lld", s.month);
    r.PERIODO = std::to_string(s.half);
    r.F_INI = s.first;
    r.F_FIN = s.last;
    cpr_.Put(&r);
  }

  void Employee(int64_t n, const Payroll& p) {
    // The row is a member reused for each employee, so it is cleared first. It stays valid for the
    // loans that follow, until the next call.
    Clear(emp_row_);
    emp_row_.EMPLEADO = Fmt("E%06lld", n);
    emp_row_.TIPO_NOM = p.type;
    emp_row_.CLASE_NOM = p.payroll_class;
    emp_row_.CDG_PCD = Fmt("AUX%06lld", n);
    // Retired and suspended employees still carry loans.
    int64_t r = rng_.Between(1, 100);
    // 93 percent blank, 4 percent "R", 3 percent "S".
    emp_row_.ESTADO = r <= 93 ? "" : r <= 97 ? "R" : "S";
    Span closed = p.biweekly ? Biweekly(0) : Monthly(0);
    // One in ten is dated the last day of the period being closed, the others the day before it
    // starts: 15 December or 30 November for a biweekly payroll.
    emp_row_.F_CORTE = rng_.Chance(0.1) ? closed.last : closed.first - 1;
    emp_row_.NOMBRE = std::string(rng_.Pick(kFirstNames)) + " " +
                      std::string(rng_.Pick(kLastNames)) + " " +
                      std::string(rng_.Pick(kLastNames));
    emp_.Put(&emp_row_);
    if (rng_.Chance(0.35)) Vacations();
  }

  void Vacations() {
    int64_t count = rng_.Between(1, 3);
    for (int64_t c = 1; c <= count; ++c) {
      VACRecord r;
      Clear(r);
      r.EMPLEADO = emp_row_.EMPLEADO;
      // The first vacation falls in 2025, the second in 2026, the third in 2027.
      int year = static_cast<int>(2024 + c);
      // Days stop at 28 so that February is valid, and months at November so that a return up to
      // 21 days later stays in the same year.
      r.F_SALIDA = DayNumber(year, static_cast<int>(rng_.Between(1, 11)),
                             static_cast<int>(rng_.Between(1, 28)));
      r.F_REGRESO = r.F_SALIDA + static_cast<Date>(rng_.Between(6, 21));
      // Taken, programmed, settled or cancelled.
      r.ESTADO = c < count ? "2" : rng_.Pick(std::array<std::string_view, 4>{"1", "2", "3", "9"});
      // Named strings, because Put receives views of them.
      std::string ano = std::to_string(year), cns = std::to_string(c),
                  salida = IsoDate(r.F_SALIDA);
      vac_.Put(&r, {ano, cns, salida});
    }
  }

  // What one loan is made of, drawn before its row is written: its class,
  // its installments and how many of them were paid before this period.
  struct LoanTerms {
    const LoanClass& c;
    const Payroll& p;
    bool closed_payroll;
    double rate;  // per period of its payroll
    int n;        // installments
    double installment;
    double amount;
    bool paid_off;
    int paid;
    double interest_so_far;
    double insurance_so_far;
    Span first;  // the period of its first installment
  };

  static Span PeriodOf(const Payroll& p, int k) { return p.biweekly ? Biweekly(k) : Monthly(k); }

  void Loan(int64_t number, const Payroll& p) {
    const LoanTerms t = Terms(p);
    MSPRecord& m = msp_row_;
    Clear(m);
    m.EMPLEADO = emp_row_.EMPLEADO;
    m.N_PRESTAMO = Fmt("P%07lld", number);
    m.CLASE_PRE = t.c.code;
    PaidSoFar(m, t);
    Conditions(m, t, number);
    msp_.Put(&m);

    // Loans closed before have their history row as the last close left it;
    // a loan new this period has none yet.
    if (t.paid > 0) {
      HIPRecord h;
      Clear(h);
      CopyByName(Table::MSP, &m, Table::HIP, &h);
      hip_.Put(&h);
    }
    Schedule(t.c, p, t.paid, t.n, t.installment, t.rate);
    if (t.closed_payroll && t.paid > 0) Accounts(t.paid, t.installment, t.rate, t.amount);
    if (p.biweekly || rng_.Chance(0.5))
      Movements(t.c, p, t.paid, t.n, t.installment, t.rate, t.paid_off);
  }

  LoanTerms Terms(const Payroll& p) {
    const LoanClass& c = PickClass(rng_);
    const bool closed_payroll = &p == &kClosed;
    const double rate = c.monthly_rate / 100.0 / (p.biweekly ? 2.0 : 1.0);
    const int n = static_cast<int>(rng_.Between(c.min_installments, c.max_installments));
    const double installment =
        Round(static_cast<double>(rng_.Between(c.min_amount, c.max_amount)) / n / 100) * 100;
    const double amount = installment * n;
    // Most loans are under way; a few are new this period or already paid off.
    const int64_t state = rng_.Between(1, 100);
    const bool paid_off = closed_payroll && state <= 5;
    int paid = paid_off ? n : state <= 12 ? 0 : static_cast<int>(rng_.Between(1, n - 1));
    const double interest_so_far =
        Round(rate * (paid * amount - installment * paid * (paid - 1) / 2.0));
    return {c,
            p,
            closed_payroll,
            rate,
            n,
            installment,
            amount,
            paid_off,
            paid,
            interest_so_far,
            c.insurance * paid,
            PeriodOf(p, -paid)};
  }

  // The amounts and dates of what was paid before this period.
  void PaidSoFar(MSPRecord& m, const LoanTerms& t) {
    m.MONTO = t.amount;
    m.MONTO_T = t.amount + t.interest_so_far;
    m.ACUM_PAG = t.paid * t.installment + t.interest_so_far;
    if (t.paid_off && rng_.Chance(0.1)) m.ACUM_PAG += t.installment / 2;  // paid beyond the total
    m.F_ULT_DSCTO = t.paid > 0 ? PeriodOf(t.p, -1).last : 0;
    m.F_ULT_INT = t.paid > 0 && t.rate > 0 ? PeriodOf(t.p, -1).last : 0;
    // Loans of other payrolls paid by their own means carry the mark "1".
    m.IND_PAG = !t.closed_payroll && rng_.Chance(0.4) ? "1" : rng_.Chance(0.03) ? "1" : "";
    m.COD_FPF = rng_.Pick(kPaymentCodes);
    m.ACUM_SEG = t.insurance_so_far;
    m.ACUM_IC = t.interest_so_far;
  }

  // The loan's conditions and the columns the close only carries along.
  void Conditions(MSPRecord& m, const LoanTerms& t, int64_t number) {
    // French-amortised loans are closed by another module.
    m.TP_AMORTIZA = rng_.Chance(0.03) ? "F" : "";
    m.F_PRESTAMO = t.first.first - static_cast<Date>(rng_.Between(3, 20));
    m.F_INI_DSCTO = t.first.first;
    m.F_VENCE = PeriodOf(t.p, t.n - t.paid - 1).last;
    m.N_CUOTAS = t.n;
    m.VLR_CUOTA = t.installment;
    m.TASA_INT = t.c.monthly_rate;
    m.TASA_MORA = t.c.monthly_rate * 1.5;
    m.TASA_SEG = t.c.insurance > 0 ? 0.05 : 0;
    m.PERIODICIDAD = t.p.biweekly ? "Q" : "M";
    m.TP_INTERES = "V";
    m.MONEDA = "COP";
    m.GARANTIA = t.c.code == std::string_view("VIV") ? "HIPOTECA" : "PAGARE";
    m.N_PAGARE = Fmt("PG-%07lld", number);
    m.ENTIDAD = "FONDO DE EMPLEADOS";
    m.CTA_CONTABLE = Fmt("142505%02lld", static_cast<long long>(&t.c - kClasses.data() + 1));
    m.CCOSTO = Fmt("CC%03lld", rng_.Between(1, 40));
    m.SLD_CAPITAL = t.amount - std::min(t.paid, t.n) * t.installment;
    m.VLR_DESEMBOLSO = t.amount;
    m.F_APROBACION = m.F_PRESTAMO - 2;
    m.USR_APRUEBA = "jgomez";
    m.ESTADO_PRE = "A";
    m.DIA_CORTE = 15;
    m.CUOTAS_PAG = t.paid;
    m.PRIORIDAD = static_cast<int16_t>(&t.c - kClasses.data() + 1);
    m.TP_DSCTO = "N";
    m.DESTINO = t.c.destination;
    m.IND_SEGURO = t.c.insurance > 0 ? "S" : "N";
    m.ASEGURADORA = t.c.insurance > 0 ? "SEGUROS DEL SUR" : "";
    m.CDG_CIA = "01";
    m.SUC_CIA = "PRINCIPAL";
    m.F_CREA = m.F_PRESTAMO;
    m.USR_CREA = "nomina";
    m.CDG_AUTORIZA = Fmt("AU%08lld", static_cast<long long>(rng_.Next() % 100000000));
    m.HORA_MODIFICA = static_cast<int32_t>(rng_.Between(800000, 6000000));
  }

  // The installments around the current one (the last paid, four ahead), the
  // interest of the next two, and for insured classes the recurring premium
  // row that each close replaces and adds again under the next number.
  void Schedule(const LoanClass& c, const Payroll& p, int paid, int n, double installment,
                double rate) {
    auto period = [&](int k) { return p.biweekly ? Biweekly(k) : Monthly(k); };
    const double balance = installment * (n - paid);
    const bool partly_paid = paid < n && rng_.Chance(0.04);
    const bool marked_paid = paid > 0 && rng_.Chance(0.03);
    // With 10 of 36 paid this writes installments 10 to 14, due in periods -1 to 3. A new loan
    // starts at 1 and a paid-off loan gets its last installment alone.
    for (int j = std::max(1, paid); j <= std::min(n, paid + 4); ++j) {
      LIBRecord& r = Installment(Fmt("%03lld", j), c.k, period(j - paid - 1).last);
      r.VALOR = installment;
      r.ACUM_PAG = j <= paid ? installment : j == paid + 1 && partly_paid ? installment / 2 : 0;
      if (j == paid && marked_paid) r.VAL_POR = "P";
      r.TP_CPTO = "K";
      lib_.Put(&r);
    }
    if (rate > 0) {
      for (int j = paid + 1; j <= std::min(n, paid + 2); ++j) {
        // Interest rows are numbered from n + 1, clear of the capital rows: installment 11 of 36
        // has its interest in row 047.
        LIBRecord& r = Installment(Fmt("%03lld", n + j), c.i, period(j - paid - 1).last);
        // Charged on the capital still owed before installment j, so the second row is computed on
        // one installment less.
        r.VALOR = Round((balance - installment * (j - paid - 1)) * rate);
        r.TP_CPTO = "I";
        lib_.Put(&r);
      }
    }
    // Capital uses 1 to n and interest n + 1 to 2n, so extra charges start after both. The longest
    // loan, 360 installments, starts them at 721, still three digits.
    int next = 2 * n + 1;
    if (c.recurring && paid < n) {
      // The premiums of the last two periods, already replaced.
      for (int k = -2; k <= -1 && paid + k >= 0; ++k) {
        LIBRecord& r = Installment(Fmt("%03lld", next++), c.s, period(k).last);
        r.CPTO_ASOC = c.recurring;
        r.VALOR = c.insurance;
        r.ACUM_PAG = c.insurance;
        r.TP_CPTO = "S";
        r.TP_CUOTA = "";
        lib_.Put(&r);
      }
      // The current premium carries TP_ASOC "R" and nothing paid, whereas the replaced ones are
      // fully paid with a blank TP_CUOTA.
      LIBRecord& r = Installment(Fmt("%03lld", next++), c.s, period(0).last);
      r.CPTO_ASOC = c.recurring;
      r.TP_ASOC = "R";
      r.VALOR = c.insurance;
      r.PORCENT = 0.05;
      r.TP_CPTO = "S";
      lib_.Put(&r);
    }
    // Some education loans carry this term's tuition as a one-off charge.
    if (c.code == std::string_view("EDU") && paid < n && rng_.Chance(0.3)) {
      LIBRecord& r = Installment(Fmt("%03lld", next++), c.k, period(0).last);
      r.CPTO_ASOC = "MT";
      r.VALOR = Round(installment * 3);
      r.TP_CPTO = "K";
      lib_.Put(&r);
    }
  }

  // Returns the shared lib_row_, so each row must be put before the next call clears it.
  LIBRecord& Installment(const std::string& number, const char* concept_code, Date due) {
    LIBRecord& r = lib_row_;
    Clear(r);
    r.EMPLEADO = msp_row_.EMPLEADO;
    r.N_PRESTAMO = msp_row_.N_PRESTAMO;
    r.CUOTA_P = number;
    r.CONCEPTO = concept_code;
    r.FECHA = due;
    r.CADA_D = 15;
    r.FECHA_COBRO = due;
    r.TP_CUOTA = "1";
    return r;
  }

  // The loan account rows of the last two periods, chained.
  void Accounts(int paid, double installment, double rate, double amount) {
    // The balance before the first row written: with 10 paid, two rows follow, so it is the amount
    // less 8 installments.
    double opening = amount - installment * (paid - std::min(paid, 2));
    for (int k = -std::min(paid, 2); k <= -1; ++k) {
      Span s = Biweekly(k);
      PCDRecord r;
      Clear(r);
      r.TIPO_NOM = emp_row_.TIPO_NOM;
      r.CLASE_NOM = emp_row_.CLASE_NOM;
      r.EMPLEADO = msp_row_.EMPLEADO;
      r.N_PRESTAMO = msp_row_.N_PRESTAMO;
      r.CDG_PCD = emp_row_.CDG_PCD;
      r.CLASE_PRE = msp_row_.CLASE_PRE;
      r.ANO_PRO = std::to_string(s.year);
      r.MES_PRO = Fmt("%02lld", s.month);
      r.PERIODO = std::to_string(s.half);
      r.SLD_INI = opening;
      // When k is -paid the row belongs to the loan's first period: it opens at zero and the whole
      // amount is debited. This happens only with one or two installments paid.
      r.VLR_DBT = k == -paid ? amount : 0;
      if (k == -paid) r.SLD_INI = 0;
      r.VLR_CRD = installment;
      // Uses `opening` rather than SLD_INI, so a first-period row still bears interest on the full
      // amount.
      r.VLR_INT = Round(opening * rate);
      r.DOC_CONTABLE = Fmt("NC-%06lld", rng_.Between(1, 999999));
      r.F_CONTABLE = s.last;
      pcd_.Put(&r);
      // The next row opens where this one ends; interest is not part of the chain. For a 1,200,000
      // loan with two payments of 100,000, the first row ends at 0 + 1,200,000 - 100,000, and the
      // second opens at 1,100,000.
      opening = r.SLD_INI + r.VLR_DBT - r.VLR_CRD;
    }
  }

  // The liquidation movements of the loan in the period being closed, with
  // the usual noise: concepts the loan class does not charge, annulled
  // movements, refunds, and movements of the period before.
  void Movements(const LoanClass& c, const Payroll& p, int paid, int n, double installment,
                 double rate, bool paid_off) {
    const Span now = p.biweekly ? Biweekly(0) : Monthly(0);
    const std::string ano = std::to_string(now.year), mes = Fmt("%02lld", now.month),
                      per = std::to_string(now.half);
    auto put = [&](const char* concept_code, double value, const char* associated,
                   std::string_view state, const std::string& y, const std::string& m,
                   const std::string& pr) {
      MLQRecord r;
      Clear(r);
      r.EMPLEADO = msp_row_.EMPLEADO;
      r.CONCEPTO = concept_code;
      r.VALOR = value;
      r.N_PRESTAMO = msp_row_.N_PRESTAMO;
      r.CPTO_ASOC = associated;
      // The extra values go by position: state, payroll type, class, year, month, half.
      mlq_.Put(&r, {state, emp_row_.TIPO_NOM, emp_row_.CLASE_NOM, y, m, pr});
    };
    auto here = [&](const char* concept_code, double value, const char* associated = "") {
      put(concept_code, value, associated, "", ano, mes, per);
    };
    // Leaves before any draw, so these loans have no movements at all, not even noise.
    if (paid_off || std::string_view(msp_row_.TP_AMORTIZA) == "F") return;
    const double balance = installment * (n - paid);
    if (rng_.Chance(0.92)) {
      int64_t r = rng_.Between(1, 100);
      // 80 percent pay the exact installment, 8 percent half, 7 percent double and 5 percent one
      // and a half.
      double share = r <= 80 ? 1.0 : r <= 88 ? 0.5 : r <= 95 ? 2.0 : 1.5;
      here(c.k, Round(installment * share));
    }
    // Matches the first interest row that Schedule writes. For the CAL class the interest concept
    // is also the capital one, so a loan can have two movements under C301.
    if (rate > 0 && rng_.Chance(0.95)) here(c.i, Round(balance * rate));
    if (c.recurring) here(c.s, c.insurance, c.recurring);
    if (c.code == std::string_view("LIB") && rng_.Chance(0.3)) here(c.s, Round(balance * 0.0004));
    // Drawn independently of the tuition row in Schedule, so the movement and the charge can each
    // occur without the other.
    if (c.code == std::string_view("EDU") && rng_.Chance(0.1))
      here(c.k, Round(installment * 3), "MT");
    if (*c.im && rng_.Chance(0.03)) here(c.im, Round(installment * 0.02));
    if (*c.kc && rng_.Chance(0.01)) here(c.kc, 50'000);
    if (*c.p && rng_.Chance(0.01)) here(c.p, 1);
    if (rng_.Chance(0.03)) here("N999", 12'000);  // a fee no loan class charges
    // Refunds are negative values under the capital concept.
    if (rng_.Chance(0.005)) here(c.k, -Round(installment * 0.1));  // a refund
    if (rng_.Chance(0.02)) put(c.k, installment, "", "A", ano, mes, per);  // annulled
    if (paid > 0 && rng_.Chance(0.15)) {
      const Span before = p.biweekly ? Biweekly(-1) : Monthly(-1);
      put(c.k, installment, "", "", std::to_string(before.year), Fmt("%02lld", before.month),
          std::to_string(before.half));
    }
  }

  const DemoRequest& q_;
  Rng rng_;
  std::string& error_;
  Inserter emp_, msp_, hip_, lib_, pcd_, mlq_, cmp_, cpt_, cnm_, cpr_, vac_, fpf_, pmp_, pci_;
  EMPRecord emp_row_;
  MSPRecord msp_row_;
  LIBRecord lib_row_;
};

}  // namespace

std::string MakeDemo(const DemoRequest& q, DemoResult& result) {
  if (q.loans < 1) return "the demo needs at least one loan";
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenDatabase(q.db, records, OpenMode::kCreate, error);
  if (!backend) return error;
  if (std::string e = backend->CreateSchema(); !e.empty()) return e;
  // Never a secret of a server's target.
  const std::string target = backend->TargetForCommand();
  for (const char* table : {"MSP", "EMP", "LIB", "MLQ", "CPR", "PCID"}) {
    auto rows = backend->Query(std::string("SELECT COUNT(*) FROM ") + table, error);
    if (!error.empty()) return error;
    if (rows.empty() || rows[0].empty() || rows[0][0] != "0")
      return target + " already holds a payroll (table " + table +
             " is not empty); the demo needs a new database";
  }
  auto load = backend->StartBulkLoad(error);
  if (!load) return error;
  {
    Generator g(*load, q, error);
    if (error.empty()) g.Make();
    g.Count(result.rows);
  }
  if (error.empty()) error = load->Finish();
  if (!error.empty()) {
    result.rows.clear();
    return error;
  }
  result.period = DemoPeriod{};
  result.target = target;
  result.target_left_out = backend->TargetSecretsLeftOut();
  return {};
}

}  // namespace kvalt
