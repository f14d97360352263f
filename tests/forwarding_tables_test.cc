// The forwarding base of the layers that wrap another: every operation
// reaches the wrapped layer as it came, with its result and error state, and
// a wrapper's own failure outlives the calls that answer only in their result.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/db/forwarding_tables.h"

namespace kvalt::testing {
namespace {

// A layer that writes down each call it gets, answers each with a result of
// its own and leaves an error state naming the call.
class Spy final : public TableLayer {
 public:
  std::vector<std::string> calls;

  void RunStatement(Table t, std::string_view sql) override {
    Note("RunStatement " + Name(t) + " " + std::string(sql));
  }
  int NextRow(Table t) override {
    Note("NextRow " + Name(t));
    return 11;
  }
  int FetchByKey(Table t, Key k) override {
    Note("FetchByKey " + Name(t, k));
    return 12;
  }
  int LockByKey(Table t, Key k) override {
    Note("LockByKey " + Name(t, k));
    return 13;
  }
  void InsertRow(Table t) override { Note("InsertRow " + Name(t)); }
  void PutRow(Table t) override { Note("PutRow " + Name(t)); }
  void DeleteRow(Table t) override { Note("DeleteRow " + Name(t)); }
  int32_t RowCount(Table t) override {
    Note("RowCount " + Name(t));
    return 14;
  }
  std::string FNSQLFMT(std::string_view value) override {
    Note("FNSQLFMT " + std::string(value));
    return "<" + std::string(value) + ">";
  }
  std::string Flush() override {
    Note("Flush");
    return "not flushed";
  }
  std::string BeginUnit() override {
    Note("BeginUnit");
    return "not begun";
  }
  std::string EndUnit(bool keep) override {
    Note(keep ? "EndUnit keep" : "EndUnit drop");
    return keep ? "not kept" : "not dropped";
  }

 private:
  static std::string Name(Table t) { return std::string(Dictionary(t).name); }
  static std::string Name(Table t, Key k) { return Name(t) + " " + std::string(KeyOf(k).name); }
  void Note(const std::string& call) {
    calls.push_back(call);
    // Every field told apart, the duplicate flag set.
    error_.Set("said by " + call, 100 + static_cast<int32_t>(calls.size()), "backend: " + call,
               true);
  }
};

std::string Said(TableLayer& layer) {
  const ErrorState& e = layer.Error();
  return e.text + " | " + std::to_string(e.code) + " | " + e.backend + " | " +
         (e.duplicate ? "duplicate" : "-");
}

TEST(ForwardingTablesTest, EveryOperationReachesTheTargetWithItsResultAndErrorState) {
  struct Case {
    const char* operation;
    std::function<std::string(TableLayer&)> call;  // its result as text
    const char* reached;                           // the call the target gets
    const char* result;
    bool copies_error;  // false: the wrapper's error state stays as it was
  } cases[] = {
      {"RunStatement",
       [](TableLayer& l) { return l.RunStatement(Table::MSP, "SELECT 1"), std::string(); },
       "RunStatement MSP SELECT 1", "", true},
      {"NextRow", [](TableLayer& l) { return std::to_string(l.NextRow(Table::LIB)); },
       "NextRow LIB", "11", true},
      {"FetchByKey",
       [](TableLayer& l) { return std::to_string(l.FetchByKey(Table::EMP, Key::EMPLLAVE)); },
       "FetchByKey EMP EMPLLAVE", "12", true},
      {"GetByKey",
       [](TableLayer& l) { return l.GetByKey(Table::PCI, Key::PCILLAVE), std::string(); },
       "FetchByKey PCI PCILLAVE", "", true},
      // The target's own lock, never the default that reads without one.
      {"LockByKey",
       [](TableLayer& l) { return std::to_string(l.LockByKey(Table::MSP, Key::MSPLLAVE)); },
       "LockByKey MSP MSPLLAVE", "13", true},
      {"InsertRow", [](TableLayer& l) { return l.InsertRow(Table::PCID), std::string(); },
       "InsertRow PCID", "", true},
      {"PutRow", [](TableLayer& l) { return l.PutRow(Table::LIB), std::string(); }, "PutRow LIB",
       "", true},
      {"UpdateRow", [](TableLayer& l) { return l.UpdateRow(Table::MSP), std::string(); },
       "PutRow MSP", "", true},
      {"DeleteRow", [](TableLayer& l) { return l.DeleteRow(Table::PCD), std::string(); },
       "DeleteRow PCD", "", true},
      {"RowCount", [](TableLayer& l) { return std::to_string(l.RowCount(Table::HIP)); },
       "RowCount HIP", "14", true},
      {"FNSQLFMT", [](TableLayer& l) { return l.FNSQLFMT("a'b"); }, "FNSQLFMT a'b", "<a'b>",
       false},
      {"Flush", [](TableLayer& l) { return l.Flush(); }, "Flush", "not flushed", false},
      {"BeginUnit", [](TableLayer& l) { return l.BeginUnit(); }, "BeginUnit", "not begun", false},
      {"EndUnit(true)", [](TableLayer& l) { return l.EndUnit(true); }, "EndUnit keep", "not kept",
       false},
      {"EndUnit(false)", [](TableLayer& l) { return l.EndUnit(false); }, "EndUnit drop",
       "not dropped", false},
  };
  for (const Case& c : cases) {
    // One wrapper, and a wrapper over a wrapper as the fault hook stands
    // over the dry run's transaction.
    for (int depth : {1, 2}) {
      SCOPED_TRACE(std::string(c.operation) + " through " + std::to_string(depth) + " wrapper(s)");
      Spy spy;
      ForwardingTables inner(spy);
      ForwardingTables outer(inner);
      TableLayer& wrapper = depth == 1 ? static_cast<TableLayer&>(inner) : outer;
      wrapper.Error().Set("the wrapper's own", 1, "the wrapper's own words");
      const std::string before = Said(wrapper);

      EXPECT_EQ(c.call(wrapper), c.result);
      EXPECT_EQ(spy.calls, std::vector<std::string>{c.reached});
      EXPECT_EQ(Said(wrapper), c.copies_error ? Said(spy) : before);
    }
  }
}

// A wrapper that changes the keyed read and the write of the current row
// changes their other names with them.
TEST(ForwardingTablesTest, AnOverrideOfFetchAndPutAlsoTakesGetByKeyAndUpdateRow) {
  class Refusing final : public ForwardingTables {
   public:
    using ForwardingTables::ForwardingTables;
    int FetchByKey(Table, Key) override {
      error_.Set("refused read", 5, "by the wrapper");
      return 1;
    }
    void PutRow(Table t) override {
      ++puts;
      ForwardingTables::PutRow(t);
    }
    int puts = 0;
  };
  Spy spy;
  Refusing wrapper(spy);
  TableLayer& layer = wrapper;
  layer.GetByKey(Table::MSP, Key::MSPLLAVE);
  EXPECT_EQ(layer.ErrorText(), "refused read");
  layer.UpdateRow(Table::MSP);
  EXPECT_EQ(wrapper.puts, 1);
  EXPECT_EQ(spy.calls, std::vector<std::string>{"PutRow MSP"});
  EXPECT_EQ(Said(layer), Said(spy));
}

}  // namespace
}  // namespace kvalt::testing
