// Building statements into LOC.SQL from their pieces, running them on a
// table, and the four ways a failed statement is reported (variants A to D).
#include <string>

#include "data/text.h"
#include "run/frame.h"

namespace kvalt {

std::string Run::Q(std::string_view value) {
  return db.FNSQLFMT(value);
}

void Run::SetSql(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view p : pieces) {
    text.append(p);
    if (text.size() >= LOC.SQL.kCapacity) break;
  }
  LOC.SQL = text;  // cut to the capacity of LOC.SQL
}

bool Run::RunSql(Table t, Variant v, std::string_view label) {
  std::string sql(Clip(LOC.SQL));
  db.RunStatement(t, sql);
  if (!db.Error().failed()) return true;
  // A unit that met a key another writer took is run again: the statement
  // did not fail as such, and is neither shown nor told.
  UnitAgainIfAsked();
  // Copy the failure: the clipboard and the error line must not replace it.
  const std::string text = db.ErrorText();
  const std::string backend = db.BackendMessage();
  const std::string code = LongText(db.ErrorCode());
  switch (v) {
    case Variant::A:
      Stop(text + " " + backend);
      break;
    case Variant::B:
      console.CopyToClipboard(sql);
      Stop(text + std::string(label) + backend);
      break;
    case Variant::C:
      console.CopyToClipboard(sql);
      Stop(text + std::string(label) + backend + " " + sql);
      break;
    case Variant::D:
      ErrorLine({"ERROR DELETE PCID ", sql, " ", text, " ", code});
      // The line goes to a table of the same database, which may be the
      // one refusing writes: the user is told as well.
      console.ShowMessage("ERROR DELETE PCID " + sql + " " + text + " " + code + " " + backend);
      break;
  }
  return false;
}

bool Run::Wrote(Table t, std::string_view op, std::string_view row) {
  if (!db.Error().failed()) return true;
  const std::string why = WithBackendWords(db.ErrorText(), db.BackendMessage());
  Stop("The " + std::string(op) + " of " + std::string(row) + " in table " +
       std::string(Dictionary(t).name) + " failed: " + why + ".");
  return false;
}

bool Run::Found(Table t, std::string_view row, std::string_view outcome) {
  if (!db.Error().failed()) return true;
  if (db.ErrorCode() != kNoRow) ReadFailed(t, "read of " + std::string(row), outcome);
  return false;
}

bool Run::ReadToEnd(Table t, std::string_view what, std::string_view outcome) {
  if (!db.Error().failed() || db.ErrorCode() == kNoRow) return true;
  ReadFailed(t, "reading of " + std::string(what), outcome);
  return false;
}

void Run::ReadFailed(Table t, const std::string& op, std::string_view outcome) {
  const std::string why = WithBackendWords(db.ErrorText(), db.BackendMessage());
  std::string message =
      "The " + op + " in table " + std::string(Dictionary(t).name) + " failed: " + why + ".";
  if (!outcome.empty()) message += " " + std::string(outcome);
  Stop(message);
}

void Run::Stop(std::string_view text) {
  // A failed step of a unit of work rolls the whole unit back first, so
  // that whatever the user answers nothing of it is kept.
  UnitAgainIfAsked();
  const bool in_unit = in_unit_;
  if (in_unit) DropUnit();
  // What was written before the stop is committed before the user sees it:
  // ending the program there keeps it, as it would without grouped commits.
  db.Flush();
  NoteCommitted();
  // A batch the drop or the commit lost is run again, loan by loan, before
  // the user is asked: ending the program there keeps those loans too.
  RunBatchAgain();
  const bool ended = console.StopWithMessage(text);
  if (in_unit) ShowDropped();
  if (ended) throw RunEnded{};
  if (in_unit) throw UnitDropped{};
}

}  // namespace kvalt
