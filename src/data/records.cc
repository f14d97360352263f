// Column descriptors of every table, generated from the column lists, and
// the generic record operations built on them (clear, copy by name, field
// access for the table layers).
#include "kvalt/records.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kvalt {
namespace {

// Offset of a column that statements carry but the record struct has no member for. At adds the
// offset to a buffer address, so such a column must never reach it or the accessors built on it.
constexpr std::size_t kNoPlace = std::numeric_limits<std::size_t>::max();

// The member name serves twice, as the column's text name and, through offsetof, as its byte
// place. Renaming a member in the column list therefore also renames the column that CopyByName
// matches on.
#define KVALT_DESC(T, name, kind, width, gloss) \
  Column{#name, ColType::kind, width, offsetof(T##Record, name), gloss},
#define KVALT_EXTRA(name, kind, width, gloss) \
  Column{#name, ColType::kind, width, kNoPlace, gloss},

// The length of the extra array is spelled as 0 followed by one +1 per statement-only column, so
// two of them give 0 +1 +1 = 2. A table with none gives 0, which std::array accepts and a plain
// array does not.
#define KVALT_COLUMN_ARRAYS(T)                                              \
  [[maybe_unused]] constexpr Column T##_columns[] = {                       \
      KVALT_##T##_COLUMNS(KVALT_DESC_##T)};                                 \
  constexpr std::array<Column, 0 KVALT_##T##_STATEMENT_ONLY(KVALT_COUNT)>   \
      T##_extra = {{KVALT_##T##_STATEMENT_ONLY(KVALT_EXTRA)}};
#define KVALT_COUNT(name, kind, width, gloss) +1

// One descriptor-maker per table, so the X lists need not name their table.
#define KVALT_DESC_MSP(n, k, w, g) KVALT_DESC(MSP, n, k, w, g)
#define KVALT_DESC_HIP(n, k, w, g) KVALT_DESC(HIP, n, k, w, g)
#define KVALT_DESC_EMP(n, k, w, g) KVALT_DESC(EMP, n, k, w, g)
#define KVALT_DESC_LIB(n, k, w, g) KVALT_DESC(LIB, n, k, w, g)
#define KVALT_DESC_PCD(n, k, w, g) KVALT_DESC(PCD, n, k, w, g)
#define KVALT_DESC_MLQ(n, k, w, g) KVALT_DESC(MLQ, n, k, w, g)
#define KVALT_DESC_CMP(n, k, w, g) KVALT_DESC(CMP, n, k, w, g)
#define KVALT_DESC_CPT(n, k, w, g) KVALT_DESC(CPT, n, k, w, g)
#define KVALT_DESC_CNM(n, k, w, g) KVALT_DESC(CNM, n, k, w, g)
#define KVALT_DESC_CPR(n, k, w, g) KVALT_DESC(CPR, n, k, w, g)
#define KVALT_DESC_VAC(n, k, w, g) KVALT_DESC(VAC, n, k, w, g)
#define KVALT_DESC_FPF(n, k, w, g) KVALT_DESC(FPF, n, k, w, g)
#define KVALT_DESC_PMP(n, k, w, g) KVALT_DESC(PMP, n, k, w, g)
#define KVALT_DESC_PCI(n, k, w, g) KVALT_DESC(PCI, n, k, w, g)
#define KVALT_DESC_WDUM(n, k, w, g) KVALT_DESC(WDUM, n, k, w, g)
#define KVALT_DESC_RRU(n, k, w, g) KVALT_DESC(RRU, n, k, w, g)
#define KVALT_DESC_PCID(n, k, w, g) KVALT_DESC(PCID, n, k, w, g)
#define KVALT_DESC_KVRUN(n, k, w, g) KVALT_DESC(KVRUN, n, k, w, g)
#define KVALT_DESC_KVMSP(n, k, w, g) KVALT_DESC(KVMSP, n, k, w, g)
#define KVALT_DESC_VSV(n, k, w, g) KVALT_DESC(VSV, n, k, w, g)
#define KVALT_DESC_KVHIP(n, k, w, g) KVALT_DESC(KVHIP, n, k, w, g)
#define KVALT_DESC_KVDONE(n, k, w, g) KVALT_DESC(KVDONE, n, k, w, g)

// The helper macros are expanded here, not where they are defined, so KVALT_COUNT and a
// KVALT_DESC_ macro for every listed table must exist above this line.
KVALT_TABLES(KVALT_COLUMN_ARRAYS)

// Places of the key columns.
constexpr uint16_t kMSPLLAVE[] = {MSPRecord::kN_PRESTAMO};
// These are column numbers counted from 0, used as indexes into the table's column array, not byte
// offsets.
constexpr uint16_t kHIPLLAVE[] = {HIPRecord::kN_PRESTAMO};
constexpr uint16_t kEMPLLAVE[] = {EMPRecord::kEMPLEADO};
constexpr uint16_t kLIBLLAVE[] = {LIBRecord::kN_PRESTAMO, LIBRecord::kCUOTA_P};
constexpr uint16_t kPCDLLAVE[] = {PCDRecord::kTIPO_NOM,   PCDRecord::kCLASE_NOM,
                                  PCDRecord::kEMPLEADO,   PCDRecord::kN_PRESTAMO,
                                  PCDRecord::kANO_PRO,    PCDRecord::kMES_PRO,
                                  PCDRecord::kPERIODO};
constexpr uint16_t kCMPLLAVE[] = {CMPRecord::kCLASE_PRE};
constexpr uint16_t kCPTLLAVE[] = {CPTRecord::kCONCEPTO};
constexpr uint16_t kCNMLLAVE[] = {CNMRecord::kCLASE_NOM};
constexpr uint16_t kCPRLLAVE[] = {CPRRecord::kTIPO_NOM, CPRRecord::kCLASE_NOM,
                                  CPRRecord::kANO, CPRRecord::kMES, CPRRecord::kPERIODO};
constexpr uint16_t kFPFLLAVE[] = {FPFRecord::kCOD_FPF};
constexpr uint16_t kPCILLAVE[] = {PCIRecord::kPROCESO};
constexpr uint16_t kPCIDLLAVE[] = {PCIDRecord::kCNSPCID};
constexpr uint16_t kKVRUNLLAVE[] = {KVRUNRecord::kRUN_ID};
constexpr uint16_t kKVMSPLLAVE[] = {KVMSPRecord::kCNSPCID};
constexpr uint16_t kVSVLLAVE[] = {VSVRecord::kNOMBRE};
constexpr uint16_t kKVHIPLLAVE[] = {KVHIPRecord::kN_PRESTAMO};
constexpr uint16_t kKVDONELLAVE[] = {KVDONERecord::kRUN_ID, KVDONERecord::kN_PRESTAMO};

// The row order is part of the contract, because KeyOf indexes this array by the Key value. No row
// names MLQ, VAC, PMP, WDUM or RRU, so PrimaryOf finds nothing for them and their primary stays
// null.
constexpr KeyDef kKeys[] = {
    {Key::MSPLLAVE, "MSPLLAVE", Table::MSP, kMSPLLAVE},
    {Key::HIPLLAVE, "HIPLLAVE", Table::HIP, kHIPLLAVE},
    {Key::EMPLLAVE, "EMPLLAVE", Table::EMP, kEMPLLAVE},
    {Key::LIBLLAVE, "LIBLLAVE", Table::LIB, kLIBLLAVE},
    {Key::PCDLLAVE, "PCDLLAVE", Table::PCD, kPCDLLAVE},
    {Key::CMPLLAVE, "CMPLLAVE", Table::CMP, kCMPLLAVE},
    {Key::CPTLLAVE, "CPTLLAVE", Table::CPT, kCPTLLAVE},
    {Key::CNMLLAVE, "CNMLLAVE", Table::CNM, kCNMLLAVE},
    {Key::CPRLLAVE, "CPRLLAVE", Table::CPR, kCPRLLAVE},
    {Key::FPFLLAVE, "FPFLLAVE", Table::FPF, kFPFLLAVE},
    {Key::PCILLAVE, "PCILLAVE", Table::PCI, kPCILLAVE},
    {Key::PCIDLLAVE, "PCIDLLAVE", Table::PCID, kPCIDLLAVE},
    {Key::KVRUNLLAVE, "KVRUNLLAVE", Table::KVRUN, kKVRUNLLAVE},
    {Key::KVMSPLLAVE, "KVMSPLLAVE", Table::KVMSP, kKVMSPLLAVE},
    {Key::VSVLLAVE, "VSVLLAVE", Table::VSV, kVSVLLAVE},
    {Key::KVHIPLLAVE, "KVHIPLLAVE", Table::KVHIP, kKVHIPLLAVE},
    {Key::KVDONELLAVE, "KVDONELLAVE", Table::KVDONE, kKVDONELLAVE},
};

// What the dictionary's order promises, checked as it is compiled.
//
// The loan's blocks stand at the column numbers columns.inc gives them
// (counted from 1 there, from 0 in the places), in the loan and in its
// history, which swaps blocks B and C and lacks block E.
static_assert(MSPRecord::kVLR_DESEMBOLSO == 33 && HIPRecord::kVLR_DESEMBOLSO == 33);
// The swap in numbers: the loan has F_APROBACION to ESTADO_PRE at 34-36 and F_ULT_PAGO_EXT to
// TOPE_DSCTO at 37-45. The history has the nine-column block first, at 34-42, and the three-column
// one at 43-45. Both end at 45, so F_REFINANCIA is 46 in each.
static_assert(MSPRecord::kF_APROBACION == 34 && HIPRecord::kF_APROBACION == 43);
static_assert(MSPRecord::kESTADO_PRE == 36 && HIPRecord::kESTADO_PRE == 45);
static_assert(MSPRecord::kF_ULT_PAGO_EXT == 37 && HIPRecord::kF_ULT_PAGO_EXT == 34);
static_assert(MSPRecord::kTOPE_DSCTO == 45 && HIPRecord::kTOPE_DSCTO == 42);
static_assert(MSPRecord::kF_REFINANCIA == 46 && HIPRecord::kF_REFINANCIA == 46);
static_assert(MSPRecord::kUSR_MODIFICA == 66 && HIPRecord::kUSR_MODIFICA == 66);
static_assert(MSPRecord::kCDG_AUTORIZA == 67);
// CDG_AUTORIZA, at 67 in the loan, has no counterpart in the history, so what follows stands one
// place lower there: 67 against 68, and 68 columns against 69.
static_assert(MSPRecord::kHORA_MODIFICA == 68 && HIPRecord::kHORA_MODIFICA == 67);
static_assert(MSPRecord::kColumnCount == 69 && HIPRecord::kColumnCount == 68);
// A removed loan's kept row is its stamp, then the loan's row as it is.
static_assert(KVMSPRecord::kCNSPCID == 0 && KVMSPRecord::kEMPLEADO == 1);
// The stamp shifts the loan's columns by one, so 69 columns there require 70 here.
static_assert(KVMSPRecord::kColumnCount == MSPRecord::kColumnCount + 1);
// The account's columns the close keeps come before the host's own.
static_assert(PCDRecord::kIND == 13 && PCDRecord::kDOC_CONTABLE == 14);
// The journal names its row by the stamp, the first column after the
// process code.
static_assert(PCIDRecord::kPROCESO == 0 && PCIDRecord::kCNSPCID == 1);

#define KVALT_COUNT_OF(T) T##Record::kColumnCount,
// Built from the same table list as kTables and indexed by the Table value. The key check needs it
// because kTables is writable and so cannot be read in a constant expression.
constexpr std::size_t kColumnCounts[] = {KVALT_TABLES(KVALT_COUNT_OF)};
#undef KVALT_COUNT_OF
static_assert(std::size(kColumnCounts) == kTableCount);

// KeyOf finds a key at its place in the Key enumeration, and each key's
// places lie inside the record of its table.
constexpr bool KeysInOrder() {
  if (std::size(kKeys) != kKeyCount) return false;
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    // The cast compares each row with its own index, so the check holds only while Key counts up
    // from 0 without gaps. An empty column list is refused as well.
    if (kKeys[i].key != static_cast<Key>(i) || kKeys[i].columns.empty()) return false;
    for (uint16_t place : kKeys[i].columns)
      if (place >= kColumnCounts[static_cast<std::size_t>(kKeys[i].table)]) return false;
  }
  return true;
}
static_assert(KeysInOrder());

// Returns the first key listed for the table, so if a table ever gets a second key, the order in
// kKeys decides which is primary. The pointer stays valid for the whole run.
const KeyDef* PrimaryOf(Table t) {
  for (const KeyDef& k : kKeys)
    if (k.table == t) return &k;
  return nullptr;
}

// The primary key starts as null here and is filled in by Init. The size is that of the whole
// struct, padding included.
#define KVALT_TABLE_DEF(T) \
  TableDef{Table::T, #T, T##_columns, T##_extra, nullptr, sizeof(T##Record)},
// Not const, because Init still writes the primary keys. After that the functions below hand it
// out only as const.
TableDef kTables[] = {KVALT_TABLES(KVALT_TABLE_DEF)};
// Dictionary finds a table at its place in the Table enumeration.
static_assert(std::size(kTables) == kTableCount);

// Its constructor runs during static initialization, and it is declared after kTables so that the
// array is ready first. Static initializers in other source files may run earlier and must not
// count on primary being set.
struct Init {
  Init() {
    for (TableDef& d : kTables) d.primary = PrimaryOf(d.table);
  }
} init_primaries;

ModuleData MakeModule() {
  ModuleData m;
  m.TP_AMORTIZA.clear();
  return m;
}

// Plain address arithmetic with no check: the buffer must be the record of the table the column
// belongs to. The two overloads keep a const buffer const.
char* At(const Column& c, void* buffer) { return static_cast<char*>(buffer) + c.offset; }
const char* At(const Column& c, const void* buffer) {
  return static_cast<const char*>(buffer) + c.offset;
}

}  // namespace

// The index is not checked, so t must be a real enumerator. The reference points into static
// storage and can be kept.
const TableDef& Dictionary(Table t) { return kTables[static_cast<std::size_t>(t)]; }
const KeyDef& KeyOf(Key k) { return kKeys[static_cast<std::size_t>(k)]; }
std::span<const TableDef> AllTables() { return kTables; }

const ModuleData& Module() {
  // Built on the first call and only once, even when several threads arrive together. All callers
  // then share the same const object.
  static const ModuleData module = MakeModule();
  return module;
}

// Goes column by column instead of zeroing the whole struct, because the blank value depends on
// the type. Padding bytes between members are left as they were.
void ClearRecord(Table t, void* buffer) {
  for (const Column& c : Dictionary(t).columns) {
    char* p = At(c, buffer);
    switch (c.type) {
      case ColType::CSTRING: std::memset(p, 0, c.width); break;
      // Fixed-width text has no terminator, so its empty value is blanks across the full width,
      // whereas a CSTRING is zeroed to its last byte.
      case ColType::STRING: std::memset(p, ' ', c.width); break;
      case ColType::REAL: SetReal(c, buffer, 0.0); break;
      // Covers DATE, LONG, SHORT and BYTE. A date of 0 is the one DateText shows as no date.
      default: SetInteger(c, buffer, 0); break;
    }
  }
}

void ClearAll(Records& records) {
  for (const TableDef& d : kTables) ClearRecord(d.table, BufferOf(records, d.table));
}

// The pointer leads into the caller's Records and lives no longer than that object. Null comes
// back only for a value that is no listed table.
void* BufferOf(Records& records, Table t) {
  switch (t) {
#define KVALT_CASE(T) \
  case Table::T: return &records.T;
    KVALT_TABLES(KVALT_CASE)
#undef KVALT_CASE
  }
  return nullptr;
}

// The view points into the buffer, so it changes with the record. A CSTRING ends at its first zero
// byte, but a STRING comes back at full width: "AB" in four bytes reads as "AB" plus two blanks.
std::string_view TextOf(const Column& c, const void* buffer) {
  const char* p = At(c, buffer);
  if (c.type == ColType::CSTRING) return {p, ::strnlen(p, c.width - 1u)};
  return {p, c.width};
}

void SetText(const Column& c, void* buffer, std::string_view text) {
  char* p = At(c, buffer);
  // An empty view may point nowhere (the text of a NULL value, read where
  // it lies): memcpy is not given a null source even for no bytes.
  const std::size_t room = c.type == ColType::CSTRING ? c.width - 1u : c.width;
  // Longer text is cut by bytes, without a report. For "ABCDEF" and a width of 5, a CSTRING keeps
  // "ABCD" and a STRING keeps "ABCDE".
  const std::size_t n = std::min<std::size_t>(text.size(), room);
  if (n != 0) std::memcpy(p, text.data(), n);
  // Overwrites the rest of the column so that no tail of an older, longer value remains. In a
  // CSTRING n is at most width - 1, so at least one zero byte is written.
  std::memset(p + n, c.type == ColType::CSTRING ? 0 : ' ', c.width - n);
}

double RealOf(const Column& c, const void* buffer) {
  if (c.type == ColType::REAL) {
    double v;
    std::memcpy(&v, At(c, buffer), sizeof v);
    return v;
  }
  // Calls IntegerOf only for columns that are not REAL, while IntegerOf calls back only for REAL
  // ones, so the two cannot loop. A text column gives 0.
  return static_cast<double>(IntegerOf(c, buffer));
}

int64_t IntegerOf(const Column& c, const void* buffer) {
  const char* p = At(c, buffer);
  switch (c.type) {
    case ColType::DATE:
    case ColType::LONG: {
      int32_t v;
      // Copied out rather than read through a cast pointer, which avoids alignment and aliasing
      // trouble in a raw buffer.
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case ColType::SHORT: {
      int16_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    // Bytes are unsigned: a stored 0xFF reads as 255, not -1.
    case ColType::BYTE: return static_cast<uint8_t>(*p);
    // Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2.
    case ColType::REAL: return static_cast<int64_t>(RealOf(c, buffer));
    default: return 0;
  }
}

void SetReal(const Column& c, void* buffer, double v) {
  if (c.type == ColType::REAL) {
    std::memcpy(At(c, buffer), &v, sizeof v);
    return;
  }
  // A whole-number column takes the value without its fraction, 12.75 as 12. NaN and infinity have
  // no integer form and are stored as 0.
  SetInteger(c, buffer, std::isfinite(v) ? static_cast<int64_t>(v) : 0);
}

// Narrower columns keep only the low bits, so the caller must stay within the column's range:
// 70000 put in a SHORT reads back as 4464. A text column is left unchanged.
void SetInteger(const Column& c, void* buffer, int64_t v) {
  char* p = At(c, buffer);
  switch (c.type) {
    case ColType::DATE:
    case ColType::LONG: {
      auto x = static_cast<int32_t>(v);
      std::memcpy(p, &x, sizeof x);
      break;
    }
    case ColType::SHORT: {
      auto x = static_cast<int16_t>(v);
      std::memcpy(p, &x, sizeof x);
      break;
    }
    case ColType::BYTE: *p = static_cast<char>(static_cast<uint8_t>(v)); break;
    case ColType::REAL: SetReal(c, buffer, static_cast<double>(v)); break;
    default: break;
  }
}

namespace {

bool IsText(ColType t) { return t == ColType::CSTRING || t == ColType::STRING; }

using Pairs = std::vector<std::pair<uint16_t, uint16_t>>;  // (from, to) places

// Column names are compared only once for each ordered pair of tables. The returned reference is
// used after the lock is released, which works because map nodes do not move and an entry is not
// altered once filled.
const Pairs& PairsOf(Table from, Table to) {
  static std::mutex mu;
  static std::map<std::pair<Table, Table>, Pairs> cache;
  std::lock_guard lock(mu);
  // An entry already present is returned as it is, even when empty, so two tables with no common
  // name are not compared again.
  auto [it, fresh] = cache.try_emplace({from, to});
  if (fresh) {
    const TableDef& f = Dictionary(from);
    const TableDef& t = Dictionary(to);
    for (uint16_t j = 0; j < t.columns.size(); ++j)
      for (uint16_t i = 0; i < f.columns.size(); ++i)
        if (f.columns[i].name == t.columns[j].name) {
          // The first column of that name wins. From MSP to HIP, F_APROBACION gives the pair (34,
          // 43).
          it->second.emplace_back(i, j);
          break;
        }
  }
  return it->second;
}

}  // namespace

// Target columns without a namesake in the source keep their old contents, so clear the target
// first if they must be blank. The two records must not overlap, since text is moved with memcpy.
void CopyByName(Table from_table, const void* from, Table to_table, void* to) {
  const TableDef& f = Dictionary(from_table);
  const TableDef& t = Dictionary(to_table);
  for (auto [i, j] : PairsOf(from_table, to_table)) {
    const Column& a = f.columns[i];
    const Column& b = t.columns[j];
    if (IsText(a.type) && IsText(b.type)) {
      // The target's width and text type decide cutting and padding. Trailing blanks of a STRING
      // are part of its text and go along into a CSTRING.
      SetText(b, to, TextOf(a, from));
    } else if (a.type == ColType::REAL || b.type == ColType::REAL) {
      // If either side is REAL the value travels as a double, so a fraction survives from REAL to
      // REAL and is dropped only by a whole-number target. A text column paired with a numeric one
      // is skipped, not converted.
      if (!IsText(a.type) && !IsText(b.type)) SetReal(b, to, RealOf(a, from));
    } else if (!IsText(a.type) && !IsText(b.type)) {
      SetInteger(b, to, IntegerOf(a, from));
    }
  }
}

// Resets the fields by name, so a field added to Globals needs its own line here to be reset.
void ClearGlobals(Globals& g) {
  g.TIPO_NOM.clear();
  g.CLASE_NOM.clear();
  g.ANO.clear();
  g.MES.clear();
  g.PRD.clear();
  g.USUARIO.clear();
  g.TIPNMN.clear();
  g.F_INICIAL = 0;
  g.F_FINAL = 0;
  g.NMBEMP.clear();
  g.TREG = 0;
}

}  // namespace kvalt
