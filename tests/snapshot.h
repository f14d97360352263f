// Snapshots of every table for round-trip tests: rows keyed by their
// primary key, and a difference that names the table, the row and the
// column, leaving out the columns a test declares as expected residue.
// A typed snapshot also tells a value's type and exact stored text.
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
// not hold by design (the command's run records among it: each run keeps
// its own; and the record of the history rows a reversal left as the close
// mirrored them).
inline Residue ReversalResidue() {
  return Residue{{"HIP", "RRU", "VSV", "KVRUN", "KVHIP"}, {"PCD.SLD_INI"}};
}

// How a snapshot reads a cell: the value as the database shows it as
// text, or typed: its type with its exact stored form (SQLite: typeof()
// and quote(); PostgreSQL: the column's type and the stored text with its
// trailing blanks, plus the md5 of the table's rows ordered as text), so
// that a value stored as another type, or with other blanks, differs.
enum class Cells { kValue, kTyped };

class SnapshotTaker {
 public:
  explicit SnapshotTaker(Backend& backend, Cells cells = Cells::kValue)
      : backend_(backend), cells_(cells) {}

  Snapshot Take(const Residue& residue) {
    Snapshot s;
    const bool postgres = backend_.Describe().rfind("PostgreSQL", 0) == 0;
    for (const TableDef& t : AllTables()) {
      std::string name(t.name);
      if (residue.tables.count(name)) continue;
      std::vector<const Column*> defs;
      for (const Column& c : t.columns) defs.push_back(&c);
      for (const Column& c : t.statement_only)
        if (!FilledByDatabase(c.type)) defs.push_back(&c);
      std::vector<std::string> cols;
      for (const Column* c : defs) cols.emplace_back(c->name);
      std::string sql = "SELECT ";
      for (std::size_t i = 0; i < cols.size(); ++i)
        sql += (i ? ", " : "") + Cell(*defs[i], postgres);
      sql += " FROM " + name;
      std::string error;
      auto rows = backend_.Query(sql, error);
      EXPECT_EQ(error, "") << sql;
      auto& table = s[name];
      if (cells_ == Cells::kTyped && postgres) {
        std::string kept;
        for (const std::string& c : cols)
          if (!residue.columns.count(name + "." + c)) kept += (kept.empty() ? "" : ", ") + c;
        auto md5 = backend_.Query("SELECT md5(coalesce(string_agg(ROW(" + kept +
                                      ")::text, E'\\n' ORDER BY ROW(" + kept + ")::text), '')) FROM " +
                                      name,
                                  error);
        EXPECT_EQ(error, "") << name;
        if (!md5.empty()) table["(all rows)"]["md5 of the rows as text"] = md5[0][0];
      }
      std::map<std::string, int> copies;
      for (auto& r : rows) {
        std::string key;
        if (t.primary) {
          for (uint16_t p : t.primary->columns) key += r[p] + "|";
        } else {
          for (auto& v : r) key += v + "|";
          // Rows without a key may repeat: each copy is numbered among its
          // equals, not by where the database happens to return it.
          key += "#" + std::to_string(copies[key]++);
        }
        auto& row = table[key];
        for (std::size_t i = 0; i < cols.size(); ++i)
          if (!residue.columns.count(name + "." + cols[i])) row[cols[i]] = r[i];
      }
    }
    return s;
  }

 private:
  std::string Cell(const Column& c, bool postgres) const {
    const std::string n(c.name);
    if (cells_ == Cells::kValue) return n;
    if (!postgres) return "typeof(" + n + ") || ':' || quote(" + n + ")";
    // bpchar's cast to text drops trailing blanks; its send form keeps them.
    const std::string text = c.type == ColType::CSTRING || c.type == ColType::STRING ||
                                         c.type == ColType::TEXT
                                 ? "encode(bpcharsend(" + n + "), 'escape')"
                                 : n + "::text";
    return "CASE WHEN " + n + " IS NULL THEN 'NULL' ELSE pg_typeof(" + n + ")::text || ':' || " +
           "quote_literal(" + text + ") END";
  }

  Backend& backend_;
  Cells cells_;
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
