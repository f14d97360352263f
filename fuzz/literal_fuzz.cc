// Fuzz target of the literal formatter: any text a value may hold, passed
// through the SQLite layer's FNSQLFMT into a statement, comes back from the
// database as exactly that text, and the statement says nothing else (the
// layer also reads its literals back out as parameters, which this checks).
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "data/text.h"
#include "host/sqlite/connection.h"
#include "host/sqlite/tables.h"

namespace {

using namespace kvalt;

struct Fixture {
  Fixture() {
    sqlite3_open(":memory:", &db);
    sqlite::ExecAll(db, "CREATE TABLE RRU (LINEA TEXT, SEC INTEGER PRIMARY KEY)");
    ClearAll(records);
    tables = std::make_unique<sqlite::Tables>(db, records);
  }
  sqlite3* db = nullptr;
  Records records{};
  std::unique_ptr<sqlite::Tables> tables;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture;
  // Two values, split at the first byte 0x01; each as a host field holds it.
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\x01');
  std::string a = input.substr(0, cut);
  std::string b = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  if (a.size() + b.size() + 1 > RRURecord{}.LINEA.kCapacity) return 0;

  const std::string la = f->tables->FNSQLFMT(a);
  const std::string lb = f->tables->FNSQLFMT(b);
  const bool nul = a.find('\0') != std::string::npos || b.find('\0') != std::string::npos;
  f->tables->RunStatement(Table::RRU, "SELECT " + la + " || '-' || " + lb);
  if (nul) {
    // A value that cannot be written refuses the statement instead.
    if (!f->tables->Error().failed()) std::abort();
    return 0;
  }
  if (f->tables->Error().failed()) std::abort();
  if (f->tables->NextRow(Table::RRU) != 0) std::abort();
  // The line is blank padded to its width; the values' own trailing blanks
  // are not told apart from the padding.
  if (Clip(f->records.RRU.LINEA.view()) != Clip(a + "-" + b)) std::abort();
  if (f->tables->NextRow(Table::RRU) == 0) std::abort();  // one row, no more
  return 0;
}
