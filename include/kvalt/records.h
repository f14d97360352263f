// Record buffers of the tables (the payroll's seventeen and kvalt's own four),
// the host globals, and the column descriptors that drive clearing, SQL
// binding, copy-by-name and the schema.
// Everything here is generated from the single column list in columns.inc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kvalt/columns.inc"
#include "kvalt/fields.h"

// The record helpers below are part of the shared library's interface.
#if defined(__GNUC__)
#define KVALT_RECORDS_API __attribute__((visibility("default")))
#else
#define KVALT_RECORDS_API
#endif

namespace kvalt {

// SERIAL numbers a table's rows as its key; WRITE_ORDER numbers them in the
// order they were inserted, beside the table's own key, where a backend
// does not keep that order itself. TEXT is text of any length, which no
// field holds: its record keeps nothing of it (a column only statements of
// their own read and write, as the settings store does).
enum class ColType : uint8_t {
  CSTRING, STRING, DATE, REAL, LONG, SHORT, BYTE, SERIAL, WRITE_ORDER, TEXT
};

// The field of a TEXT column: nothing.
struct Unheld {};

// Whether the database fills the column at insert: writers never name it.
constexpr bool FilledByDatabase(ColType t) {
  return t == ColType::SERIAL || t == ColType::WRITE_ORDER;
}

template <ColType K, std::size_t W> struct FieldOf;
template <std::size_t W> struct FieldOf<ColType::CSTRING, W> { using type = CStr<W>; };
template <std::size_t W> struct FieldOf<ColType::STRING, W> { using type = Str<W>; };
template <std::size_t W> struct FieldOf<ColType::DATE, W> { using type = Date; };
template <std::size_t W> struct FieldOf<ColType::REAL, W> { using type = double; };
template <std::size_t W> struct FieldOf<ColType::LONG, W> { using type = int32_t; };
template <std::size_t W> struct FieldOf<ColType::SHORT, W> { using type = int16_t; };
template <std::size_t W> struct FieldOf<ColType::BYTE, W> { using type = uint8_t; };
template <std::size_t W> struct FieldOf<ColType::TEXT, W> { using type = Unheld; };

enum class Table : uint8_t {
#define KVALT_T(name) name,
  KVALT_TABLES(KVALT_T)
#undef KVALT_T
};
inline constexpr std::size_t kTableCount = 22;

// One record struct per table, e.g. MSPRecord with members EMPLEADO, ...
// plus one constant per column giving its place, e.g. MSPRecord::kEMPLEADO.
#define KVALT_FIELD(name, kind, width, gloss) FieldOf<ColType::kind, width>::type name;
#define KVALT_PLACE(name, kind, width, gloss) k##name,
#define KVALT_RECORD(T)                                  \
  struct T##Record {                                     \
    static constexpr Table kTable = Table::T;            \
    KVALT_##T##_COLUMNS(KVALT_FIELD)                     \
    enum Place : uint16_t { KVALT_##T##_COLUMNS(KVALT_PLACE) kColumnCount }; \
  };
KVALT_TABLES(KVALT_RECORD)
#undef KVALT_RECORD
#undef KVALT_PLACE
#undef KVALT_FIELD

// The buffers of one thread of the host, one per table.
struct Records {
#define KVALT_MEMBER(T) T##Record T;
  KVALT_TABLES(KVALT_MEMBER)
#undef KVALT_MEMBER
};

// One column of a table: its name, kind, width (text capacity in bytes of
// the buffer field), place in the record (byte offset) and gloss (what it
// holds, in a few words, for messages that name it). Statement-only columns
// have no place in the buffer.
struct Column {
  std::string_view name;
  ColType type;
  uint16_t width;
  std::size_t offset;
  std::string_view gloss;
};

// Named keys used by the keyed reads.
enum class Key : uint8_t {
  MSPLLAVE, HIPLLAVE, EMPLLAVE, LIBLLAVE, PCDLLAVE, CMPLLAVE, CPTLLAVE, CNMLLAVE,
  CPRLLAVE, FPFLLAVE,
  // The host's own keys: the close-process row by process code, and the
  // journal entry by its stamp.
  PCILLAVE, PCIDLLAVE,
  // kvalt's own tables: a run by its id, a removed loan by its entry's stamp.
  KVRUNLLAVE, KVMSPLLAVE,
  // A setting by its name.
  VSVLLAVE,
  // A history row a reversal left, by its loan.
  KVHIPLLAVE,
  // A loan a run has closed, by the run and the loan.
  KVDONELLAVE,
};
inline constexpr std::size_t kKeyCount = 17;

struct KeyDef {
  Key key;
  std::string_view name;
  Table table;
  std::span<const uint16_t> columns;  // places in the record
};

struct TableDef {
  Table table;
  std::string_view name;
  std::span<const Column> columns;         // record columns, in record order
  std::span<const Column> statement_only;  // columns only statements use
  const KeyDef* primary;                   // nullptr: the table has no key
  std::size_t record_size;
};

KVALT_RECORDS_API const TableDef& Dictionary(Table t);
KVALT_RECORDS_API const KeyDef& KeyOf(Key k);
KVALT_RECORDS_API std::span<const TableDef> AllTables();

// Clearing empties every text field and sets numbers and dates to 0.
KVALT_RECORDS_API void ClearRecord(Table t, void* buffer);
template <class R>
void Clear(R& record) {
  ClearRecord(R::kTable, &record);
}
KVALT_RECORDS_API void ClearAll(Records& records);

KVALT_RECORDS_API void* BufferOf(Records& records, Table t);

// Copies every column of `from` into the column of the same name in `to`,
// cutting text to the target width; columns without a namesake are left.
KVALT_RECORDS_API void CopyByName(Table from_table, const void* from, Table to_table, void* to);

// Reads of a field through its descriptor, used by the table layers.
KVALT_RECORDS_API std::string_view TextOf(const Column& c, const void* buffer);
KVALT_RECORDS_API void SetText(const Column& c, void* buffer, std::string_view text);
KVALT_RECORDS_API double RealOf(const Column& c, const void* buffer);
KVALT_RECORDS_API int64_t IntegerOf(const Column& c, const void* buffer);  // LONG, SHORT, BYTE, DATE
KVALT_RECORDS_API void SetReal(const Column& c, void* buffer, double v);
KVALT_RECORDS_API void SetInteger(const Column& c, void* buffer, int64_t v);

// Host globals shared between the host and the library.
struct Globals {
  CStr<5> TIPO_NOM;
  CStr<5> CLASE_NOM;
  CStr<5> ANO;
  CStr<3> MES;
  CStr<3> PRD;
  CStr<31> USUARIO;
  CStr<2> TIPNMN;
  Date F_INICIAL;
  Date F_FINAL;
  CStr<161> NMBEMP;
  int32_t TREG;
};
KVALT_RECORDS_API void ClearGlobals(Globals& g);

// Module-level data: set to blanks when the library is loaded, never
// assigned afterwards.
struct ModuleData {
  Str<12> TP_AMORTIZA;
};
KVALT_RECORDS_API const ModuleData& Module();

}  // namespace kvalt
