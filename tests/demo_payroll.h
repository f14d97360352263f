// The demo payroll in any backend's database: made in a SQLite file of its
// own, then copied table by table, every column by name (statement-only
// columns too), for tests that need a payroll of many loans.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/open.h"
#include "admin/demo.h"

namespace kvalt::testing {

// Copies every table of `from` into `to`, statement-only columns included,
// in batches of multi-row inserts. A no-date cell becomes `no_date`.
inline std::string CopyTables(Backend& from, Backend& to, const std::string& no_date) {
  for (const TableDef& t : AllTables()) {
    std::vector<const Column*> cols;
    for (const Column& c : t.columns) cols.push_back(&c);
    for (const Column& c : t.statement_only)
      if (!FilledByDatabase(c.type)) cols.push_back(&c);
    std::string list;
    for (const Column* c : cols) list += (list.empty() ? "" : ", ") + std::string(c->name);
    std::string error;
    // In the order the rows were written, which the copy's own write order
    // then repeats.
    auto rows = from.Query("SELECT " + list + " FROM " + std::string(t.name) + " ORDER BY rowid",
                           error);
    if (!error.empty()) return error;
    for (std::size_t at = 0; at < rows.size(); at += 200) {
      std::string sql = "INSERT INTO " + std::string(t.name) + " (" + list + ") VALUES ";
      for (std::size_t i = at; i < rows.size() && i < at + 200; ++i) {
        sql += i == at ? "(" : ", (";
        for (std::size_t j = 0; j < cols.size(); ++j) {
          const std::string& v = rows[i][j];
          std::string lit;
          switch (cols[j]->type) {
            case ColType::CSTRING:
            case ColType::STRING:
            case ColType::TEXT:
              lit = to.tables().FNSQLFMT(v);
              break;
            case ColType::DATE:
              lit = v.empty() ? no_date : to.tables().FNSQLFMT(v);
              break;
            default:
              lit = v.empty() ? "0" : v;
              break;
          }
          sql += (j ? ", " : "") + lit;
        }
        sql += ")";
      }
      if (std::string e = to.Exec(sql); !e.empty()) return std::string(t.name) + ": " + e;
    }
  }
  return {};
}

// A demo payroll made in a SQLite file of its own and copied into `to`.
inline std::string LoadDemo(Backend& to, const std::string& no_date, int64_t loans, uint64_t seed) {
  namespace fs = std::filesystem;
  static int n = 0;
  fs::path path = fs::temp_directory_path() / "kvalt-tests" /
                  ("demo-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".db");
  fs::create_directories(path.parent_path());
  auto remove = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix);
  };
  remove();
  DemoResult result;
  std::string e = MakeDemo({.db = path.string(), .loans = loans, .seed = seed}, result);
  if (e.empty()) {
    Records records{};
    ClearAll(records);
    auto from = OpenDatabase(path.string(), records, OpenMode::kExisting, e);
    if (from) e = CopyTables(*from, to, no_date);
  }
  remove();
  return e;
}

}  // namespace kvalt::testing
