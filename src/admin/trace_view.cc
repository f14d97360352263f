// Reading the trace log in the order of its SEC column, one line at a time,
// so that a long log costs no memory: the database picks the lines that
// may match (LIKE), and the exact test of a whole word is made here; the
// last N matching lines are kept while reading on.
#include "admin/trace_view.h"

#include <cctype>
#include <deque>
#include <nlohmann/json.hpp>

#include "admin/exit_status.h"
#include "admin/journal_scope.h"
#include "admin/run_view.h"
#include "data/text.h"
#include "host/open.h"

namespace kvalt {
namespace {

bool WordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// `v` as a LIKE pattern matching itself, with '\' as the escape.
std::string Escaped(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool Matches(const TraceViewRequest& q, std::string_view line) {
  if (!q.loan.empty() && !NamesWord(line, q.loan)) return false;
  if (!q.employee.empty() && !NamesWord(line, q.employee)) return false;
  if (q.kinds.empty()) return true;
  for (const std::string& k : q.kinds)
    if (OpensWith(line, k)) return true;
  return false;
}

std::string Json(std::string_view line) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["text"] = std::string(line);
  return JsonLine(o);
}

}  // namespace

bool NamesWord(std::string_view line, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = line.find(word); at != std::string_view::npos;
       at = line.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    const bool starts = at == 0 || !WordChar(line[at - 1]) || !WordChar(word.front());
    const bool ends = end == line.size() || !WordChar(line[end]) || !WordChar(word.back());
    if (starts && ends) return true;
  }
  return false;
}

bool OpensWith(std::string_view line, std::string_view words) {
  const std::size_t from = line.find_first_not_of(' ');
  if (from == std::string_view::npos || words.empty()) return false;
  line.remove_prefix(from);
  if (line.size() < words.size()) return false;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(line[i])) !=
        std::toupper(static_cast<unsigned char>(words[i])))
      return false;
  return line.size() == words.size() || !WordChar(line[words.size()]) || !WordChar(words.back());
}

int ShowTrace(const TraceViewRequest& q, ViewOutput& view) {
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenChecked(q.db, records, error);
  if (!backend) return view.Refuse(error);
  TableLayer& db = backend->tables();

  // The id the lines are kept by: "last" stands for the newest run's.
  std::string run_id;
  if (!q.run.empty()) {
    RunRow run;
    if (std::string e = ReadNamedRun(*backend, records, q.run, run); !e.empty())
      return view.Refuse(e);
    run_id = run.id;
  }
  const bool filtered =
      !q.loan.empty() || !q.employee.empty() || !q.kinds.empty() || !q.run.empty();
  SqlText sql(db);
  if (!filtered && q.tail > 0) {
    // The count of lines is a whole number the command line checked, not
    // a text: it stands in the statement as digits.
    sql << "SELECT LINEA FROM RRU WHERE SEC IN (SELECT SEC FROM RRU ORDER BY SEC DESC LIMIT "
        << std::to_string(q.tail) << ") ORDER BY SEC";
  } else {
    sql << "SELECT LINEA FROM RRU WHERE 1 = 1";
    if (!q.run.empty()) {
      sql << " AND RRU.KVRUN_ID = ";
      sql.Value(run_id);
    }
    for (const std::string* word : {&q.loan, &q.employee})
      if (!word->empty()) {
        sql << " AND RRU.LINEA LIKE ";
        sql.Value("%" + Escaped(*word) + "%");
        sql << " ESCAPE '\\'";
      }
    if (!q.kinds.empty()) {
      sql << " AND (";
      for (std::size_t i = 0; i < q.kinds.size(); ++i) {
        sql << (i ? " OR " : "") << "UPPER(LTRIM(RRU.LINEA)) LIKE ";
        sql.Value(Escaped(Upper(q.kinds[i])) + "%");
        sql << " ESCAPE '\\'";
      }
      sql << ")";
    }
    sql << " ORDER BY SEC";
  }

  std::FILE* out = view.out();
  int64_t n = 0;
  auto write = [&](std::string_view line) {
    if (q.json)
      std::fprintf(out, "%s\n%s", n ? "," : "", Json(line).c_str());
    else
      std::fputs(LayOut({{std::string(line), 0}}, view.width(), 4).c_str(), out);
    ++n;
  };
  if (q.json) std::fputs("[", out);
  // Filtered, the last N are known only at the end.
  const bool held = filtered && q.tail > 0;
  std::deque<std::string> last;
  std::string failure = ReadRowsWhile(db, Table::RRU, sql, "the trace log", [&] {
    std::string_view line = Clip(records.RRU.LINEA.view());
    if (!Matches(q, line)) return true;
    if (held) {
      last.emplace_back(line);
      if (static_cast<int64_t>(last.size()) > q.tail) last.pop_front();
      return true;
    }
    write(line);
    return !view.Gone();
  });
  if (!failure.empty()) return view.Finish(view.Refuse(failure));
  for (const std::string& line : last) {
    if (view.Gone()) break;
    write(line);
  }
  if (view.Gone()) return view.Finish(kExitDone);
  if (q.json) std::fputs(n ? "\n]\n" : "]\n", out);
  if (n == 0 && !filtered)
    view.Tell(
        "the trace log is empty (a close writes it with --trace, or with the setting TOLVA:Debug "
        "at 1)");
  else if (n == 0 && !q.run.empty() && q.loan.empty() && q.employee.empty() && q.kinds.empty())
    view.Tell("run " + run_id +
              " wrote no trace line (a close writes them with --trace, or with the setting "
              "TOLVA:Debug at 1)");
  else if (n == 0)
    view.Tell("no trace line matches");
  return view.Finish(kExitDone);
}

}  // namespace kvalt
