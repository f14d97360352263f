// Snapshots of every table for round-trip tests: rows keyed by their
// primary key, and a difference that names the table, the row and the
// column, leaving out the columns a test declares as expected residue.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace kvalt::testing {

// table -> row key -> column -> value
using Snapshot = std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>;

// What a round trip may leave changed: whole tables, or single columns as
// "TABLE.COLUMN".
struct Residue {
  std::set<std::string> tables;
  std::set<std::string> columns;
};

// The residue of a forward close and its reversal: what the journal does
// not hold by design.
inline Residue ReversalResidue() {
  return Residue{{"HIP", "RRU", "VSV"}, {"PCD.SLD_INI"}};
}

class SnapshotTaker {
 public:
  explicit SnapshotTaker(Backend& backend) : backend_(backend) {}

  Snapshot Take(const Residue& residue) {
    Snapshot s;
    for (const TableDef& t : AllTables()) {
      std::string name(t.name);
      if (residue.tables.count(name)) continue;
      std::vector<std::string> cols;
      for (const Column& c : t.columns) cols.emplace_back(c.name);
      for (const Column& c : t.statement_only)
        if (c.type != ColType::SERIAL) cols.emplace_back(c.name);
      std::string sql = "SELECT ";
      for (std::size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + cols[i];
      sql += " FROM " + name;
      std::string error;
      auto rows = backend_.Query(sql, error);
      EXPECT_EQ(error, "") << sql;
      auto& table = s[name];
      int n = 0;
      for (auto& r : rows) {
        std::string key;
        if (t.primary) {
          for (uint16_t p : t.primary->columns) key += r[p] + "|";
        } else {
          for (auto& v : r) key += v + "|";
          key += "#" + std::to_string(n++);  // rows without a key may repeat
        }
        auto& row = table[key];
        for (std::size_t i = 0; i < cols.size(); ++i)
          if (!residue.columns.count(name + "." + cols[i])) row[cols[i]] = r[i];
      }
    }
    return s;
  }

 private:
  Backend& backend_;
};

// Every difference, one per line: table, row key, column, before and after.
inline std::string Differences(const Snapshot& before, const Snapshot& after) {
  std::string out;
  std::set<std::string> tables;
  for (auto& [t, _] : before) tables.insert(t);
  for (auto& [t, _] : after) tables.insert(t);
  static const std::map<std::string, std::map<std::string, std::string>> kNone;
  for (const auto& t : tables) {
    const auto& b = before.count(t) ? before.at(t) : kNone;
    const auto& a = after.count(t) ? after.at(t) : kNone;
    for (auto& [key, row] : b)
      if (!a.count(key)) out += t + " row " + key + " is missing\n";
    for (auto& [key, row] : a) {
      if (!b.count(key)) {
        out += t + " row " + key + " is extra\n";
        continue;
      }
      for (auto& [col, v] : row) {
        const std::string& was = b.at(key).count(col) ? b.at(key).at(col) : "";
        if (was != v) out += t + " row " + key + " column " + col + ": " + was + " -> " + v + "\n";
      }
    }
  }
  return out;
}

}  // namespace kvalt::testing
