// The settings store over a SQLite connection: table VSV, one row per name.
#pragma once

#include "host/db/backend.h"
#include "host/sqlite/connection.h"

namespace kvalt::sqlite {

class SettingsTable final : public SettingsStore {
 public:
  explicit SettingsTable(sqlite3* db) : db_(db) {}
  std::string LEERVSV(std::string_view name, uint8_t flags, std::string_view description,
                      std::string_view type, std::string_view default_value) override;
  std::optional<std::string> Get(std::string_view name) override;
  std::string Set(std::string_view name, std::string_view value) override;
  std::string LastError() const override { return last_error_; }

 private:
  sqlite3* db_;
  std::string last_error_;
};

}  // namespace kvalt::sqlite
