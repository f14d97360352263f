// Helpers of the reliability sweeps: saving every table and putting it
// back between runs, typed snapshots with the residue the journal leaves by
// design, the demo payroll copied into any backend, the spread of points.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "demo_payroll.h"
#include "payroll.h"
#include "snapshot.h"

namespace kvalt::testing {

// What the journal does not hold by design, and so what a close undone by
// its reversal may leave changed: listed once, column by column.
struct ResidueItem {
  std::string what;  // TABLE (every column, rows added too) or TABLE.COLUMN
  std::string why;
};
inline const std::vector<ResidueItem>& JournalResidue() {
  static const std::vector<ResidueItem> items = {
      {"HIP",
       "the history mirror of the loans is written without a journal entry: every "
       "column of a mirrored loan, and history rows added for loans that had none"},
      {"PCD.SLD_INI", "opening balances re-chained after an account row changed"},
      {"RRU", "trace lines, and the error lines the reversal writes"},
      {"VSV", "settings: the trace switch is created with its default at its first read"},
      {"KVRUN",
       "the record of every run of the command: a close and its reversal each add "
       "theirs, and keep it, by design"},
      {"KVHIP",
       "what the history rows a reversal left differ in from their loans, recorded by the "
       "command's reversal for the check, by design"},
      {"KVDONE",
       "the loans each close of the command closed, kept for its resume until a close "
       "has closed every loan or the command has reversed the period: a reversal the "
       "host runs itself leaves them, never to be read again"},
  };
  return items;
}
inline Residue JournalResidueColumns() {
  Residue r;
  for (const ResidueItem& i : JournalResidue())
    (i.what.find('.') == std::string::npos ? r.tables : r.columns).insert(i.what);
  return r;
}

// The plain text of a typed cell ("text:'P1'" gives P1).
inline std::string Untyped(const std::string& cell) {
  std::size_t q = cell.find('\'');
  if (q == std::string::npos) return cell.substr(cell.find(':') + 1);
  std::string out;
  for (std::size_t i = q + 1; i + 1 < cell.size(); ++i) {
    out += cell[i];
    if (cell[i] == '\'') ++i;
  }
  return out;
}

// Each loan's rows (the loan, its installments, its account rows) as one
// text, by loan: what closes that split or order the work differently must
// leave alike.
inline std::map<std::string, std::string> RowsByLoan(const Snapshot& s) {
  std::map<std::string, std::string> out;
  for (const char* table : {"MSP", "LIB", "PCD"}) {
    if (!s.count(table)) continue;
    for (const auto& [key, row] : s.at(table)) {
      if (!row.count("N_PRESTAMO")) continue;
      std::string& text = out[Untyped(row.at("N_PRESTAMO"))];
      text += std::string(table) + " " + key + ":";
      for (const auto& [col, v] : row) text += " " + col + "=" + v;
      text += "\n";
    }
  }
  return out;
}

// Points 1..n, or `count` of them spread evenly from the first to the last.
inline std::vector<int64_t> Spread(int64_t n, int64_t count) {
  std::vector<int64_t> out;
  if (n <= count) {
    for (int64_t k = 1; k <= n; ++k) out.push_back(k);
    return out;
  }
  for (int64_t i = 0; i < count; ++i) {
    int64_t k = 1 + i * (n - 1) / (count - 1);
    if (out.empty() || out.back() != k) out.push_back(k);
  }
  return out;
}

// A scenario that keeps named copies of every table (and of the settings)
// in the database itself and puts them back, so that one payroll serves for
// hundreds of runs in a row.
class SweepScenario : public PayrollScenario {
 protected:
  static std::vector<std::string> AllTableNames() {
    std::vector<std::string> out;
    for (const TableDef& t : AllTables()) out.emplace_back(t.name);
    return out;
  }
  void Save(const std::string& set) {
    std::string sql;
    for (const std::string& t : AllTableNames()) {
      const std::string copy = "KV_" + set + "_" + t;
      sql += "DROP TABLE IF EXISTS " + copy + "; CREATE TABLE " + copy + " AS SELECT * FROM " + t +
             ";";
    }
    Exec(sql);
  }
  void Restore(const std::string& set) {
    std::string sql = "BEGIN;";
    for (const std::string& t : AllTableNames())
      sql += "DELETE FROM " + t + "; INSERT INTO " + t + " SELECT * FROM KV_" + set + "_" + t + ";";
    Exec(sql + "COMMIT;");
  }

  // The rows of a table keyed by a stamp, without the stamp and the moment
  // of writing: the same changes written at other moments compare equal,
  // as a multiset of kind, key and values.
  std::multiset<std::string> Unstamped(const std::string& table) {
    std::string cols;
    for (const TableDef& t : AllTables()) {
      if (t.name != table) continue;
      for (const Column& c : t.columns) {
        const std::string n(c.name);
        if (n == "CNSPCID" || n == "FECHA" || n == "HORA") continue;
        cols += (cols.empty() ? "" : " || '|' || ") + std::string("COALESCE(CAST(") + n +
                " AS VARCHAR(400)), '')";
      }
    }
    std::multiset<std::string> out;
    for (auto& r : Rows("SELECT " + cols + " FROM " + table)) out.insert(r[0]);
    return out;
  }

  // The first rows (five at most) of `a` that `b` lacks, a line each.
  static std::string Apart(const std::multiset<std::string>& a,
                           const std::multiset<std::string>& b) {
    std::vector<std::string> only;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
    std::string out;
    for (std::size_t i = 0; i < only.size() && i < 5; ++i) out += "\n  " + only[i];
    return out;
  }

  Snapshot Typed(const Residue& r) { return SnapshotTaker(*backend, Cells::kTyped).Take(r); }
  Snapshot Typed() { return Typed(JournalResidueColumns()); }
  Snapshot Everything() { return Typed(Residue{}); }

  // Writes the demo payroll of `loans` loans into this scenario's database.
  void LoadDemo(int64_t loans, uint64_t seed) {
    ASSERT_EQ(testing::LoadDemo(*backend, NoDate(), loans, seed), "");
  }
  // The same with the trace switch (TOLVA:Debug) in the settings, off, for
  // the command's runs on it.
  void LoadDemoTraceOff(int64_t loans, uint64_t seed) {
    LoadDemo(loans, seed);
    if (HasFailure()) return;
    SetSetting("TOLVA:Debug", "0");
  }
};

}  // namespace kvalt::testing
