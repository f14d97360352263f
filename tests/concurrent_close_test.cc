// Two closes of different payrolls at the same time on one database, each
// by its own kvalt process: both finish, every journal entry of each is
// stored under a stamp of its own, and reversing one leaves the other's
// changes as its close left them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "payroll.h"
#include "snapshot.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

class ConcurrentCloseTest : public PayrollScenario {
 protected:
  static constexpr int kLoans = 40;

  void SetUp() override {
    PayrollScenario::SetUp();
    dir_ = fs::temp_directory_path() /
           ("kvalt-concurrent-" + std::to_string(getpid()) + "-" + std::string(Db().name));
    fs::create_directories(dir_);
    Parameters("S", "G");
    Concepts("C1", "K01", "I01");
    for (const SharedPayroll* p : {&kPayrollA, &kPayrollB}) SeedShared(*p, kLoans);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    PayrollScenario::TearDown();
  }

  // The rows of one payroll: journal entries by their process, other rows
  // by their employee; "" takes the rows of neither.
  static Snapshot Part(const Snapshot& s, const std::string& owner) {
    auto owned = [](const std::string& table, const std::map<std::string, std::string>& row) {
      for (const SharedPayroll* p : {&kPayrollA, &kPayrollB}) {
        if (table == "PCID" && row.count("PROCESO") && row.at("PROCESO") == p->process)
          return p->prefix;
        if (row.count("EMPLEADO") && row.at("EMPLEADO").rfind(p->prefix, 0) == 0) return p->prefix;
      }
      return std::string();
    };
    Snapshot out;
    for (const auto& [table, rows] : s) {
      auto& part = out[table];
      for (const auto& [key, row] : rows)
        if (owned(table, row) == owner) part[key] = row;
    }
    return out;
  }

  Snapshot Take() { return SnapshotTaker(*backend).Take(ReversalResidue()); }

  fs::path dir_;
};

TEST_P(ConcurrentCloseTest, TwoPayrollsClosedAtOnceAndOneReversed) {
  const Snapshot before = Take();
  {
    ChildEnd a, b;
    std::thread ta([&] { a = RunCommand(SharedArgs("close", kPayrollA), {}, dir_ / "a.txt"); });
    std::thread tb([&] { b = RunCommand(SharedArgs("close", kPayrollB), {}, dir_ / "b.txt"); });
    ta.join();
    tb.join();
    for (const ChildEnd* c : {&a, &b}) {
      EXPECT_TRUE(c->exited && c->status == 0) << c->output;
      EXPECT_NE(c->output.find(" finished in "), std::string::npos) << c->output;
    }

    // Every entry each close wrote is stored, each under a stamp of its own.
    EXPECT_EQ(Count("PCID", "PROCESO = " + Q(kPayrollA.process)), ReportedEntries(a.output))
        << a.output;
    EXPECT_EQ(Count("PCID", "PROCESO = " + Q(kPayrollB.process)), ReportedEntries(b.output))
        << b.output;
    EXPECT_EQ(Value("SELECT COUNT(DISTINCT CNSPCID) FROM PCID"), std::to_string(Count("PCID")));
    EXPECT_GE(Count("PCID", "PROCESO = " + Q(kPayrollA.process) + " AND CIERREDE = 'PUTLIB'"),
              kLoans);
  }
  const Snapshot closed = Take();
  // Both closes did change their own payroll, and only it.
  EXPECT_NE(Differences(Part(before, kPayrollA.prefix), Part(closed, kPayrollA.prefix)), "");
  EXPECT_NE(Differences(Part(before, kPayrollB.prefix), Part(closed, kPayrollB.prefix)), "");
  EXPECT_EQ(Differences(Part(before, ""), Part(closed, "")), "");

  // Reversing A gives A its rows back and leaves B's as B's close left them.
  const ChildEnd reverse = RunCommand(SharedArgs("reverse", kPayrollA), {}, dir_ / "reverse.txt");
  EXPECT_TRUE(reverse.exited && reverse.status == 0) << reverse.output;
  const Snapshot after = Take();
  EXPECT_EQ(Differences(Part(before, kPayrollA.prefix), Part(after, kPayrollA.prefix)), "");
  EXPECT_EQ(Differences(Part(closed, kPayrollB.prefix), Part(after, kPayrollB.prefix)), "");
  EXPECT_EQ(Differences(Part(before, ""), Part(after, "")), "");
}

KVALT_SCENARIOS(ConcurrentCloseTest);

}  // namespace
}  // namespace kvalt::testing
