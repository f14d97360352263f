// The table layer over a PostgreSQL connection. A statement runs as its
// shape, prepared once per connection with the literals bound; a selection
// outside a unit is a cursor declared WITH HOLD, so the server keeps it
// unchanged across the writes that follow and the client holds one batch
// of rows at a time, while a unit's statements bring their few rows whole.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/postgres/connection.h"
#include "host/db/current_row.h"
#include "host/db/row_statements.h"
#include "host/db/statement_shape.h"
#include "kvalt/host.h"

namespace kvalt::postgres {

class Tables final : public TableLayer {
 public:
  // Rows fetched from a result at a time: the bound on what a result costs
  // in client memory.
  static constexpr int kBatchRows = 256;
  // Statement shapes prepared per connection at most; a close has about
  // fifteen. Beyond them a shape is planned at each run.
  static constexpr std::size_t kMaxShapes = 512;

  // `conn` must outlive this object; `records` are the buffers read and
  // written.
  Tables(PGconn* conn, Records& records);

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

  // Units: a transaction of the unit's own, or a savepoint inside the
  // host's transaction (a dry run). Inside a transaction a failed statement
  // spoils it, so an insert whose key is taken is refused without failing
  // (ON CONFLICT DO NOTHING) and reported as the duplicate it is.
  std::string BeginUnit() override;
  std::string EndUnit(bool keep) override;
  int LockByKey(Table t, Key k) override;
  // Inside a unit of its own transaction the writes (inserts, write-backs
  // and deletes of the current row) are sent ahead in libpq's pipeline
  // mode, each taken as made, and answered when the unit ends or another
  // operation needs the connection: a write that then turns out to have
  // failed fails that operation, or the unit's end, naming the write.
  // A key taken (a journal stamp another writer holds) is only seen
  // there; the unit may then be run again, and the next unit answers
  // every write at once.
  bool RunUnitAgain() const override { return again_; }
  // Whether units send their writes ahead (on unless turned off).
  void SetSendAhead(bool on) { send_ahead_ = on; }

  // Batches (TableLayer::SetBatches): while group commit is on and the run
  // has turned batches on, consecutive units of the layer's own
  // transactions share one transaction, committed once it holds
  // kBatchUnits units or has lasted kBatchMillis, at Flush, and when the
  // run turns batches off. A kept unit's writes stay sent ahead,
  // unanswered, until the next operation that needs an answer; the
  // commit goes with the last of them. The bound in time keeps the wait
  // of a second writer for a loan the batch locked short. Every pass (a
  // close's, another payroll's marking) locks its loans in the one order of
  // its selection, class, employee and loan number, and the other rows a
  // loan's unit writes are its own or its employee's; but two runs at once
  // draw journal stamps from the same clock, and an insert of a stamp that
  // another run's batch holds uncommitted waits for that batch, so two
  // runs can wait on each other in a circle. The server then rolls one
  // transaction back (40P01): a batch so lost is run again loan by loan,
  // and a unit so lost is run again (RunUnitAgain). The
  // count was measured with the close's benchmark of 10,000 loans: the
  // server spent 0.80 ms a loan in batches of 20, 0.68 in batches of 100
  // and 0.69 in batches of 400, while the work a lost batch runs again
  // grows with its size.
  static constexpr int kBatchUnits = 100;
  static constexpr int kBatchMillis = 250;
  void SetGroupCommit(bool on) { group_ = on; }
  bool SetBatches(bool on) override;
  std::string Flush() override;
  uint64_t GroupsCommitted() const override { return groups_committed_; }
  bool LostKept() const override { return lost_kept_; }
  bool BatchLost() const override { return batch_lost_; }
  bool TakeBatchAgain() override;
  bool KeyTaken() const override { return key_taken_; }

  // Set once the connection is gone; every operation after it fails.
  bool lost() const { return lost_; }

  // Forgets every open result, once the session's cursors have all been
  // closed (a rollback drops those declared inside the transaction).
  void ForgetResults();

  // Answers the writes sent ahead, before the connection is used for
  // anything but the layer's own operations; a failure among them is kept
  // for the unit, whose next operation and end tell it.
  void Settle() {
    SendDeferred();
    if (pipelined_) ConfirmAhead();
  }

  // Statement shapes prepared on the server so far.
  std::size_t prepared_shapes() const;

 private:
  std::string trace_run_;
  // A statement prepared on the server at its first use.
  struct Prepared {
    std::string name;
    std::string sql;
    bool ready = false;
  };
  struct State {
    bool cursor_open = false;  // the table's cursor exists on the server
    bool more = false;         // the cursor may hold rows not fetched yet
    Result batch;              // rows fetched and not all delivered
    int next = 0;              // next row of `batch` to deliver
    CurrentRow current;
    std::array<Prepared, kKeyCount> by_key;  // keyed read, per key of the table
    std::array<Prepared, kKeyCount> locked;  // the same, locking the row (FOR UPDATE)
    Prepared insert, insert_new, update, remove, count;
    // The same writes sent ahead, failing when they find no row.
    Prepared update_ahead, remove_ahead;
    std::map<ColumnPlaces, Prepared> updates_ahead;
    // The write-backs of only the columns that changed, per column set.
    std::map<ColumnPlaces, Prepared> updates;
    std::size_t sets_named = 0;     // the sets of both maps named so far
    bool declared_in_unit = false;  // the cursor was declared inside the open unit
    bool result_in_unit = false;    // the rows were fetched whole inside the open unit
    bool declared_in_batch = false;  // the cursor was declared inside the open batch
  };

  State& S(Table t) { return state_[static_cast<std::size_t>(t)]; }
  void* Buf(Table t) { return BufferOf(records_, t); }
  // `write`: the operation is a write that may be sent ahead, which does
  // not wait for the answers of those sent before it.
  bool Usable(bool write = false);
  void Fail(std::string_view what, const Failure& f);
  void FailResult(std::string_view what, const PGresult* r);
  void FailPlain(int32_t code, std::string_view text);
  void DropResult(State& s);
  // Reads the row into the buffer; false (the error state set) when a
  // value does not fit its field.
  bool ReadRow(Table t, const PGresult* r, int row);
  bool Prepare(Prepared& p, std::string_view name, const std::function<std::string()>& sql);
  Result Execute(Prepared& p, const std::vector<std::string>& values);
  bool Params(Table t, const void* row, bool keys_only, std::vector<std::string>& out);
  // `columns`, when given (and not `keys_only`), are the only columns.
  bool Params(Table t, const void* row, bool keys_only, const ColumnPlaces* columns,
              std::vector<std::string>& out);
  int Keyed(Table t, Key k, bool lock = false);
  // After a unit was rolled back: the cursors declared inside it are gone,
  // and the results its statements brought are forgotten with them.
  void ForgetUnitResults();
  // What a unit begun (in its own transaction when `own`, in the batch's,
  // or under a savepoint) starts from: no failure, no result of its own.
  void StartUnitState(bool own);
  // Whether a transaction (the unit's or the host's) is open.
  bool InTransaction() const;
  void WriteCurrent(Table t);
  std::string CursorName(Table t) const;

  PGconn* conn_;
  Records& records_;
  std::array<State, kTableCount> state_;
  bool lost_ = false;
  Failure lost_failure_;
  std::string bad_literal_;  // set by FNSQLFMT, reported by RunStatement
  IssuedLiterals issued_;    // literals FNSQLFMT produced for the next statement

  // One named statement per statement shape, or the note that the server
  // would not prepare it and its texts run as built.
  struct Shape {
    Prepared prepared;
    bool as_text = false;
  };
  std::unordered_map<std::string, Shape> shapes_;
  std::size_t shapes_named_ = 0;  // never given twice, whatever became of a shape
  enum class Preparation { kPrepared, kRefused, kNotTried, kFailed };

  // The steps of RunStatement.
  // Fails the statement when FNSQLFMT was handed a value no literal holds.
  bool RefusedLiteral();
  // Whether the statement's rows are held in a cursor on the server rather
  // than fetched whole.
  bool HeldCursor(const std::string& text) const;
  // Declares the table's cursor over the text and fetches its first batch;
  // false when no held cursor can carry the query, which then runs whole.
  bool DeclareCursor(Table t, const std::string& text);
  // Runs the statement as its prepared shape (as its text when it has
  // none), its rows, if any, fetched whole.
  void RunWhole(Table t, const std::string& text, IssuedLiterals& issued);
  Result RunShape(const StatementShape& shape, const std::string& text);
  // Prepares a shape seen for the first time: kRefused when the server
  // refuses its text, kNotTried when it could not be asked or said nothing
  // of the text (a transaction that takes no savepoint, a lost
  // connection); either way the text runs as built. kFailed, with the
  // server's answer in `failed`, when the preparation met what would stop
  // the text as well (a lock that timed out, a cancel, a deadlock): that
  // is the statement's failure, and the shape is tried again at its next
  // use.
  Preparation PrepareShape(Prepared& p, Result& failed);

  enum class Unit { kNone, kOwn, kSavepoint };
  Unit unit_ = Unit::kNone;
  ErrorState spoiled_;  // the failure that spoiled the open unit's transaction
  // The unit's BEGIN waits to travel with its first statement, which saves
  // a round trip per unit; once it failed, nothing of the unit may run
  // outside a transaction.
  bool begin_pending_ = false;
  bool defer_begin_ = false;
  std::string begin_failed_;
  // Writes sent ahead and not answered yet, in the order sent: what each
  // is ("insert", "update", "delete") and of which table, so that a
  // failure is told in the words it would have had at once.
  struct Ahead {
    const char* what;
    Table table;
  };
  std::vector<Ahead> ahead_;
  bool pipelined_ = false;   // the connection is in pipeline mode
  bool send_ahead_ = true;   // units may send their writes ahead
  bool unit_ahead_ = false;  // the open unit does
  bool ahead_next_ = true;   // the next unit may (not after a key taken)
  bool again_ = false;       // the unit failed on a key taken by a write sent ahead
  ErrorState ahead_failed_;  // the first write sent ahead that failed, as told at once
  std::string ahead_what_;   // and which: "insert of a row of PCID"
  // Whether the write in hand is sent ahead.
  bool SendsAhead() const { return unit_ahead_ && unit_ == Unit::kOwn && !begin_pending_; }
  // Sends the prepared write without waiting for its answer; false (with
  // the error set) when it could not even be sent.
  bool SendAhead(Prepared& p, const std::vector<std::string>& values, const char* what, Table t);
  // Enters pipeline mode for the first write sent ahead; false, failed
  // with `what`, when the connection cannot.
  bool InPipeline(const char* what);
  // Notes a write libpq took to send (`sent` as it returned), or fails it
  // with `what` once the writes before it are answered.
  bool Sent(int sent, const char* what, Table t);
  // The same for a statement's text with its parameters.
  bool SendTextAhead(const std::string& sql, const std::vector<const char*>& v, const char* what,
                     Table t);
  // Reads the answers of the writes sent ahead and leaves pipeline mode;
  // false, with the error state and `ahead_failed_` set, when one failed.
  // `read`, when given, is a statement sent after the writes, whose answer
  // is read last and handed back whatever the writes' were.
  bool ConfirmAhead(Result* read = nullptr);
  // The statement after the writes sent ahead, in the same round trip; a
  // null result, the error state telling the failed write, when one failed.
  Result ExecuteAhead(Prepared& p, const std::vector<std::string>& values);
  // The error state of an operation refused because a write sent ahead failed.
  void RefuseAfterFailedWrite();
  // Set when a statement's null result means a write sent ahead failed,
  // which the error state tells already; cleared by FailResult.
  bool refused_after_write_ = false;
  // Runs a text as built, the writes sent ahead answered first.
  Result RunText(const std::string& text);

  // Batches.
  bool group_ = false;       // group commit, as the host asked
  bool batches_ = false;     // the run asked for batches
  bool batch_open_ = false;  // the transaction holds kept units not committed yet
  int batch_units_ = 0;      // kept units it holds
  std::chrono::steady_clock::time_point batch_start_;
  bool batch_failed_ = false;  // the database met a failure inside the open batch
  bool batch_lost_ = false;    // a batch was rolled back; not yet taken to be run again
  bool lost_kept_ = false;     // kept units were rolled back and not run again
  uint64_t groups_committed_ = 0;
  bool unit_wrote_ = false;  // the open unit sent a write to the server
  // Inserts of the units of an open batch deferred, in the order made,
  // and sent as one multi-row INSERT per table (the journal's first) with
  // the commit, or before any operation that may read or change their
  // table: the server checks a table's constraints once per statement,
  // which costs more than the rows. Deferred only while earlier units
  // share the transaction, whose failure has every unit of it run again
  // one by one (with every write as it is made), so that what a failure
  // says is what it says without batches.
  struct Deferred {
    Table table;
    uint64_t unit;  // the unit that made it
    std::vector<std::string> values;
  };
  std::vector<Deferred> deferred_;
  uint64_t units_begun_ = 0;
  bool DefersInserts() const { return batch_open_ && Batching() && SendsAhead(); }
  // Sends the deferred inserts of the table (of every table when null),
  // ahead, in pipeline mode; false (the error set) when they could not be.
  bool SendDeferred(const Table* only = nullptr);
  // The same for the tables a statement's text names, each as a word.
  bool SendDeferredNamedIn(std::string_view sql);
  // Whether a deferred insert of the table holds the key values.
  bool DeferredWithKey(Table t, const KeyDef& key, const std::vector<std::string>& values) const;
  bool key_taken_ = false;  // the unit is run again for a key another writer took
  bool Batching() const { return group_ && batches_; }
  // Whether the open batch is due to be committed when the unit in hand
  // is kept.
  bool BatchDue() const;
  // The open batch failed inside: the unit in hand is run again.
  void BatchFailed();
  // Rolls the open batch back, kept units and all, and says it was lost;
  // the server's words when the rollback failed.
  std::string LoseBatch();
  // The end of a unit as it is without batches.
  std::string EndUnitNow(bool keep);
  // After the commit of a unit or a batch went through.
  void Committed();

  // Sends a pending BEGIN on its own; false (with the error set) on failure.
  bool Begin();
  // The pending BEGIN and the prepared statement in one round trip.
  Result ExecuteAfterBegin(Prepared& p, const std::vector<std::string>& values);
};

}  // namespace kvalt::postgres
