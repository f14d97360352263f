// Listing the run records: read through the table layer into the KVRUN
// buffer, shown newest first as a heading line per run and its details
// below, or as JSON with every field in full.
#include "admin/run_view.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "admin/exit_status.h"
#include "admin/parallel_close.h"
#include "admin/run_record.h"
#include "data/text.h"
#include "host/open.h"

namespace kvalt {
namespace {

using nlohmann::ordered_json;

RunRow RowOf(const KVRUNRecord& k) {
  // Each text is copied out of the buffer, since the next row read overwrites it.
  auto text = [](std::string_view v) { return std::string(Clip(v)); };
  RunRow r;
  r.id = text(k.RUN_ID);
  r.process = text(k.PROCESO);
  r.payroll_type = text(k.TIPO_NOM);
  r.payroll_class = text(k.CLASE_NOM);
  r.year = text(k.ANO);
  r.month = text(k.MES);
  r.period = text(k.PERIODO);
  r.direction = text(k.DIRECTION);
  r.user = text(k.USUARIO);
  r.host = text(k.HOST);
  r.started = text(k.STARTED);
  r.ended = text(k.ENDED);
  r.outcome = text(k.OUTCOME);
  r.first_stamp = text(k.FIRST_CNSPCID);
  r.last_stamp = text(k.LAST_CNSPCID);
  r.pid = k.PID;
  r.loans_selected = k.LOANS_SELECTED;
  r.loans_processed = k.LOANS_PROCESSED;
  r.loans_changed = k.LOANS_CHANGED;
  r.loans_removed = k.LOANS_REMOVED;
  r.loans_marked = k.LOANS_MARKED;
  r.loans_not_closed = k.LOANS_NOT_CLOSED;
  r.entries = k.ENTRIES;
  r.failed_steps = k.FAILED_STEPS;
  // A partition's run opens its message with its label (RunRecord).
  RecordedRun recorded;
  // PartitionOfRecord takes a RecordedRun, so the message travels in one whose other fields stay
  // empty. When it finds no partition, part_count keeps its default of 1, the whole payroll.
  recorded.message = text(k.MESSAGE);
  r.message = recorded.message;
  uint32_t index = 0, count = 0;
  if (PartitionOfRecord(recorded, index, count)) {
    r.part_index = index;
    r.part_count = count;
    // The label is built again only to learn how many characters to remove. "L: m" leaves ": m"
    // and then "m"; a record holding just the label, as Start writes it, ends with an empty
    // message. The min is there because substr throws when its start lies past the end.
    const std::string label = PartitionLabel(index, count);
    r.message = r.message.substr(std::min(r.message.size(), label.size()));
    if (r.message.rfind(": ", 0) == 0) r.message.erase(0, 2);
  }
  return r;
}

// The lines of one run: a heading with the period, process, direction and
// outcome, and below it when it ended, who ran it, what it counted.
std::string RunText(const RunRow& r, int width) {
  // 19 is the length of "YYYY-MM-DD HH:MM:SS", 15 that of a period such as "01/01 2026/12/1", and
  // 7 that of both "forward" and "reverse".
  std::string out = LayOut({{LocalMoment(r.started), 19},
                            {r.Period(), 15},
                            {r.process, 8},
                            {r.direction, 7},
                            {r.outcome, 0}},
                           width, 4);
  auto detail = [&](const std::string& text) { out += LayOut({{"    " + text, 0}}, width, 6); };
  // Start leaves the end empty and Finish fills it, so the record alone cannot tell a live run
  // from a killed one.
  std::string who = r.ended.empty() ? std::string("no end recorded (still running, or killed)")
                                    : "ended " + LocalMoment(r.ended);
  who += ", by " + (r.user.empty() ? std::string("(no user)") : r.user);
  // The host is empty when its name could not be read at the start of the run; the phrase is then
  // left out.
  if (!r.host.empty()) who += " on " + r.host;
  if (r.pid != 0) who += " (process " + std::to_string(r.pid) + ")";
  who += r.part_count > 1 ? ", " + PartitionLabel(r.part_index, r.part_count) + " of the payroll"
                          : std::string(", the whole payroll");
  detail(who);
  // The same field, entries, counts undone entries for a reversal and written ones for a close, so
  // the direction decides the wording. The loan counts are shown for a close only.
  if (r.direction == kReverse) {
    detail("journal entries undone: " + std::to_string(r.entries));
  } else {
    detail("loans: " + std::to_string(r.loans_selected) + " selected, " +
           std::to_string(r.loans_processed) + " processed, " + std::to_string(r.loans_changed) +
           " changed, " + std::to_string(r.loans_removed) + " removed, " +
           std::to_string(r.loans_marked) + " marked paid by another payroll, " +
           std::to_string(r.loans_not_closed) + " not closed");
    std::string entries = "journal entries written: " + std::to_string(r.entries);
    // A run without a first stamp gets no range, rather than "stamped  to ".
    if (!r.first_stamp.empty()) entries += ", stamped " + r.first_stamp + " to " + r.last_stamp;
    detail(entries);
  }
  if (r.failed_steps != 0) detail("failed steps: " + std::to_string(r.failed_steps));
  if (!r.message.empty()) detail("message: " + r.message);
  detail("run id: " + r.id);
  return out;
}

ordered_json RunJson(const RunRow& r) {
  // A moment or stamp that was not recorded becomes null, so a consumer need not treat an empty
  // string as a date. The other texts stay strings even when empty.
  auto or_null = [](const std::string& v) { return v.empty() ? ordered_json() : ordered_json(v); };
  // ordered_json keeps the keys in the order they are set here; the plain json type would sort
  // them by name.
  ordered_json o = ordered_json::object();
  o["run_id"] = r.id;
  o["process"] = r.process;
  o["payroll_type"] = r.payroll_type;
  o["payroll_class"] = r.payroll_class;
  o["year"] = r.year;
  o["month"] = r.month;
  o["period"] = r.period;
  o["direction"] = r.direction;
  // Null for a run of the whole payroll; partition 2 of 4 gives {"index":2,"count":4}.
  o["partition"] = r.part_count > 1 ? ordered_json{{"index", r.part_index}, {"count", r.part_count}}
                                    : ordered_json();
  o["outcome"] = r.outcome;
  o["user"] = r.user;
  o["host"] = r.host;
  o["pid"] = r.pid;
  // Moments stay in UTC with their fraction here, unlike the text listing, which shows local time
  // to the second.
  o["started_utc"] = or_null(r.started);
  o["ended_utc"] = or_null(r.ended);
  o["first_stamp"] = or_null(r.first_stamp);
  o["last_stamp"] = or_null(r.last_stamp);
  o["loans_selected"] = r.loans_selected;
  o["loans_processed"] = r.loans_processed;
  o["loans_changed"] = r.loans_changed;
  o["loans_removed"] = r.loans_removed;
  o["loans_marked"] = r.loans_marked;
  o["loans_not_closed"] = r.loans_not_closed;
  o["journal_entries"] = r.entries;
  o["failed_steps"] = r.failed_steps;
  o["message"] = r.message;
  return o;
}

}  // namespace

std::string RunRow::Period() const {
  return payroll_type + "/" + payroll_class + " " + year + "/" + month + "/" + period;
}

std::string LocalMoment(const std::string& utc) {
  std::tm t = {};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  // The last %c takes whatever follows the seconds: with a fraction sscanf returns 7, without one
  // 6, and both pass. An empty text returns EOF, which is below 6, so it comes back unchanged.
  if (std::sscanf(utc.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) < 6)
    return utc;
  // std::tm counts years from 1900 and months from 0: December 2026 is stored as 126 and 11.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm reads the fields as UTC, where mktime would take them for local time and shift the
  // result. On a machine five hours behind UTC, "2026-12-01 03:00:00" comes out as "2026-11-30
  // 22:00:00".
  const std::time_t moment = ::timegm(&t);
  std::tm local = {};
  // -1 is how timegm reports failure; the stored text is then shown as it is.
  if (moment == static_cast<std::time_t>(-1) || !::localtime_r(&moment, &local)) return utc;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string ReadRunRows(Backend& backend, Records& records, const JournalScope& s,
                        const std::string& id, std::vector<RunRow>& out) {
  out.clear();
  TableLayer& db = backend.tables();
  SqlText sql(db);
  // No ORDER BY: the layer reads KVRUN in the order its rows were written,
  // which the clocks of the hosts sharing a database need not agree with.
  sql << "SELECT * FROM KVRUN WHERE 1 = 1";
  // Column names are literals from this table, while the values, which come from the caller, go in
  // through sql.Value. An empty value adds no condition: with only year and month given, the
  // statement gets the two conditions on ANO and MES, and with nothing given it reads the whole
  // table.
  const std::pair<const char*, const std::string*> parts[] = {{"KVRUN.RUN_ID", &id},
                                                              {"KVRUN.PROCESO", &s.process},
                                                              {"KVRUN.TIPO_NOM", &s.payroll_type},
                                                              {"KVRUN.CLASE_NOM", &s.payroll_class},
                                                              {"KVRUN.ANO", &s.year},
                                                              {"KVRUN.MES", &s.month},
                                                              {"KVRUN.PERIODO", &s.period}};
  for (const auto& [column, value] : parts)
    if (!value->empty()) {
      sql << " AND " << column << " = ";
      sql.Value(*value);
    }
  // The callback runs once per row and reads it from records.KVRUN, so `records` must be the
  // buffers this backend was opened with.
  return ReadRows(db, Table::KVRUN, sql, "the run records in table KVRUN",
                  [&] { out.push_back(RowOf(records.KVRUN)); });
}

std::string ReadNamedRun(Backend& backend, Records& records, const std::string& id, RunRow& out) {
  // The word cannot hide a real run, because the ids made by RunRecord::Start begin with digits.
  const bool last = id == "last";
  std::vector<RunRow> runs;
  // "last" passes an empty id and an empty scope, so every record is read and the newest is picked
  // below.
  if (std::string e = ReadRunRows(backend, records, {}, last ? "" : id, runs); !e.empty()) return e;
  if (runs.empty())
    return last ? "there is no run in table KVRUN yet, so --run last names none (a close or "
                  "reversal records its run there)"
                : "there is no run " + id + " in table KVRUN (kvalt runs lists the runs)";
  // Rows arrive oldest first, so the back is the newest; for a given id it is the row that
  // matched.
  out = std::move(runs.back());
  return {};
}

int ShowRuns(const RunsViewRequest& q, ViewOutput& view) {
  // Declared before the backend that is opened on it, so it is destroyed after the backend.
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenChecked(q.db, records, error);
  if (!backend) return view.Refuse(error);
  std::vector<RunRow> runs;
  // The whole list is read before anything is printed, so a failed read ends in a refusal and not
  // in half a listing.
  if (std::string e = ReadRunRows(*backend, records, q.scope, "", runs); !e.empty())
    return view.Refuse(e);
  // Turned around, not sorted by start time, so that the order stays that of writing even when the
  // hosts' clocks disagree.
  std::reverse(runs.begin(), runs.end());

  std::FILE* out = view.out();
  if (q.json) {
    std::fputs("[", out);
    // The comma goes before every element but the first, so none trails: two runs print as "[", a
    // line ending in a comma, a line without one, and "]". With no runs the output is "[]".
    for (std::size_t i = 0; i < runs.size() && !view.Gone(); ++i)
      std::fprintf(out, "%s\n%s", i ? "," : "", JsonLine(RunJson(runs[i])).c_str());
    std::fputs(runs.empty() ? "]\n" : "\n]\n", out);
    return view.Finish(kExitDone);
  }
  std::fputs(LayOut({{"runs of " + q.scope.Describe() + ", newest first (local times)", 0}},
                    view.width(), 2)
                 .c_str(),
             out);
  for (const RunRow& r : runs) {
    if (view.Gone()) break;
    std::fputs(RunText(r, view.width()).c_str(), out);
  }
  std::fprintf(out, "%s\n", Plural(static_cast<int64_t>(runs.size()), "run", "runs").c_str());
  return view.Finish(kExitDone);
}

}  // namespace kvalt
