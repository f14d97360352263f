// The table of the journal's kinds: each code is found as the readers of the
// journal compare it, and each kind names its row by the whole key, from
// entry columns that hold the key's values uncut.
#include "data/entry_kinds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "data/text.h"

namespace kvalt {
namespace {

const Column& PcidColumn(std::string_view name) {
  for (const Column& c : Dictionary(Table::PCID).columns)
    if (c.name == name) return c;
  ADD_FAILURE() << "no PCID column " << name;
  return Dictionary(Table::PCID).columns.front();
}

bool IsText(const Column& c) {
  return c.type == ColType::CSTRING || c.type == ColType::STRING;
}

// The characters a text column holds (a CSTRING keeps one byte for its end).
std::size_t Capacity(const Column& c) {
  return c.type == ColType::CSTRING ? c.width - 1u : c.width;
}

TEST(JournalKinds, EveryCodeIsStoredWholeAndFoundAsReadBack) {
  // Readers clip and upper-case the stored kind before they look it up, and
  // the column cuts what is longer than it holds: a code that either
  // changes would be written but never undone.
  const Column& kind_column = PcidColumn("CIERREDE");
  std::set<std::string_view> codes;
  for (const KindDef& d : kEntryKinds) {
    SCOPED_TRACE(std::string(d.code));
    EXPECT_TRUE(codes.insert(d.code).second) << "a second kind under the same code";
    EXPECT_FALSE(d.code.empty());
    EXPECT_FALSE(d.meaning.empty());
    EXPECT_LE(d.code.size(), Capacity(kind_column));
    EXPECT_EQ(ClipUpper(d.code), d.code);
    EXPECT_EQ(FindKind(d.code), &d);
    EXPECT_EQ(&KindOf(d.kind), &d);
  }
  for (std::string_view unknown : {"", "msp", "MSP ", "VAC"}) EXPECT_EQ(FindKind(unknown), nullptr);
}

// The command's page tells the kinds in a table: its rows are the table's
// kinds, in its order, each with the kind's own phrase, so a kind added,
// renamed or reworded here shows there.
TEST(JournalKinds, ThePagesTableOfKindsIsThisTable) {
  std::ifstream in(std::filesystem::path(KVALT_SOURCE_DIR) / "docs" / "command.md");
  ASSERT_TRUE(in) << "docs/command.md";
  std::vector<std::pair<std::string, std::string>> rows;
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| kind | the change it records |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table || line.rfind("|---", 0) == 0) continue;
    if (line.rfind("| `", 0) != 0) break;
    const std::size_t code_end = line.find("` |");
    const std::size_t meaning_end = line.find(" |", code_end + 3);
    ASSERT_NE(meaning_end, std::string::npos) << line;
    rows.emplace_back(line.substr(3, code_end - 3),
                      line.substr(code_end + 4, meaning_end - code_end - 4));
  }
  std::vector<std::pair<std::string, std::string>> kinds;
  for (const KindDef& d : kEntryKinds) kinds.emplace_back(d.code, d.meaning);
  EXPECT_EQ(rows, kinds);
}

TEST(JournalKinds, EachKindNamesItsRowByTheWholeKeyUncut) {
  const TableDef& journal = Dictionary(Table::PCID);
  for (const KindDef& d : kEntryKinds) {
    SCOPED_TRACE(std::string(d.code));
    const KeyDef& key = KeyOf(d.key);
    const TableDef& named = Dictionary(d.table);
    EXPECT_EQ(key.table, d.table);
    ASSERT_EQ(d.key_fields.size(), key.columns.size());
    for (std::size_t i = 0; i < key.columns.size(); ++i) {
      ASSERT_LT(d.key_fields[i], journal.columns.size());
      const Column& field = journal.columns[d.key_fields[i]];
      const Column& column = named.columns[key.columns[i]];
      SCOPED_TRACE(std::string(field.name) + " -> " + std::string(column.name));
      EXPECT_TRUE(IsText(field));
      EXPECT_TRUE(IsText(column));
      // The entry keeps the key's value whole, and gives it back whole.
      EXPECT_GE(Capacity(field), Capacity(column));
    }
  }
}

}  // namespace
}  // namespace kvalt
