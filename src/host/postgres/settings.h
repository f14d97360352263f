// The settings store over a PostgreSQL connection: table VSV, one row per
// name, as on every backend.
#pragma once

#include "host/db/backend.h"
#include "host/postgres/connection.h"

namespace kvalt::postgres {

class SettingsTable final : public SettingsStore {
 public:
  explicit SettingsTable(PGconn* conn) : conn_(conn) {}
  std::string LEERVSV(std::string_view name, uint8_t flags, std::string_view description,
                      std::string_view type, std::string_view default_value) override;
  std::optional<std::string> Get(std::string_view name) override;
  std::string Set(std::string_view name, std::string_view value) override;
  std::string LastError() const override { return last_error_; }

 private:
  // Runs a statement with text parameters; the error text, empty on success.
  std::string Run(const std::string& sql, std::initializer_list<std::string_view> values,
                  Result* rows = nullptr);

  PGconn* conn_;
  std::string last_error_;
};

}  // namespace kvalt::postgres
