// SQLite table layer: statements, result snapshots, keyed reads and the
// writes of the current row, each replacing the error state.
#include "host/sqlite/tables.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "data/dates.h"
#include "host/db/lossless.h"
#include "host/db/row_statements.h"
#include "host/db/schema.h"
#include "host/sqlite/backend.h"

namespace kvalt::sqlite {
namespace {

std::string SnapshotName(Table t, int width) {
  return "kv_result_" + std::string(Dictionary(t).name) + "_" + std::to_string(width);
}

bool IsDuplicate(int extended) {
  return extended == SQLITE_CONSTRAINT_PRIMARYKEY || extended == SQLITE_CONSTRAINT_UNIQUE;
}

// The columns of a row as ReadRow takes them: of the statement's current
// row from column `first` on, or of a row held in memory. Text is seen
// where it lies, valid until the next value is asked for.
struct StmtColumns {
  sqlite3_stmt* s;
  int first;
  int count() const { return sqlite3_column_count(s) - first; }
  int type(int i) const { return sqlite3_column_type(s, i + first); }
  std::string_view text(int i) const {
    const unsigned char* p = sqlite3_column_text(s, i + first);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p),
            static_cast<std::size_t>(sqlite3_column_bytes(s, i + first))};
  }
  double real(int i) const { return sqlite3_column_double(s, i + first); }
  int64_t whole(int i) const { return sqlite3_column_int64(s, i + first); }
};

}  // namespace

// Gives each held value as sqlite3_value_* gave the copy it replaces: its
// own type directly, any other through SQLite's own conversion.
struct HeldColumns {
  Tables* layer;
  const Tables::HeldValue* v;
  const char* bytes;
  int width;
  mutable std::string scratch;  // a converted text
  int count() const { return width; }
  int type(int i) const { return v[i].type; }
  std::string_view text(int i) const {
    const Tables::HeldValue& x = v[i];
    if (x.type == SQLITE_TEXT || x.type == SQLITE_BLOB) return {bytes + x.at, x.size};
    if (x.type == SQLITE_NULL) return {};
    sqlite3_stmt* c = layer->Converted(x, bytes);
    const unsigned char* p = c ? sqlite3_column_text(c, 0) : nullptr;
    scratch.assign(p ? reinterpret_cast<const char*>(p) : "",
                   p ? static_cast<std::size_t>(sqlite3_column_bytes(c, 0)) : 0);
    return scratch;
  }
  double real(int i) const {
    const Tables::HeldValue& x = v[i];
    if (x.type == SQLITE_FLOAT) return x.real;
    if (x.type == SQLITE_INTEGER) return static_cast<double>(x.whole);
    if (x.type == SQLITE_NULL) return 0.0;
    sqlite3_stmt* c = layer->Converted(x, bytes);
    return c ? sqlite3_column_double(c, 0) : 0.0;
  }
  int64_t whole(int i) const {
    const Tables::HeldValue& x = v[i];
    if (x.type == SQLITE_INTEGER) return x.whole;
    if (x.type == SQLITE_NULL) return 0;
    sqlite3_stmt* c = layer->Converted(x, bytes);
    return c ? sqlite3_column_int64(c, 0) : 0;
  }
};

namespace {

// Two rows' worth of date slots for the widest table: a write-back binds
// the record and then the key as read.
std::size_t DateSlots() {
  std::size_t widest = 0;
  for (const TableDef& d : AllTables()) widest = std::max(widest, d.columns.size());
  return 2 * widest;
}

}  // namespace

Tables::Tables(sqlite3* db, Records& records) : db_(db), records_(records) {
  dates_.resize(DateSlots());
}

Tables::~Tables() {
  // A unit left open is not kept: its writes may be half of it.
  if (unit_ != Unit::kNone) EndUnit(false);
  // A host that ended without flushing still keeps what it wrote.
  Commit();
  for (std::size_t i = 0; i < kTableCount; ++i) CloseResult(static_cast<Table>(i));
  // Statements must be finalized before the connection closes.
  for (State& s : state_) {
    for (Stmt& k : s.by_key) k.reset();
    s.insert.reset();
    s.update.reset();
    s.updates.clear();
    s.remove.reset();
    s.count.reset();
  }
  shapes_as_built_.clear();
  shapes_.clear();
  snapshot_clear_.clear();
  begin_.reset();
  commit_.reset();
  for (Stmt* st : {&unit_begin_, &unit_savepoint_, &unit_release_, &unit_rollback_to_,
                   &unit_commit_, &unit_rollback_})
    st->reset();
  snapshots_.clear();
}

void Tables::Fail(int rc, std::string_view what) {
  int extended = sqlite3_extended_errcode(db_);
  std::string text = std::string(what) + ": " + sqlite3_errstr(rc);
  error_.Set(text, extended ? extended : rc, sqlite3_errmsg(db_), IsDuplicate(extended));
}

void Tables::ForgetResults() {
  for (std::size_t i = 0; i < kTableCount; ++i) CloseResult(static_cast<Table>(i));
  // Tables that survived are found again by CREATE ... IF NOT EXISTS.
  shapes_as_built_.clear();
  shapes_.clear();
  snapshot_clear_.clear();
  snapshots_.clear();
}

void Tables::FailPlain(int32_t code, std::string_view text) {
  error_.Set(text, code, text);
}

void Tables::CloseResult(Table t) {
  State& s = S(t);
  if (s.reader) sqlite3_reset(s.reader);
  s.reader = nullptr;
  ReleaseHeld(s);
  s.unit = 0;
}

void Tables::ReleaseHeld(State& s) {
  s.held.clear();
  s.held_bytes.clear();
  s.holding = false;
  s.next = 0;
}

// Every parameter is bound again before each step, so the bindings of the
// run before need no clearing.
template <class Text>
bool Tables::Cached(Stmt& slot, Text&& text) {
  if (slot) {
    sqlite3_reset(slot.get());
    return true;
  }
  int rc;
  slot = Prepare(db_, text(), rc);
  if (!slot) {
    Fail(rc, "prepare");
    return false;
  }
  return true;
}

void Tables::RunStatement(Table t, std::string_view sql) {
  error_.Clear();
  CloseResult(t);
  IssuedLiterals issued = std::move(issued_);
  issued_.Clear();
  if (RefusedLiteral() || !Enter()) return;
  // The text as built stays what the caller traces and shows; the database
  // gets its shape, prepared once, with the literals bound.
  std::vector<std::string> values;
  ShapeEntry* entry = ShapeFor(sql, issued, values);
  if (!entry) return;
  Shape& sh = entry->second;
  if (!sh.query) {
    RunPlain(sh, values);
    return;
  }
  const uint64_t unit = unit_ != Unit::kNone ? unit_serial_ : 0;
  if (!sh.large) {
    BindValues(sh.plain.get(), values);
    bool failed = false;
    if (Hold(t, sh.plain.get(), failed)) {
      S(t).unit = unit;
      return;
    }
    if (failed) return;
    // Too many rows to hold: this shape goes through its snapshot from now on.
    sh.large = true;
  }
  if (!sh.fill && !PrepareFill(t, *entry)) return;
  if (!FillSnapshot(t, sh, values)) return;
  S(t).reader = sh.snapshot->reader.get();
  S(t).last_rowid = 0;
  S(t).unit = unit;
}

// A small result is read whole at once and the statement reset at its end,
// so that, like the snapshot, it holds no read of the main database open
// between rows and is untouched by the writes that follow; copying its
// values costs far less than writing them into a temporary table and
// reading them back. A result past the bound is read again into the
// snapshot, where it costs no client memory.
bool Tables::Hold(Table t, sqlite3_stmt* st, bool& failed) {
  State& s = S(t);
  ReleaseHeld(s);
  const int width = sqlite3_column_count(st);
  std::size_t rows = 0;
  int rc;
  // A value of another type than its column's is read through the
  // converter: without one the result goes to the snapshot instead.
  if (!convert_) convert_ = Prepare(db_, "SELECT ?1", rc);
  if (!convert_) return false;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (++rows > kHeldRows) break;
    // No memory for a text: the snapshot may still take the result.
    if (!CopyRow(s, st, width)) {
      rc = SQLITE_NOMEM;
      break;
    }
  }
  sqlite3_reset(st);
  if (rc == SQLITE_DONE) {
    s.holding = true;
    s.width = width;
    return true;
  }
  ReleaseHeld(s);
  if (rc != SQLITE_ROW && rc != SQLITE_NOMEM) {
    Fail(rc, "statement");
    CheckGroup();
    failed = true;
  }
  return false;
}

bool Tables::CopyRow(State& s, sqlite3_stmt* st, int width) {
  for (int i = 0; i < width; ++i) {
    HeldValue v;
    v.type = sqlite3_column_type(st, i);
    const void* p = nullptr;
    switch (v.type) {
      case SQLITE_INTEGER:
        v.whole = sqlite3_column_int64(st, i);
        break;
      case SQLITE_FLOAT:
        v.real = sqlite3_column_double(st, i);
        break;
      case SQLITE_TEXT:
        p = sqlite3_column_text(st, i);
        if (!p) return false;
        break;
      case SQLITE_BLOB:
        p = sqlite3_column_blob(st, i);
        break;
      default:
        break;
    }
    if (p) {
      v.at = static_cast<uint32_t>(s.held_bytes.size());
      v.size = static_cast<uint32_t>(sqlite3_column_bytes(st, i));
      s.held_bytes.append(static_cast<const char*>(p), v.size);
    }
    s.held.push_back(v);
  }
  return true;
}

sqlite3_stmt* Tables::Converted(const HeldValue& v, const char* bytes) {
  sqlite3_stmt* c = convert_.get();
  sqlite3_reset(c);
  switch (v.type) {
    case SQLITE_INTEGER:
      sqlite3_bind_int64(c, 1, v.whole);
      break;
    case SQLITE_FLOAT:
      sqlite3_bind_double(c, 1, v.real);
      break;
    case SQLITE_TEXT:
      sqlite3_bind_text(c, 1, bytes + v.at, static_cast<int>(v.size), SQLITE_STATIC);
      break;
    case SQLITE_BLOB:
      sqlite3_bind_blob(c, 1, bytes + v.at, static_cast<int>(v.size), SQLITE_STATIC);
      break;
    default:
      sqlite3_bind_null(c, 1);
      break;
  }
  return sqlite3_step(c) == SQLITE_ROW ? c : nullptr;
}

bool Tables::RefusedLiteral() {
  if (bad_literal_.empty()) return false;
  FailPlain(kBadValue, bad_literal_);
  bad_literal_.clear();
  return true;
}

Tables::ShapeEntry* Tables::ShapeFor(std::string_view sql, IssuedLiterals& issued,
                                     std::vector<std::string>& values) {
  std::optional<StatementShape> shape = ShapeOf(sql, issued, kDialect);
  const bool shaped = shape.has_value();
  std::string as_built;
  std::string key;
  if (shaped) {
    values = std::move(shape->values);
    auto seen = shapes_as_built_.find(shape->text);
    if (seen != shapes_as_built_.end()) return seen->second;
    key = WithWriteOrder(shape->text, kDialect);
    as_built = std::move(shape->text);
  } else {
    // A text that cannot be read with certainty, or brings marks of its
    // own, is sent as the write order leaves it.
    key = WithWriteOrder(sql, kDialect);
  }
  auto found = shapes_.find(key);
  if (found != shapes_.end()) {
    if (shaped) shapes_as_built_.emplace(std::move(as_built), &*found);
    return &*found;
  }
  if (shapes_.size() >= kMaxShapes) {
    shapes_as_built_.clear();
    shapes_.clear();
  }
  int rc;
  Stmt plain = Prepare(db_, key, rc);
  if (!plain) {
    if (rc == SQLITE_MISUSE && sqlite3_errcode(db_) == SQLITE_OK)
      FailPlain(SQLITE_MISUSE, "the statement text holds more than one statement");
    else
      Fail(rc, "statement");
    CheckGroup();
    return nullptr;
  }
  Shape made;
  made.query = sqlite3_column_count(plain.get()) != 0 && sqlite3_stmt_readonly(plain.get());
  made.width = sqlite3_column_count(plain.get());
  made.plain = std::move(plain);
  ShapeEntry* entry = &*shapes_.emplace(std::move(key), std::move(made)).first;
  if (shaped) shapes_as_built_.emplace(std::move(as_built), entry);
  return entry;
}

void Tables::BindValues(sqlite3_stmt* st, const std::vector<std::string>& values) {
  // A shape's text has one parameter per value, each bound again here.
  sqlite3_reset(st);
  for (std::size_t i = 0; i < values.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), values[i].data(),
                      static_cast<int>(values[i].size()), SQLITE_STATIC);
}

void Tables::RunPlain(Shape& sh, const std::vector<std::string>& values) {
  sqlite3_stmt* st = sh.plain.get();
  BindValues(st, values);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) {
    Fail(rc, "statement");
    CheckGroup();
    return;
  }
  if (!sqlite3_stmt_readonly(st)) Wrote();
}

// Snapshot the result so that later writes, even to the rows it came
// from, leave the pending rows as they were when the statement ran. The
// snapshot lives in the temporary database, on disk, so a large result
// costs no client memory.
Tables::Snapshot* Tables::SnapshotFor(Table t, int width) {
  auto [it, fresh] = snapshots_.try_emplace({t, width});
  Snapshot& snap = it->second;
  if (!fresh) return &snap;
  snap.name = "temp." + SnapshotName(t, width);
  std::string create = "CREATE TEMP TABLE IF NOT EXISTS " + SnapshotName(t, width) + " (";
  for (int i = 0; i < width; ++i) create += (i ? ", c" : "c") + std::to_string(i);
  create += ")";
  int rc = ExecAll(db_, create);
  if (rc == SQLITE_OK) {
    // One row per step, the statement reset after each: while any
    // statement of the connection stays active, SQLite keeps the read
    // transaction on the main database that the snapshot's INSERT
    // began, and once another process commits, every write of this
    // connection would be refused (SQLITE_BUSY_SNAPSHOT) without
    // waiting.
    snap.reader = Prepare(db_,
                          "SELECT rowid, * FROM " + snap.name +
                              " WHERE rowid > ? ORDER BY rowid LIMIT " + std::to_string(kHeldRows),
                          rc);
  }
  if (!snap.reader) {
    Fail(rc, "statement");
    snapshots_.erase(it);
    CheckGroup();
    return nullptr;
  }
  if (unit_ != Unit::kNone) unit_snapshots_.push_back({t, width});
  return &snap;
}

bool Tables::PrepareFill(Table t, ShapeEntry& entry) {
  Shape& sh = entry.second;
  const int width = sh.width;
  Snapshot* snap = SnapshotFor(t, width);
  if (!snap) return false;
  int rc = SQLITE_OK;
  Stmt& clear = snapshot_clear_[{t, width}];
  if (!clear) clear = Prepare(db_, "DELETE FROM " + snap->name, rc);
  sh.fill = Prepare(db_, "INSERT INTO " + snap->name + " " + entry.first, rc);
  if (!clear || !sh.fill) {
    Fail(rc, "statement");
    sh.fill.reset();
    CheckGroup();
    return false;
  }
  sh.snapshot = snap;
  return true;
}

bool Tables::FillSnapshot(Table t, Shape& sh, const std::vector<std::string>& values) {
  sqlite3_stmt* clear = snapshot_clear_[{t, sh.width}].get();
  sqlite3_reset(clear);
  int rc = sqlite3_step(clear);
  sqlite3_reset(clear);
  if (rc == SQLITE_DONE) {
    BindValues(sh.fill.get(), values);
    rc = sqlite3_step(sh.fill.get());
    sqlite3_reset(sh.fill.get());
  }
  if (rc != SQLITE_DONE) {
    Fail(rc, "statement");
    CheckGroup();
    return false;
  }
  return true;
}

void Tables::SetGroupCommit(bool on) {
  if (!on) Flush();
  group_ = on;
}

bool Tables::Enter() {
  if (!broken_.empty()) {
    FailPlain(SQLITE_ABORT, broken_);
    return false;
  }
  // A transaction of the host's (a dry run) holds everything itself.
  if (!group_ || group_open_ || !sqlite3_get_autocommit(db_)) return true;
  int rc;
  if (!Cached(begin_, [] { return std::string("BEGIN IMMEDIATE"); })) return false;
  rc = sqlite3_step(begin_.get());
  sqlite3_reset(begin_.get());
  if (rc != SQLITE_DONE) {
    Fail(rc, "begin");
    return false;
  }
  group_open_ = true;
  group_writes_ = 0;
  group_start_ = std::chrono::steady_clock::now();
  return true;
}

bool Tables::GroupDue() const {
  return group_writes_ >= kGroupWrites ||
         std::chrono::steady_clock::now() - group_start_ >= std::chrono::milliseconds(kGroupMillis);
}

void Tables::Wrote() {
  if (!group_open_) return;
  ++group_writes_;
  // A unit is committed whole: the group is cut only between units.
  if (unit_ != Unit::kNone || !GroupDue()) return;
  CommitIfDue();
}

void Tables::CommitIfDue() {
  if (!group_open_ || unit_ != Unit::kNone || !GroupDue()) return;
  if (std::string e = Commit(); !e.empty()) {
    FailPlain(SQLITE_ABORT, e);
    return;
  }
  // A gap between our groups in which another process waiting for the
  // write lock (polling every millisecond) can take it; without it the
  // next group would begin microseconds after the commit, and a second
  // close would wait until this one ended.
  sqlite3_sleep(1);
}

void Tables::CheckGroup() {
  if (group_open_ && sqlite3_get_autocommit(db_)) {
    group_open_ = false;
    broken_ = "the database rolled back the writes of this run not yet committed (" + error_.text +
              "); nothing more is read or written in this run";
    error_.text = broken_;
  }
}

std::string Tables::Commit() {
  if (!group_open_) return {};
  if (!commit_) {
    int rc;
    commit_ = Prepare(db_, "COMMIT", rc);
  }
  int rc = commit_ ? sqlite3_step(commit_.get()) : SQLITE_ERROR;
  if (commit_) sqlite3_reset(commit_.get());
  if (rc == SQLITE_DONE || sqlite3_get_autocommit(db_)) {
    group_open_ = false;
    if (rc == SQLITE_DONE) {
      ++groups_committed_;
      return {};
    }
    broken_ = std::string("the commit of this run's last writes failed (") + sqlite3_errmsg(db_) +
              "); they were rolled back";
    return broken_;
  }
  // Still open (the commit could not get its locks): the writes stay in it.
  return std::string("the commit of this run's last writes failed: ") + sqlite3_errmsg(db_);
}

std::string Tables::Flush() {
  // Nothing of an open unit may be committed, and the group around it
  // cannot be committed without it: it waits for the unit's end.
  if (unit_ != Unit::kNone) return {};
  return Commit();
}

std::string Tables::UnitExec(Stmt& slot, const char* sql) {
  if (!slot) {
    int rc;
    slot = Prepare(db_, sql, rc);
    if (!slot) return std::string(sql) + ": " + sqlite3_errmsg(db_);
  }
  const int rc = sqlite3_step(slot.get());
  sqlite3_reset(slot.get());
  if (rc == SQLITE_DONE) return {};
  return std::string(sql) + ": " + sqlite3_errstr(rc) + " (" + sqlite3_errmsg(db_) + ")";
}

std::string Tables::BeginUnit() {
  if (unit_ != Unit::kNone) return "a unit of work is already open";
  if (!broken_.empty()) return broken_;
  // A group that reached its bound is committed before the unit, not in it.
  CommitIfDue();
  if (!broken_.empty()) return broken_;
  if (!Enter()) return error_.text;
  if (sqlite3_get_autocommit(db_)) {
    // No group and no host transaction: the unit is a transaction of its
    // own, taking the write lock at once so that what it reads stays so.
    if (std::string e = UnitExec(unit_begin_, "BEGIN IMMEDIATE"); !e.empty()) return e;
    unit_ = Unit::kOwn;
  } else {
    if (std::string e = UnitExec(unit_savepoint_, "SAVEPOINT kv_unit"); !e.empty()) {
      CheckGroup();
      return e;
    }
    unit_ = Unit::kSavepoint;
  }
  unit_snapshots_.clear();
  ++unit_serial_;
  return {};
}

void Tables::ForgetUnitSnapshots() {
  // The results the dropped unit ran are gone with it, held or not.
  for (std::size_t i = 0; i < kTableCount; ++i)
    if (state_[i].unit == unit_serial_) CloseResult(static_cast<Table>(i));
  for (const auto& key : unit_snapshots_) {
    auto it = snapshots_.find(key);
    if (it == snapshots_.end()) continue;
    Snapshot* snap = &it->second;
    for (State& s : state_)
      if (s.reader == snap->reader.get()) {
        s.reader = nullptr;
        ReleaseHeld(s);
      }
    for (auto& [text, shape] : shapes_) {
      if (shape.snapshot != snap) continue;
      shape.fill.reset();
      shape.snapshot = nullptr;
    }
    snapshot_clear_.erase(key);
    snapshots_.erase(it);
  }
  unit_snapshots_.clear();
}

std::string Tables::EndUnit(bool keep) {
  if (unit_ == Unit::kNone) return keep ? std::string() : "no unit of work is open";
  const Unit unit = unit_;
  unit_ = Unit::kNone;
  std::string e;
  if (sqlite3_get_autocommit(db_)) {
    // The database ended the transaction that held the unit (a full
    // disk, an I/O error): its writes are gone with it.
    if (unit == Unit::kSavepoint && group_open_) {
      // The group went with it, and the units kept in it before.
      group_open_ = false;
      if (broken_.empty())
        broken_ =
            "the database rolled back the writes of this run not yet committed; nothing "
            "more is read or written in this run";
    }
    e = broken_.empty() ? "the database rolled back the unit's transaction" : broken_;
    ForgetUnitSnapshots();
    return keep ? e + "; nothing of the unit was kept" : std::string();
  }
  if (unit == Unit::kOwn) {
    if (keep) {
      e = UnitExec(unit_commit_, "COMMIT");
      if (e.empty()) {
        unit_snapshots_.clear();
        return {};
      }
      if (!sqlite3_get_autocommit(db_)) UnitExec(unit_rollback_, "ROLLBACK");
      ForgetUnitSnapshots();
      return "the unit's writes could not be committed (" + e + "); nothing of it was kept";
    }
    e = UnitExec(unit_rollback_, "ROLLBACK");
  } else if (keep) {
    e = UnitExec(unit_release_, "RELEASE kv_unit");
    if (e.empty()) {
      unit_snapshots_.clear();
      CommitIfDue();
      return {};
    }
    CheckGroup();
    return "the unit's writes could not be kept (" + e + ")";
  } else {
    e = UnitExec(unit_rollback_to_, "ROLLBACK TO kv_unit");
    if (e.empty()) e = UnitExec(unit_release_, "RELEASE kv_unit");
  }
  ForgetUnitSnapshots();
  if (!e.empty()) {
    CheckGroup();
    return "the unit's writes could not be dropped (" + e + ")";
  }
  CommitIfDue();
  return {};
}

int Tables::LockByKey(Table t, Key k) {
  // Inside a unit the layer holds the database's write lock: no other
  // writer can change the row until the unit ends.
  return Keyed(t, k);
}

int Tables::NextRow(Table t) {
  error_.Clear();
  State& s = S(t);
  if (!s.reader && !s.holding) {
    FailPlain(kNoRow, "no result rows left");
    return 1;
  }
  if (!broken_.empty()) {
    FailPlain(SQLITE_ABORT, broken_);
    return 1;
  }
  if (s.holding) {
    const std::size_t at = s.next * static_cast<std::size_t>(s.width);
    if (at >= s.held.size() || s.width == 0) {
      FailPlain(kNoRow, "no result rows left");
      CloseResult(t);
      return 1;
    }
    ++s.next;
    // A row that cannot be used is passed, as from the snapshot.
    return ReadRow(t, HeldColumns{this, s.held.data() + at, s.held_bytes.data(), s.width, {}}) ? 0
                                                                                               : 1;
  }
  // From the snapshot, up to kHeldRows rows at a time into memory, each
  // batch's statement reset at its end like a small result's.
  if (s.next * static_cast<std::size_t>(s.width) >= s.held.size()) {
    ReleaseHeld(s);
    int rc = SQLITE_OK;
    if (!convert_) convert_ = Prepare(db_, "SELECT ?1", rc);
    const int width = sqlite3_column_count(s.reader);
    std::size_t rows = 0;
    if (convert_) {
      sqlite3_bind_int64(s.reader, 1, s.last_rowid);
      while ((rc = sqlite3_step(s.reader)) == SQLITE_ROW) {
        if (!CopyRow(s, s.reader, width)) {
          rc = SQLITE_NOMEM;
          break;
        }
        ++rows;
      }
      // Not the part of a row that failed.
      s.held.resize(rows * static_cast<std::size_t>(width));
    }
    // A batch that failed part way gives the rows it read, and the next
    // one tries again from there, so that a failure is told at the row it
    // met; unless the database ended the group's transaction with it
    // (an I/O error, a full disk, no memory): what then was not committed
    // is gone, and nothing more may be read as if it were there.
    if (rc != SQLITE_DONE && (rows == 0 || (group_open_ && sqlite3_get_autocommit(db_)))) {
      if (rc == SQLITE_NOMEM && sqlite3_errcode(db_) == SQLITE_OK)
        FailPlain(SQLITE_NOMEM, std::string("next row: ") + sqlite3_errstr(SQLITE_NOMEM));
      else
        Fail(rc, "next row");
      sqlite3_reset(s.reader);
      ReleaseHeld(s);
      CheckGroup();
      CloseResult(t);
      return 1;
    }
    sqlite3_reset(s.reader);
    if (rows == 0) {
      FailPlain(kNoRow, "no result rows left");
      CloseResult(t);
      return 1;
    }
    s.width = width;
    // Column 0 is the snapshot's rowid.
    s.last_rowid = s.held[(rows - 1) * static_cast<std::size_t>(width)].whole;
  }
  const std::size_t at = s.next * static_cast<std::size_t>(s.width);
  ++s.next;
  // A row that cannot be used is passed: the next call reads the one after it.
  return ReadRow(t, HeldColumns{this, s.held.data() + at + 1, s.held_bytes.data(), s.width - 1, {}})
             ? 0
             : 1;
}

bool Tables::ReadRow(Table t, sqlite3_stmt* s, int first) {
  return ReadRow(t, StmtColumns{s, first});
}

namespace {

// Each Read... puts one stored value of a column of its type in the record
// and gives what the record could not hold of it (`why`: a NULL found
// already, or empty), or empty when it holds the value as stored.
template <class Source>
std::string ReadText(const Column& c, void* buf, const Source& src, int i, int type,
                     std::string why) {
  const std::string_view v = type == SQLITE_NULL ? std::string_view() : src.text(i);
  if (why.empty()) why = TextLoss(c, v);
  SetText(c, buf, v);
  return why;
}

template <class Source>
std::string ReadDate(const Column& c, void* buf, const Source& src, int i, int type,
                     std::string why) {
  Date v = 0;
  if (type == SQLITE_TEXT) {
    const std::string_view text = src.text(i);
    ParseIsoDate(text, v);
    why = DateLoss(c, text, v, "");
  } else if (why.empty()) {
    why = KindLoss(c, "the number " + std::string(src.text(i)) + " where a date belongs");
  }
  SetInteger(c, buf, v);
  return why;
}

template <class Source>
std::string ReadReal(const Column& c, void* buf, const Source& src, int i, int type,
                     std::string why) {
  double v = 0.0;
  if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) {
    v = src.real(i);
    why = RealLoss(c, v);
  } else if (why.empty() && !PlainDecimal(src.text(i), v)) {
    // A column of text affinity (a table another program made) keeps a
    // number as text: a plain decimal reads as its value.
    why = KindLoss(c, "the text " + Shown(src.text(i)) + " where a number belongs");
  }
  SetReal(c, buf, std::isfinite(v) ? v : 0.0);
  return why;
}

// A whole number kept as text (text affinity again) reads as its value when
// it is one a double holds exactly.
template <class Source>
std::string WholeFromText(const Column& c, const Source& src, int i, int64_t& v) {
  double text_value = 0.0;
  if (!PlainDecimal(src.text(i), text_value))
    return KindLoss(c, "the text " + Shown(src.text(i)) + " where a number belongs");
  if (text_value != std::trunc(text_value) || std::fabs(text_value) > 9.0e15)
    return KindLoss(c, "the text " + Shown(src.text(i)) + " where a whole number belongs");
  v = static_cast<int64_t>(text_value);
  return {};
}

template <class Source>
std::string ReadWhole(const Column& c, void* buf, const Source& src, int i, int type,
                      std::string why) {
  int64_t v = src.whole(i);
  if (why.empty() && type == SQLITE_FLOAT && src.real(i) != static_cast<double>(v))
    why = KindLoss(c, "the fraction " + std::string(src.text(i)) + " where a whole number belongs");
  if (why.empty() && type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    why = WholeFromText(c, src, i, v);
  if (why.empty()) why = WholeLoss(c, v);
  SetInteger(c, buf, v);
  return why;
}

template <class Source>
std::string ReadColumn(const Column& c, void* buf, const Source& src, int i) {
  const int type = src.type(i);
  std::string why = type == SQLITE_NULL ? KindLoss(c, "NULL") : std::string();
  switch (c.type) {
    case ColType::CSTRING:
    case ColType::STRING:
      return ReadText(c, buf, src, i, type, std::move(why));
    case ColType::DATE:
      return ReadDate(c, buf, src, i, type, std::move(why));
    case ColType::REAL:
      return ReadReal(c, buf, src, i, type, std::move(why));
    default:
      return ReadWhole(c, buf, src, i, type, std::move(why));
  }
}

}  // namespace

template <class Source>
bool Tables::ReadRow(Table t, const Source& src) {
  const TableDef& d = Dictionary(t);
  void* buf = Buf(t);
  int n = std::min<int>(src.count(), static_cast<int>(d.columns.size()));
  std::string loss;  // every value the record cannot hold as stored
  for (int at = 0; at < n; ++at) {
    const std::string why = ReadColumn(d.columns[static_cast<std::size_t>(at)], buf, src, at);
    if (!why.empty()) loss += (loss.empty() ? "" : "; ") + why;
  }
  // The scratch table holds what the close's own aggregates give (NULL for
  // the greatest stamp of an empty journal), never a stored value.
  const bool usable = loss.empty() || t == Table::WDUM;
  if (!usable)
    FailPlain(
        kBadValue,
        RowLoss(
            t, static_cast<std::size_t>(n),
            [&](std::size_t at) { return std::string(src.text(static_cast<int>(at))); }, loss));
  S(t).current.Read(t, buf, static_cast<std::size_t>(n), std::move(loss));
  return usable;
}

void Tables::Bind(Table t, sqlite3_stmt* s, int first, const void* row, const KeyDef* key,
                  std::size_t date_slot, const ColumnPlaces* columns) {
  const TableDef& d = Dictionary(t);
  // Bound without a copy: the record, the current row and the date slots
  // stay as they are until the step that follows has run, and every
  // parameter is bound again before the next one.
  auto bind = [&](int at, const Column& c) {
    switch (c.type) {
      case ColType::CSTRING:
      case ColType::STRING: {
        std::string_view v = TextOf(c, row);
        sqlite3_bind_text(s, at, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        break;
      }
      case ColType::DATE: {
        const std::string v = IsoDate(static_cast<Date>(IntegerOf(c, row)));
        std::array<char, 16>& slot = dates_[date_slot++];
        const std::size_t n = std::min(v.size(), slot.size());
        std::memcpy(slot.data(), v.data(), n);
        sqlite3_bind_text(s, at, slot.data(), static_cast<int>(n), SQLITE_STATIC);
        break;
      }
      case ColType::REAL:
        sqlite3_bind_double(s, at, RealOf(c, row));
        break;
      default:
        sqlite3_bind_int64(s, at, IntegerOf(c, row));
        break;
    }
  };
  if (key) {
    for (std::size_t i = 0; i < key->columns.size(); ++i)
      bind(first + static_cast<int>(i), d.columns[key->columns[i]]);
  } else if (columns) {
    for (std::size_t i = 0; i < columns->size(); ++i)
      bind(first + static_cast<int>(i), d.columns[(*columns)[i]]);
  } else {
    for (std::size_t i = 0; i < d.columns.size(); ++i)
      bind(first + static_cast<int>(i), d.columns[i]);
  }
}

int Tables::Keyed(Table t, Key k) {
  error_.Clear();
  const KeyDef& key = KeyOf(k);
  const TableDef& d = Dictionary(t);
  if (key.table != t) {
    FailPlain(kNoKey, std::string(key.name) + " is not a key of " + std::string(d.name));
    return 1;
  }
  if (!Enter()) return 1;
  Stmt& slot = S(t).by_key[static_cast<std::size_t>(k)];
  if (!Cached(slot, [&] { return KeyedSelect(d, key, kDialect); })) return 1;
  Bind(t, slot.get(), 1, Buf(t), &key);
  int rc = sqlite3_step(slot.get());
  if (rc == SQLITE_ROW) {
    const bool usable = ReadRow(t, slot.get());
    sqlite3_reset(slot.get());
    return usable ? 0 : 1;
  }
  if (rc == SQLITE_DONE) {
    FailPlain(kNoRow, "Record not found");
  } else {
    Fail(rc, "keyed read");
    CheckGroup();
  }
  sqlite3_reset(slot.get());
  return 1;
}

int Tables::FetchByKey(Table t, Key k) {
  return Keyed(t, k);
}

void Tables::InsertRow(Table t) {
  error_.Clear();
  const TableDef& d = Dictionary(t);
  State& s = S(t);
  if (std::string e = UnwritableFromRecord(d); !e.empty()) return FailPlain(kBadValue, e);
  if (!Enter()) return;
  if (!Cached(s.insert, [&] { return RowInsert(d, kDialect); })) return;
  Bind(t, s.insert.get(), 1, Buf(t), nullptr);
  if (RunStampOf(d))
    sqlite3_bind_text(s.insert.get(), static_cast<int>(d.columns.size()) + 1, trace_run_.data(),
                      static_cast<int>(trace_run_.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s.insert.get());
  sqlite3_reset(s.insert.get());
  if (rc != SQLITE_DONE) {
    Fail(rc, "insert");
    CheckGroup();
    return;
  }
  Wrote();
}

void Tables::WriteCurrent(Table t) {
  error_.Clear();
  const TableDef& d = Dictionary(t);
  State& s = S(t);
  if (std::string e = UnwritableFromRecord(d); !e.empty()) return FailPlain(kBadValue, e);
  if (!s.current.Allows(t, "write", error_)) return;
  // Only the columns that differ from the row as read are set, so that the
  // checks and indexes of the others are not paid for and a change another
  // writer made to them since the read stands; a write that changes
  // nothing is not made at all.
  ColumnPlaces changed = s.current.Changed(t, Buf(t));
  if (changed.empty()) return;
  if (!Enter()) return;
  Stmt* update = &s.update;
  if (changed.size() == d.columns.size() ||
      (!s.updates.count(changed) && s.updates.size() >= kMaxUpdateShapes)) {
    changed = AllColumns(d);
  } else {
    update = &s.updates[changed];
  }
  if (!Cached(*update, [&] { return RowUpdate(d, kDialect, changed); })) return;
  Bind(t, update->get(), 1, Buf(t), nullptr, 0, &changed);
  Bind(t, update->get(), static_cast<int>(changed.size()) + 1, s.current.data(), d.primary,
       changed.size());
  int rc = sqlite3_step(update->get());
  sqlite3_reset(update->get());
  if (rc != SQLITE_DONE) {
    Fail(rc, "update");
    CheckGroup();
    return;
  }
  const bool found = sqlite3_changes(db_) != 0;
  Wrote();
  if (!found) {
    FailPlain(kNoRow, "the current row of " + std::string(d.name) + " no longer exists");
    return;
  }
  s.current.Written(t, Buf(t));
}

void Tables::PutRow(Table t) {
  WriteCurrent(t);
}

void Tables::DeleteRow(Table t) {
  error_.Clear();
  const TableDef& d = Dictionary(t);
  State& s = S(t);
  if (std::string e = UnwritableFromRecord(d); !e.empty()) return FailPlain(kBadValue, e);
  if (!s.current.Allows(t, "delete", error_) || !Enter()) return;
  if (!Cached(s.remove, [&] { return RowDelete(d, kDialect); })) return;
  Bind(t, s.remove.get(), 1, s.current.data(), d.primary);
  int rc = sqlite3_step(s.remove.get());
  sqlite3_reset(s.remove.get());
  if (rc != SQLITE_DONE) {
    Fail(rc, "delete");
    CheckGroup();
    return;
  }
  const bool changed = sqlite3_changes(db_) != 0;
  Wrote();
  s.current.Deleted();
  if (!changed)
    FailPlain(kNoRow, "the current row of " + std::string(d.name) + " no longer exists");
}

int32_t Tables::RowCount(Table t) {
  error_.Clear();
  const TableDef& d = Dictionary(t);
  State& s = S(t);
  if (!Enter()) return 0;
  if (!Cached(s.count, [&] { return RowCountSelect(d); })) return 0;
  int rc = sqlite3_step(s.count.get());
  int32_t n = 0;
  if (rc == SQLITE_ROW)
    n = static_cast<int32_t>(sqlite3_column_int64(s.count.get(), 0));
  else
    Fail(rc, "row count");
  sqlite3_reset(s.count.get());
  if (rc != SQLITE_ROW) CheckGroup();
  return n;
}

std::string Tables::FNSQLFMT(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    bad_literal_ = "a value holding a NUL character cannot be written into a statement";
    return "''";
  }
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  issued_.Issue(out);
  return out;
}

}  // namespace kvalt::sqlite
