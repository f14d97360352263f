// Reads and writes of named settings. A setting read for the first time is
// created with its description, type and default, so administrators find it.
#include "host/postgres/settings.h"

namespace kvalt::postgres {

std::string SettingsTable::Run(const std::string& sql,
                               std::initializer_list<std::string_view> values, Result* rows) {
  std::vector<std::string> text;
  for (std::string_view v : values) {
    if (v.find('\0') != std::string_view::npos)
      return "settings: a name or value holding a NUL character cannot be stored";
    text.emplace_back(v);
  }
  std::vector<const char*> p;
  for (const std::string& v : text) p.push_back(v.c_str());
  Result r = RunParams(conn_, sql, p);
  if (!Succeeded(r.get())) return "settings: " + FailureOf(conn_, r.get()).message;
  if (rows) *rows = std::move(r);
  return {};
}

std::optional<std::string> SettingsTable::Get(std::string_view name) {
  Result r;
  last_error_ = Run("SELECT VALOR FROM VSV WHERE NOMBRE = $1", {name}, &r);
  if (!last_error_.empty() || PQntuples(r.get()) == 0) return std::nullopt;
  return std::string(PQgetvalue(r.get(), 0, 0),
                     static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
}

std::string SettingsTable::LEERVSV(std::string_view name, uint8_t, std::string_view description,
                                   std::string_view type, std::string_view default_value) {
  if (auto v = Get(name)) return *v;
  if (!last_error_.empty()) return std::string(default_value);
  // Another session may create it at the same moment; either row will do.
  last_error_ = Run(
      "INSERT INTO VSV (NOMBRE, VALOR, DESCRIPCION, TIPO) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (NOMBRE) DO NOTHING",
      {name, default_value, description, type});
  return std::string(default_value);
}

std::string SettingsTable::Set(std::string_view name, std::string_view value) {
  return Run(
      "INSERT INTO VSV (NOMBRE, VALOR) VALUES ($1, $2) "
      "ON CONFLICT (NOMBRE) DO UPDATE SET VALOR = excluded.VALOR",
      {name, value});
}

}  // namespace kvalt::postgres
