// The concept map: for each loan class, the payroll concepts through which
// its loans are charged and the kind of each, loaded once per forward run
// from CMP so that every movement is classified with one keyed lookup.
#include <algorithm>

#include "data/text.h"
#include "run/frame.h"

namespace kvalt {
namespace {

bool KeyLess(const QcmpEntry& a, const QcmpEntry& b) {
  std::string_view ac = a.CLASE_PRE, bc = b.CLASE_PRE;
  if (ac != bc) return ac < bc;
  return a.CONCEPTO.view() < b.CONCEPTO.view();
}

// Where the entry buffer's key stands, or would stand, in the map.
std::vector<QcmpEntry>::iterator Place(ConceptMap& m) {
  return std::lower_bound(m.entries.begin(), m.entries.end(), static_cast<const QcmpEntry&>(m),
                          KeyLess);
}

bool Holds(ConceptMap& m, std::vector<QcmpEntry>::iterator at) {
  return at != m.entries.end() && !KeyLess(m, *at);
}

}  // namespace

void Run::GetQcmp() {
  auto at = Place(QCMP);
  if (!Holds(QCMP, at)) {
    // Absence is reported like a keyed read that finds no row, so that the
    // callers test one error state whatever they looked in.
    db.Error().Set("Record not found", kNoRow, "no such entry in the concept map");
    return;
  }
  static_cast<QcmpEntry&>(QCMP) = *at;
  db.Error().Clear();
}

void Run::CARGA_QCMP() {
  QCMP.clear();
  LOC.SQL = " SELECT * FROM CMP  ORDER BY CMP.CLASE_PRE";
  RunSql(Table::CMP, Variant::A);
  // The columns in the order that decides which kind a concept shared
  // between columns keeps: the first met.
  while (db.NextRow(Table::CMP) == 0) {
    const std::pair<std::string_view, const char*> columns[] = {
        {CMP.CPTO_K, "K"},   {CMP.CPTO_KC, "KC"}, {CMP.CPTO_I, "I"},
        {CMP.CPTO_IM, "IM"}, {CMP.CPTO_S, "S"},   {CMP.CPTO_P, "P"},
    };
    for (const auto& [concept_code, kind] : columns) {
      if (Clip(concept_code).empty()) continue;
      LOC.CONCEPTO = concept_code;
      LOC.TIPO = kind;
      AGREGA_QCMP();
    }
  }
  ReadToEnd(Table::CMP, "the loan classes' concepts",
            "The movements of the concepts not read are not applied to their loans.");
}

void Run::AGREGA_QCMP() {
  QCMP.CLASE_PRE = ClipUpper(CMP.CLASE_PRE);
  QCMP.CONCEPTO = Clip(LOC.CONCEPTO);
  GetQcmp();
  if (!db.Error().failed()) return;  // first registration wins
  QCMP.CLASE_PRE = ClipUpper(CMP.CLASE_PRE);
  QCMP.CONCEPTO = Clip(LOC.CONCEPTO);
  QCMP.TIPO = LOC.TIPO;
  QCMP.entries.insert(Place(QCMP), static_cast<const QcmpEntry&>(QCMP));
  if (LOC.DEBUG)
    TraceLine({" CARGA QCMP, QCMP:CLASE_PRE ", QCMP.CLASE_PRE, " QCMP:CONCEPTO ", QCMP.CONCEPTO,
               " QCMP:TIPO ", QCMP.TIPO});
}

}  // namespace kvalt
