// The table layer over a SQLite connection. Statement results are
// snapshotted into a temporary table per record table and streamed from
// there, so that they stay unchanged across writes and cost no client RAM.
#pragma once

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
  void UpdateRow(Table t) override;
  void GetByKey(Table t, Key k) override;
  void InsertRow(Table t) override;
  void PutRow(Table t) override;
  void DeleteRow(Table t) override;
  int32_t RowCount(Table t) override;
  std::string FNSQLFMT(std::string_view value) override;

  // Forgets every open result and its snapshot table, after a rollback that
  // took the snapshot tables made inside the transaction with it.
  void ForgetResults();

 private:
  struct State {
    sqlite3_stmt* reader = nullptr;  // open result (owned by snapshots_)
    int64_t last_rowid = 0;          // the snapshot row read last
    std::vector<char> current;  // the current row as read
    bool has_current = false;
    std::array<Stmt, 12> by_key;  // keyed read, per key of the table
    Stmt insert, update, remove, count;
  };

  State& S(Table t) { return state_[static_cast<std::size_t>(t)]; }
  void* Buf(Table t) { return BufferOf(records_, t); }
  void Fail(int rc, std::string_view what);
  void FailPlain(int32_t code, std::string_view text);
  void CloseResult(Table t);
  bool Cached(Stmt& slot, const std::string& sql);
  // Reads the row's columns from column `first` of the statement on.
  void ReadRow(Table t, sqlite3_stmt* s, int first = 0);
  // Binds the columns of `row` from parameter `first` on: all of them, or
  // only those of `key`.
  void Bind(Table t, sqlite3_stmt* s, int first, const void* row, const KeyDef* key);
  bool HasCurrent(Table t, std::string_view what);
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
};

}  // namespace kvalt::sqlite
