// The table layer over a SQLite connection. A statement's result is held
// in memory when it is small, and otherwise snapshotted into a temporary
// table per record table and streamed from there, so that it stays
// unchanged across writes and a large one costs no client RAM.
// Statements are prepared once per shape (see host/db/statement_shape.h) and
// writes may be committed in short groups (SetGroupCommit).
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/db/current_row.h"
#include "host/db/row_statements.h"
#include "host/db/statement_shape.h"
#include "host/sqlite/connection.h"
#include "kvalt/host.h"

namespace kvalt::sqlite {

class Tables final : public TableLayer {
 public:
  // `db` must outlive this object; `records` are the buffers read and written.
  Tables(sqlite3* db, Records& records);
  ~Tables() override;

  void RunStatement(Table t, std::string_view sql) override;
  int NextRow(Table t) override;
  int FetchByKey(Table t, Key k) override;
  void InsertRow(Table t) override;
  void PutRow(Table t) override;
  void DeleteRow(Table t) override;
  int32_t RowCount(Table t) override;
  std::string FNSQLFMT(std::string_view value) override;

  // The run id stamped on every trace line this layer inserts from now on
  // (RRU's KVRUN_ID); empty, as it starts, for lines of no command's run.
  void SetTraceRun(std::string_view run_id) { trace_run_ = run_id; }

  // Forgets every open result and its snapshot table, after a rollback that
  // took the snapshot tables made inside the transaction with it.
  void ForgetResults();

  // Group commit: while on, and no transaction of the host is open, the
  // layer keeps one transaction of its own open across operations and
  // commits it once it has lasted kGroupMillis or holds kGroupWrites
  // writes, looked at only outside units, and at every Flush outside one.
  // Commits keep the order of the writes, so a process that dies loses at
  // most that tail of its work, in whole units. Each commit writes the
  // pages the group changed into the log again, and the close goes through
  // the loans class by class, each class over the whole file: short groups
  // write each page of a large payroll's loans, installments and history
  // several times, so groups last five seconds (the measurements are in
  // docs/performance.md); another writer waits for the lock at most those
  // five seconds, within its ten, and a kill loses at most their loans,
  // whole (the reversal then undoes what stands, as after any kill).
  static constexpr int kGroupWrites = 1000000;
  static constexpr int kGroupMillis = 5000;
  void SetGroupCommit(bool on);
  std::string Flush() override;
  // Units: a savepoint inside the group's (or the host's) transaction, or a
  // transaction of the unit's own when neither is open. The group's bound
  // is looked at only between units, so a commit never splits one.
  std::string BeginUnit() override;
  std::string EndUnit(bool keep) override;
  int LockByKey(Table t, Key k) override;
  // Why nothing more can be written through this layer, or empty: the
  // database rolled back a group that was not committed yet, and going on
  // would leave later writes without the earlier ones they follow.
  const std::string& broken() const { return broken_; }
  uint64_t GroupsCommitted() const override { return groups_committed_; }
  bool LostKept() const override { return !broken_.empty(); }
  // Statement shapes prepared and kept for reuse.
  std::size_t prepared_shapes() const { return shapes_.size(); }

 private:
  std::string trace_run_;
  // A value of a result held in memory: its type as the statement gave
  // it, a number in place, text and blobs as `size` bytes of the result's
  // `held_bytes` from `at`.
  struct HeldValue {
    int type = SQLITE_NULL;
    int64_t whole = 0;
    double real = 0.0;
    uint32_t at = 0, size = 0;
  };
  struct State {
    sqlite3_stmt* reader = nullptr;  // open result (owned by snapshots_)
    int64_t last_rowid = 0;          // the snapshot row read last
    // A small result, held as the values the statement gave, `width` to a
    // row, their text and blobs in `held_bytes`; `next` is the row read
    // next. Both keep their room from one result to the next.
    std::vector<HeldValue> held;
    std::string held_bytes;
    int width = 0;
    std::size_t next = 0;
    bool holding = false;
    uint64_t unit = 0;  // the unit the result was made in, 0 for none
    CurrentRow current;
    std::array<Stmt, kKeyCount> by_key;  // keyed read, per key of the table
    Stmt insert, update, remove, count;
    // The write-backs of only the columns that changed, per column set.
    std::map<ColumnPlaces, Stmt> updates;
  };

  State& S(Table t) { return state_[static_cast<std::size_t>(t)]; }
  void* Buf(Table t) { return BufferOf(records_, t); }
  void Fail(int rc, std::string_view what);
  void FailPlain(int32_t code, std::string_view text);
  void CloseResult(Table t);
  // The table's row statement in `slot`, prepared from `text()` on first
  // use only, so that no operation builds its text again.
  template <class Text>
  bool Cached(Stmt& slot, Text&& text);
  // Takes the query's rows into memory when there are no more than
  // kHeldRows; false, with nothing held, when there are more or the
  // statement failed (the error then set).
  static constexpr std::size_t kHeldRows = 64;
  bool Hold(Table t, sqlite3_stmt* st, bool& failed);
  // Appends the statement's current row of `width` columns to s.held;
  // false when SQLite had no memory to give a text.
  bool CopyRow(State& s, sqlite3_stmt* st, int width);
  void ReleaseHeld(State& s);
  // A held value as SQLite itself converts it to another type: `convert_`
  // (SELECT ?1) stepped with the value bound, its one column to be read;
  // null when it could not run. Used only for a value of another type
  // than its column's, so that such a value reads (and is named in a
  // refusal) exactly as when it came from the statement.
  sqlite3_stmt* Converted(const HeldValue& v, const char* bytes);
  Stmt convert_;
  friend struct HeldColumns;
  // Opens the layer's own transaction when group commit wants one; false
  // (with the error set) when the operation must not go on.
  bool Enter();
  // Counts a write and commits the group once it reached its bound.
  void Wrote();
  // After a failed operation: whether the database ended the group.
  void CheckGroup();
  std::string Commit();
  // Whether the open group has reached its bound.
  bool GroupDue() const;
  // Commits a group that reached its bound, leaving a gap for other writers.
  void CommitIfDue();
  // Runs one statement of the unit's bracket; its error text, empty on success.
  std::string UnitExec(Stmt& slot, const char* sql);
  // After a unit was dropped: forgets the snapshot tables made inside it,
  // which the rollback took with it.
  void ForgetUnitSnapshots();
  // Reads the row's columns from column `first` of the statement on.
  // Reads the row into the buffer; false (the error state set) when a
  // value does not fit its field.
  template <class Source>
  bool ReadRow(Table t, const Source& src);
  bool ReadRow(Table t, sqlite3_stmt* s, int first = 0);
  // Binds the columns of `row` from parameter `first` on: all of them, or
  // only those of `key`. Text is bound from the record (or the current
  // row) itself, which stays as it is until the statement has run; dates
  // from `dates_`, from slot `date_slot` on.
  // `columns`, when given, are the only columns bound (without a key).
  void Bind(Table t, sqlite3_stmt* s, int first, const void* row, const KeyDef* key,
            std::size_t date_slot = 0, const ColumnPlaces* columns = nullptr);
  std::vector<std::array<char, 16>> dates_;
  int Keyed(Table t, Key k);
  void WriteCurrent(Table t);

  sqlite3* db_;
  Records& records_;
  std::array<State, kTableCount> state_;
  // One temporary table per table and result width, created once and
  // refilled by each statement, with its cached reader.
  struct Snapshot {
    std::string name;
    Stmt reader;
  };
  std::map<std::pair<Table, int>, Snapshot> snapshots_;
  std::string bad_literal_;  // set by FNSQLFMT, reported by RunStatement
  IssuedLiterals issued_;    // literals FNSQLFMT produced for the next statement

  // One prepared statement per statement shape: the statement itself and,
  // for a query, the INSERT that fills its snapshot.
  struct Shape {
    Stmt plain;
    Stmt fill;
    bool query = false;
    bool large = false;  // gave more rows than are held in memory
    int width = 0;
    Snapshot* snapshot = nullptr;
  };
  static constexpr std::size_t kMaxShapes = 512;
  std::unordered_map<std::string, Shape> shapes_;
  using ShapeEntry = std::unordered_map<std::string, Shape>::value_type;  // text, shape
  // The shapes by the shape of the text as built, before the write order
  // is added: the write order leaves literals and marks alone and reads
  // them alike, so the order added to that shape gives the key of the
  // text as sent, and a statement seen before is read once, not twice.
  // Pointers into shapes_, forgotten whenever it is.
  std::unordered_map<std::string, ShapeEntry*> shapes_as_built_;

  // The steps of RunStatement.
  // Fails the statement when FNSQLFMT was handed a value no literal holds.
  bool RefusedLiteral();
  // The prepared shape of the statement as sent, made on first sight, with
  // the values to bind in `values`; null (the error set) when the
  // database refuses the text.
  ShapeEntry* ShapeFor(std::string_view sql, IssuedLiterals& issued,
                       std::vector<std::string>& values);
  static void BindValues(sqlite3_stmt* st, const std::vector<std::string>& values);
  // Runs a statement that delivers no rows to read (a write, a pragma).
  void RunPlain(Shape& sh, const std::vector<std::string>& values);
  // The snapshot table of the table's results of `width` columns, made on
  // first use; null (the error set) when it cannot be made.
  Snapshot* SnapshotFor(Table t, int width);
  // Prepares the emptying and the filling of the query's snapshot.
  bool PrepareFill(Table t, ShapeEntry& entry);
  // Refills the snapshot with the query's result.
  bool FillSnapshot(Table t, Shape& sh, const std::vector<std::string>& values);
  std::map<std::pair<Table, int>, Stmt> snapshot_clear_;

  bool group_ = false;
  bool group_open_ = false;  // our own transaction is open
  int group_writes_ = 0;
  uint64_t groups_committed_ = 0;
  std::chrono::steady_clock::time_point group_start_;
  Stmt begin_, commit_;
  std::string broken_;

  enum class Unit { kNone, kSavepoint, kOwn };
  Unit unit_ = Unit::kNone;
  uint64_t unit_serial_ = 0;                           // counts the units begun
  std::vector<std::pair<Table, int>> unit_snapshots_;  // made inside the open unit
  Stmt unit_begin_, unit_savepoint_, unit_release_, unit_rollback_to_, unit_commit_, unit_rollback_;
};

}  // namespace kvalt::sqlite
