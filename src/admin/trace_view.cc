// Reading the trace log in the order of its SEC column, one line at a time,
// so that a long log costs no memory.
#include "admin/trace_view.h"

#include "data/text.h"
#include "host/open.h"
#include "admin/exit_status.h"
#include "admin/journal_scope.h"

namespace kvalt {

int ShowTrace(const std::string& target, int64_t tail, std::FILE* out) {
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenChecked(target, records, error);
  if (!backend) return Refuse(error);
  TableLayer& db = backend->tables();

  SqlText sql(db);
  // The count of lines is a whole number the command line checked, not a
  // text: it stands in the statement as digits.
  if (tail > 0)
    sql << "SELECT LINEA FROM RRU WHERE SEC IN (SELECT SEC FROM RRU ORDER BY SEC DESC LIMIT "
        << std::to_string(tail) << ") ORDER BY SEC";
  else
    sql << "SELECT LINEA FROM RRU ORDER BY SEC";
  int64_t n = 0;
  std::string failure = ReadRows(db, Table::RRU, sql, "the trace log", [&] {
    ++n;
    std::string_view line = Clip(records.RRU.LINEA.view());
    std::fprintf(out, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  if (!failure.empty()) return Refuse(failure);
  if (n == 0)
    std::fprintf(stderr,
                 "kvalt: the trace log is empty (a close writes it with --trace, or "
                 "with the setting TOLVA:Debug at 1)\n");
  return kExitDone;
}

}  // namespace kvalt
