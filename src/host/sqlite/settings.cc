// Reads and writes of named settings. A setting read for the first time is
// created with its description, type and default, so administrators find it.
#include "host/sqlite/settings.h"

namespace kvalt::sqlite {
namespace {

// SQLITE_TRANSIENT has SQLite take its own copy, so the view need not outlive the call. A view
// whose data pointer is null binds NULL rather than empty text.
void BindText(sqlite3_stmt* s, int at, std::string_view v) {
  sqlite3_bind_text(s, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

}  // namespace

// An empty result means either no such row or a failed read; last_error_, cleared on entry, tells
// the two apart. A stored NULL comes back as an empty string.
std::optional<std::string> SettingsTable::Get(std::string_view name) {
  last_error_.clear();
  int rc;
  Stmt s = Prepare(db_, "SELECT VALOR FROM VSV WHERE NOMBRE = ?", rc);
  if (!s) {
    last_error_ = std::string("settings: ") + sqlite3_errmsg(db_);
    return std::nullopt;
  }
  BindText(s.get(), 1, name);
  rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return ColumnText(s.get(), 0);
  if (rc != SQLITE_DONE) last_error_ = std::string("settings: ") + sqlite3_errmsg(db_);
  return std::nullopt;
}

std::string SettingsTable::LEERVSV(std::string_view name, uint8_t, std::string_view description,
                                   std::string_view type, std::string_view default_value) {
  if (auto v = Get(name)) return *v;
  // After a failed read it is unknown whether the row exists, so the default is returned without
  // trying to write it.
  if (!last_error_.empty()) return std::string(default_value);
  int rc;
  // OR IGNORE leaves a row that has appeared since the read above as it is.
  Stmt s = Prepare(db_,
                   "INSERT OR IGNORE INTO VSV (NOMBRE, VALOR, DESCRIPCION, TIPO) "
                   "VALUES (?, ?, ?, ?)",
                   rc);
  if (s) {
    BindText(s.get(), 1, name);
    BindText(s.get(), 2, default_value);
    BindText(s.get(), 3, description);
    BindText(s.get(), 4, type);
    rc = sqlite3_step(s.get());
  }
  // A failed Prepare leaves its own code in rc, never SQLITE_DONE, so this one test covers both
  // preparing and stepping.
  if (rc != SQLITE_DONE) last_error_ = std::string("settings: ") + sqlite3_errmsg(db_);
  return std::string(default_value);
}

std::string SettingsTable::Set(std::string_view name, std::string_view value) {
  int rc;
  // On an existing name only VALOR changes; DESCRIPCION and TIPO keep what LEERVSV stored.
  Stmt s = Prepare(db_,
                   "INSERT INTO VSV (NOMBRE, VALOR) VALUES (?, ?) "
                   "ON CONFLICT (NOMBRE) DO UPDATE SET VALOR = excluded.VALOR",
                   rc);
  if (s) {
    BindText(s.get(), 1, name);
    BindText(s.get(), 2, value);
    rc = sqlite3_step(s.get());
  }
  // The error goes to the caller alone; last_error_ stays untouched.
  if (rc != SQLITE_DONE) return std::string("settings: ") + sqlite3_errmsg(db_);
  return {};
}

}  // namespace kvalt::sqlite
