// Schema statements generated from the dictionary; the backend supplies only
// the spelling of a column definition.
#include "host/db/schema.h"

namespace kvalt {
namespace {

const std::vector<IndexDef>& IndexList() {
  // Each statement of the close filters on one of these (or on a key), so
  // that no statement's cost grows with the size of the table it filters.
  static const std::vector<IndexDef> list = {
      {"MSP_EMPLEADO", Table::MSP, {"EMPLEADO", "N_PRESTAMO"}},
      {"EMP_NOMINA", Table::EMP, {"TIPO_NOM", "CLASE_NOM"}},
      {"LIB_EMPLEADO", Table::LIB, {"EMPLEADO", "N_PRESTAMO", "CONCEPTO"}},
      {"PCD_PRESTAMO", Table::PCD, {"EMPLEADO", "N_PRESTAMO", "CLASE_PRE"}},
      {"MLQ_PRESTAMO", Table::MLQ, {"N_PRESTAMO", "EMPLEADO"}},
      {"VAC_EMPLEADO", Table::VAC, {"EMPLEADO"}},
      {"PCID_PERIODO", Table::PCID, {"PROCESO", "TIPO_NOM", "CLASE_NOM", "ANO", "MES", "PERIODO"}},
  };
  return list;
}

}  // namespace

std::span<const IndexDef> Indexes() { return IndexList(); }

std::string FitCheckName(const Column& c) {
  return std::string(kFitCheckPrefix) + std::string(c.name);
}

const Column* WriteOrderOf(const TableDef& t) {
  for (const Column& c : t.statement_only)
    if (c.type == ColType::WRITE_ORDER) return &c;
  return nullptr;
}

const Column* RunStampOf(const TableDef& t) {
  if (t.table != Table::RRU) return nullptr;
  for (const Column& c : t.statement_only)
    if (c.name == "KVRUN_ID") return &c;
  return nullptr;
}

std::vector<std::string> SchemaStatements(const Dialect& d) {
  std::vector<std::string> out;
  for (const TableDef& t : AllTables()) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + std::string(t.name) + " (";
    bool first = true;
    auto add = [&](const Column& c) {
      if (!first) sql += ", ";
      first = false;
      sql += d.column(c);
    };
    for (const Column& c : t.columns) add(c);
    for (const Column& c : t.statement_only)
      if (!d.column(c).empty()) add(c);
    if (t.primary) {
      sql += ", PRIMARY KEY (";
      for (std::size_t i = 0; i < t.primary->columns.size(); ++i) {
        if (i) sql += ", ";
        sql += t.columns[t.primary->columns[i]].name;
      }
      sql += ")";
    }
    sql += ")";
    out.push_back(std::move(sql));
    // An existing table gets the column at its end, past every column the
    // schema check reads by place; its rows are numbered as they lie.
    if (const Column* w = WriteOrderOf(t); w && !d.column(*w).empty())
      out.push_back("ALTER TABLE " + std::string(t.name) + " ADD COLUMN IF NOT EXISTS " +
                    d.column(*w));
    // A trace table made before the run stamp gets it at its end too, its
    // lines stamped with no run; a backend whose SQL cannot add a column
    // only if missing adds it itself.
    if (const Column* r = RunStampOf(t); r && d.add_column_if_missing)
      out.push_back("ALTER TABLE " + std::string(t.name) + " ADD COLUMN IF NOT EXISTS " +
                    d.column(*r));
  }
  for (std::string& sql : IndexStatements()) out.push_back(std::move(sql));
  return out;
}

std::vector<std::string> IndexStatements() {
  std::vector<std::string> out;
  for (const IndexDef& ix : IndexList()) {
    std::string sql = "CREATE INDEX IF NOT EXISTS " + std::string(ix.name) + " ON " +
                      std::string(Dictionary(ix.table).name) + " (";
    for (std::size_t i = 0; i < ix.columns.size(); ++i) {
      if (i) sql += ", ";
      sql += ix.columns[i];
    }
    sql += ")";
    out.push_back(std::move(sql));
  }
  return out;
}

}  // namespace kvalt
