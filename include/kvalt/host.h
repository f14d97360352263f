// What the close needs of its host: the table layer over a SQL database, the
// console (progress, stops, messages, clipboard), the settings store and the
// clock. The host implements these; the library only calls them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvalt/records.h"

namespace kvalt {

// Outcome of the last operation, replaced by every operation on any table
// (and by lookups in the run's in-memory lists). `text` is empty on success.
struct ErrorState {
  std::string text;
  int32_t code = 0;
  std::string backend;
  // The operation was refused because a unique key already holds its value.
  bool duplicate = false;

  void Clear() {
    text.clear();
    code = 0;
    backend.clear();
    duplicate = false;
  }
  void Set(std::string_view t, int32_t c, std::string_view b, bool dup = false) {
    text = t;
    code = c;
    backend = b;
    duplicate = dup;
  }
  bool failed() const { return !text.empty(); }
};

// Error codes of the table layer, as ErrorState::code carries them when the
// database gives no code of its own.
enum ErrorCodes : int32_t {
  kNoRow = 33,         // keyed read found no row
  kNoCurrentRow = 35,  // write of the current row with none read
  kBadValue = 47,      // a value that cannot stand in a statement
  kNoKey = 48,         // keyed operation on a table without that key
};

// The table layer. Each operation reads into or writes from the record buffer
// of its table (bound at construction) and replaces the error state.
//
// Contract shared by every backend:
// - RunStatement: the result rows become the table's current result; they
//   stay readable, unchanged, across writes to the same or other tables
//   until they are exhausted or the next statement runs on that table.
//   Columns are delivered into the buffer in record order; result columns
//   beyond the record's are ignored. After a failed statement NextRow
//   delivers nothing.
// - NextRow, FetchByKey, GetByKey make the row read the current row;
//   PutRow, UpdateRow and DeleteRow act on it, identified by its key as read.
// - NextRow returns 0 when a row was read; FetchByKey returns 0 when found.
// - Text compares ignoring trailing blanks, exact in letter case.
class TableLayer {
 public:
  virtual ~TableLayer() = default;

  virtual void RunStatement(Table t, std::string_view sql) = 0;
  virtual int NextRow(Table t) = 0;
  virtual int FetchByKey(Table t, Key k) = 0;
  virtual void InsertRow(Table t) = 0;
  virtual void PutRow(Table t) = 0;
  virtual void DeleteRow(Table t) = 0;
  virtual int32_t RowCount(Table t) = 0;
  // GetByKey is FetchByKey with its outcome left to the error state, and
  // UpdateRow is PutRow: one operation under two names, so that no layer,
  // and no layer wrapping another, can make the two differ.
  void GetByKey(Table t, Key k) { FetchByKey(t, k); }
  void UpdateRow(Table t) { PutRow(t); }

  // The SQL literal of a text value, ready to stand after "= ". A value that
  // cannot be written as a literal (it holds a NUL) yields an empty literal
  // and makes the next RunStatement fail with a clear error instead of
  // running a statement that says something else.
  virtual std::string FNSQLFMT(std::string_view value) = 0;

  // Makes every write so far durable as far as the database promises, for a
  // layer that commits writes in groups: the run calls it before it shows a
  // stop and once at its end. Returns an error text, empty on success; it
  // leaves the error state alone.
  virtual std::string Flush() { return {}; }

  // Units of work: the writes made between BeginUnit and EndUnit reach the
  // database together or not at all.
  // - BeginUnit opens a unit; units do not nest. Returns an error text,
  //   empty on success; on failure no unit is open.
  // - EndUnit(true) keeps the unit's writes: once it returns empty they are
  //   as durable as a write made outside a unit at that point (a layer that
  //   commits in groups may commit them with its group, which it cuts only
  //   between units). EndUnit(false) drops every write of the unit, as if
  //   none had been made. Either way no unit is open after it. An error
  //   text means the writes were not kept (or, for false, could not be
  //   dropped); the layer then says in it what stands.
  // - Inside a unit, Flush never makes a write of the unit durable, and may
  //   make nothing durable at all (a group cannot be committed without the
  //   unit inside it).
  // - Results of statements run before the unit stay readable across it
  //   and its end; results of statements run inside it are gone once it is
  //   dropped.
  // - A failed operation inside a unit leaves it open, to be dropped; where
  //   the database cannot keep a unit past a failure (PostgreSQL), later
  //   operations of the unit and EndUnit(true) fail naming that first
  //   failure. A duplicate key is reported as outside a unit and harms
  //   nothing.
  // - LockByKey reads like FetchByKey and, inside a unit, keeps every other
  //   writer from changing or deleting the row until the unit ends.
  // A layer without units keeps every write as it is made: its BeginUnit
  // and EndUnit(true) succeed doing nothing, and its EndUnit(false) fails,
  // saying that the writes made stay.
  virtual std::string BeginUnit() { return {}; }
  virtual std::string EndUnit(bool keep) {
    if (keep) return {};
    return "this database keeps every write as it is made, so the writes made so far stay";
  }
  virtual int LockByKey(Table t, Key k) { return FetchByKey(t, k); }
  // After an operation of a unit, or its EndUnit(true), failed: whether the
  // unit failed only because a write the layer had taken as made without
  // waiting for its answer met a key taken by another writer (a journal
  // stamp), or because the database rolled the unit's transaction back to
  // let another writer's go on (a deadlock between them), so that running
  // the unit again from its start, once dropped, may succeed; the layer
  // then answers each write of the next unit at once, where a taken key is
  // told at its write.
  virtual bool RunUnitAgain() const { return false; }
  // For a layer that commits kept writes in groups (cut only between
  // units): how many groups it has committed so far, and whether the
  // database rolled back one it had not committed yet (a full disk at its
  // commit or at a later write). Whatever the run had kept when the count
  // last moved is durable; what it kept since is gone once LostKept() is
  // true. A layer that keeps each unit as it ends says 0 and false.
  virtual uint64_t GroupsCommitted() const { return 0; }
  virtual bool LostKept() const { return false; }
  // Batches: a layer may keep a run of consecutive units in one
  // transaction of its own, committed as one group. The run turns them on
  // around a pass over loans (true when the layer will batch, and may then
  // ask for a lost batch to be run again) and off after it.
  // - A failure that the database met inside a batch (a check, a key or a
  //   row another writer took, a write whose answer came back late) may
  //   belong to any unit of it: the layer rolls the whole batch back,
  //   RunUnitAgain() is true for the unit in hand, and BatchLost() says
  //   that the units kept since the last group are gone.
  // - A unit dropped (EndUnit(false)) after it wrote inside a batch takes
  //   the batch with it, BatchLost() true.
  // TakeBatchAgain() is true once per lost batch, when its units can be
  // run again (the connection still stands); LostKept() is false after it.
  // The run then runs each lost unit again with batches off, so that each
  // is its own transaction and a failure lands on its own unit.
  virtual bool SetBatches(bool /*on*/) { return false; }
  virtual bool BatchLost() const { return false; }
  virtual bool TakeBatchAgain() { return false; }
  // Whether the failure that has the unit in hand run again was a key
  // another writer took (not a transaction rolled back for another's).
  virtual bool KeyTaken() const { return RunUnitAgain(); }

  ErrorState& Error() { return error_; }
  const std::string& ErrorText() const { return error_.text; }
  int32_t ErrorCode() const { return error_.code; }
  const std::string& BackendMessage() const { return error_.backend; }

 protected:
  ErrorState error_;
};

// The user's side of a run.
class Console {
 public:
  virtual ~Console() = default;
  // Shows GLO.NMBEMP and GLO.TREG.
  virtual void Refresh(const Globals& glo) = 0;
  // The same, with how many of the phase's total loans (or journal
  // entries) have been gone through, for a console that shows counts, rate
  // and time left; by default only Refresh.
  virtual void Progress(const Globals& glo, int32_t /*counted*/, int32_t /*total*/) {
    Refresh(glo);
  }
  // Shows the text and asks whether to end the program. Returns true when
  // the user ends it: the run then stops at once and does nothing further.
  virtual bool StopWithMessage(std::string_view text) = 0;
  virtual void ShowMessage(std::string_view text) = 0;
  virtual void CopyToClipboard(std::string_view text) = 0;
  // Whether the user asked the run to end early (an interrupt): the close
  // finishes the loan in hand, and the reversal the entry in hand, and
  // ends there. Asked between units of work, never inside one.
  virtual bool Interrupted() { return false; }
};

// Named settings. A setting read for the first time is created with its
// description, type and default value; the value is returned as text.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual std::string LEERVSV(std::string_view name, uint8_t flags,
                              std::string_view description, std::string_view type,
                              std::string_view default_value) = 0;
};

// Today's date and the time of day, read together.
struct Moment {
  Date today = 0;
  int32_t hundredths = 0;  // hundredths of a second since midnight
};
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Moment Now() = 0;
};

}  // namespace kvalt
