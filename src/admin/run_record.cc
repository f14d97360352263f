// KVRUN rows: one per run of the command, started and finished; read back by
// the guard to tell a close that finished from one that did not.
#include "admin/run_record.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <random>

#include "data/text.h"
#include "admin/journal_scope.h"

namespace kvalt {
namespace {

// Adds in 64 bits, and an empty map gives 0; the narrowing to the column's 32 bits is left to
// Long.
int64_t Sum(const std::map<std::string, int64_t>& by_kind) {
  int64_t n = 0;
  for (const auto& [kind, count] : by_kind) n += count;
  return n;
}

// Clamps instead of wrapping: a count of 3000000000 is stored as 2147483647, where a bare cast
// would store a negative number.
int32_t Long(int64_t v) {
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

std::string HostName() {
  // The buffer is zeroed and the call is told of one byte less, so a name cut to fit still ends in
  // a NUL.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The layer's error with the database's own words, when they say more.
std::string Told(const TableLayer& t) {
  return WithBackendWords(t.ErrorText(), t.BackendMessage());
}

}  // namespace

std::string FitText(std::string_view text, std::size_t bytes) {
  std::string out;
  for (char c : text)
    if (c != '\0') out += c;
  // Measured after the NUL characters are dropped, so a text that only they made too long is not
  // cut.
  if (out.size() <= bytes) return out;
  // out[n] is the first byte to be dropped, and it exists because the text is longer than `bytes`.
  // If it is a UTF-8 continuation byte, the cut falls inside a character: "añb" is 61 C3 B1 62, so
  // a cut at 2 finds B1, steps back to C3 and leaves "a".
  std::size_t n = bytes;
  // Back to the first byte of a character.
  while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
  out.resize(n);
  return out;
}

std::string UtcNow() {
  timeval tv = {};
  ::gettimeofday(&tv, nullptr);
  std::tm utc = {};
  const std::time_t secs = tv.tv_sec;
  ::gmtime_r(&secs, &utc);
  char buf[128];
  // Each field is zero-padded to a fixed width, which is what makes the texts sort as moments: 42
  // microseconds become ".000042", not ".42".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long>(tv.tv_usec));
  return buf;
}

std::string RunRecord::Start(const CloseRequest& q) {
  KVRUNRecord& k = records_.KVRUN;
  Clear(k);
  const std::string started = UtcNow();
  // Moment, process and a random part: unique across hosts sharing a server.
  std::string digits;
  // "2026-12-01 08:05:09.000042" becomes "20261201080509000042", so ids begin with twenty digits.
  for (char c : started)
    if (c >= '0' && c <= '9') digits += c;
  char id[64];
  std::snprintf(id, sizeof id, "%s-%ld-%08x", digits.c_str(), static_cast<long>(::getpid()),
                static_cast<unsigned>(std::random_device{}()));
  // The cut id is the one kept, so that Finish looks for exactly the text the row was stored
  // under.
  id_ = FitText(id, k.RUN_ID.kCapacity);
  k.RUN_ID = id_;
  k.PROCESO = FitText(Clip(q.process), k.PROCESO.kCapacity);
  k.TIPO_NOM = FitText(Clip(q.payroll_type), k.TIPO_NOM.kCapacity);
  k.CLASE_NOM = FitText(Clip(q.payroll_class), k.CLASE_NOM.kCapacity);
  k.ANO = FitText(Clip(q.year), k.ANO.kCapacity);
  k.MES = FitText(Clip(q.month), k.MES.kCapacity);
  k.PERIODO = FitText(Clip(q.period), k.PERIODO.kCapacity);
  k.DIRECTION = q.reverse ? kReverse : kForward;
  k.USUARIO = FitText(q.user, k.USUARIO.kCapacity);
  k.HOST = FitText(HostName(), k.HOST.kCapacity);
  k.PID = static_cast<int32_t>(::getpid());
  k.STARTED = started;
  k.OUTCOME = kRunStarted;
  // The label alone for now; Finish builds the message anew and puts the label in front again, so
  // a partition's run can be recognised whether or not it ended.
  k.MESSAGE = FitText(label_, k.MESSAGE.kCapacity);
  tables_.InsertRow(Table::KVRUN);
  if (tables_.Error().failed())
    return "cannot record the run in table KVRUN: " + Told(tables_) +
           "; the run is refused, nothing was written";
  // The row has to be committed before the close begins, or undoing the run's work would take its
  // record away too.
  if (std::string e = tables_.Flush(); !e.empty())
    return "cannot record the run in table KVRUN: " + e +
           "; the run is refused, nothing was written";
  return {};
}

std::string RunRecord::Finish(std::string_view outcome, const RunReport& r, int failed_steps,
                              std::string_view message) {
  KVRUNRecord& k = records_.KVRUN;
  // The buffer may have held other rows since Start, so the row is fetched again by its id and the
  // fields below are set over what Start stored. Start must have run first: until then id_ is
  // empty.
  Clear(k);
  k.RUN_ID = id_;
  if (tables_.FetchByKey(Table::KVRUN, Key::KVRUNLLAVE) != 0)
    return "cannot read back the run's record " + id_ + " in table KVRUN: " +
           (tables_.ErrorCode() == kNoRow ? std::string("it is gone") : tables_.ErrorText());
  k.ENDED = UtcNow();
  k.OUTCOME = outcome;
  k.FIRST_CNSPCID = FitText(r.first_stamp, k.FIRST_CNSPCID.kCapacity);
  k.LAST_CNSPCID = FitText(r.last_stamp, k.LAST_CNSPCID.kCapacity);
  k.LOANS_SELECTED = Long(r.loans_selected);
  k.LOANS_PROCESSED = Long(r.loans_processed);
  k.LOANS_CHANGED = Long(r.loans_changed);
  // Two counts share this column, and LOANS_NOT_CLOSED below does the same; a reader of the record
  // cannot separate them again.
  k.LOANS_REMOVED = Long(r.loans_removed_paid_off + r.loans_removed_inactive);
  k.LOANS_MARKED = Long(r.loans_marked_other_payment);
  k.LOANS_NOT_CLOSED = Long(r.loans_not_closed + r.loans_not_marked);
  // ENTRIES means entries undone for a reversal and entries written for a close, so it can be read
  // only together with DIRECTION.
  k.ENTRIES = Long(r.reverse ? Sum(r.journal_entries_undone) : Sum(r.journal_entries));
  k.FAILED_STEPS = failed_steps;
  // Label "L" and message "m" give "L: m"; with either one empty the other stands alone, without
  // the ": ". RowOf takes this form apart again.
  const std::string told = label_.empty()     ? std::string(message)
                           : message.empty() ? label_
                                             : label_ + ": " + std::string(message);
  // The cut falls at the end, so a long message loses its tail and not the label that opens it.
  k.MESSAGE = FitText(told, k.MESSAGE.kCapacity);
  tables_.UpdateRow(Table::KVRUN);
  if (tables_.Error().failed())
    return "cannot record the end of the run in table KVRUN: " + Told(tables_);
  if (std::string e = tables_.Flush(); !e.empty())
    return "cannot record the end of the run in table KVRUN: " + e;
  return {};
}

std::string ReadRecordedRuns(Backend& backend, const CloseRequest& q,
                             std::vector<RecordedRun>& out) {
  out.clear();
  SqlText sql(backend.tables());
  sql << "SELECT RUN_ID, PROCESO, DIRECTION, OUTCOME, STARTED, ENDED, USUARIO, HOST, PID, MESSAGE "
         "FROM "
         "KVRUN WHERE TIPO_NOM = ";
  sql.Value(Clip(q.payroll_type));
  sql << " AND CLASE_NOM = ";
  sql.Value(Clip(q.payroll_class));
  sql << " AND ANO = ";
  sql.Value(Clip(q.year));
  sql << " AND MES = ";
  sql.Value(Clip(q.month));
  sql << " AND PERIODO = ";
  sql.Value(Clip(q.period));
  // In the order the database numbered the records as they were inserted:
  // a start time comes from the clock of the machine that ran the run, and
  // one set behind would put its run before runs that came before it.
  sql << " ORDER BY " << WriteOrderColumn(backend, Table::KVRUN, "KVRUN");
  const std::string what = "cannot read the period's runs in table KVRUN: ";
  // A statement that could not be built is reported here and never sent.
  if (!sql.error().empty()) return what + sql.error();
  std::string error;
  auto rows = backend.Query(sql.str(), error);
  if (!error.empty()) return what + error;
  for (auto& r : rows) {
    // Indexes up to r[9] are used below, so a shorter row is passed over.
    if (r.size() < 10) continue;
    for (std::string& v : r) v = std::string(Clip(v));
    // The values follow the member order of RecordedRun, where pid comes last: hence r[9], the
    // message, before r[8].
    RecordedRun run{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[9], ToWhole(r[8])};
    out.push_back(std::move(run));
  }
  return {};
}

}  // namespace kvalt
