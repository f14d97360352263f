// A SQLite database reached by more than one name: through a symbolic link
// the run lock is the file's own, so that a second close of the period is
// refused while the first runs; a file with a second hard link is refused
// by every command, since SQLite would keep a log and locks per name.
#include <gtest/gtest.h>
#include <unistd.h>

#include "admin_helpers.h"
#include "child_process.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

class DatabaseLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kvalt-links-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "payroll.db").string();
    ChildEnd demo = Run({"demo", "--db", db_, "--loans", "30"});
    ASSERT_TRUE(demo.exited && demo.status == 0) << demo.output;
  }
  void TearDown() override { fs::remove_all(dir_); }

  ChildEnd Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return RunCommand(args, env, dir_ / ("out-" + std::to_string(runs_++) + ".txt"));
  }
  static std::vector<std::string> Period(const std::string& verb, const std::string& db) {
    return {verb,       "--db",           db,     "--process",
            "CIERRE01", "--payroll-type", "01",   "--payroll-class",
            "01",       "--year",         "2026", "--month",
            "12",       "--period",       "1",    "--user",
            "ana",      "--on-error",     "stop", "--quiet"};
  }

  fs::path dir_;
  std::string db_;
  int runs_ = 0;
};

TEST_F(DatabaseLinksTest, TheLockHoldsThroughASymbolicLink) {
  const std::string link = (dir_ / "link.db").string();
  fs::create_symlink(db_, link);
  // The first close, by the file's name, held at one of its writes.
  Child first =
      StartCommand(Period("close", db_), {"KVALT_FAULT=pause-after:5"}, dir_ / "first.txt");
  ASSERT_TRUE(WaitUntilStopped(first, std::chrono::seconds(60)));
  for (const char* verb : {"close", "reverse"}) {
    ChildEnd second = Run(Period(verb, link));
    EXPECT_TRUE(second.exited && second.status == 2) << verb << ": " << second.output;
    EXPECT_NE(second.output.find("another kvalt run of this payroll period"), std::string::npos)
        << second.output;
  }
  kill(first.pid, SIGCONT);
  ChildEnd end = WaitCommand(first);
  EXPECT_TRUE(end.exited && end.status == 0) << end.output;
  // Once it has ended, the link reaches the closed period as the name does.
  ChildEnd again = Run(Period("close", link));
  EXPECT_TRUE(again.exited && again.status == 2) << again.output;
  EXPECT_NE(again.output.find("has already been closed under process CIERRE01"), std::string::npos)
      << again.output;
  ChildEnd reversed = Run(Period("reverse", link));
  EXPECT_TRUE(reversed.exited && reversed.status == 0) << reversed.output;
}

TEST_F(DatabaseLinksTest, AFileWithASecondHardLinkIsRefusedByEveryCommand) {
  const std::string hard = (dir_ / "hard.db").string();
  ASSERT_EQ(::link(db_.c_str(), hard.c_str()), 0);
  const std::string bytes = ReadFile(db_);
  const std::vector<std::vector<std::string>> commands = {
      Period("close", db_),
      Period("close", hard),
      Period("reverse", hard),
      {"init", "--db", hard},
      {"settings", "set", "--db", db_, "TOLVA:Debug", "1"},
      {"check", "--db", hard},
  };
  for (const auto& args : commands) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    ChildEnd refused = Run(args);
    EXPECT_TRUE(refused.exited && refused.status == 2) << refused.output;
    EXPECT_NE(refused.output.find("has 2 hard links"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("nothing was written"), std::string::npos) << refused.output;
    EXPECT_EQ(ReadFile(db_), bytes);
    for (const char* suffix : {"-wal", "-shm", "-kvalt-runs"}) {
      EXPECT_FALSE(fs::exists(db_ + suffix)) << suffix;
      EXPECT_FALSE(fs::exists(hard + suffix)) << suffix;
    }
  }
  // With one name again, the file closes.
  fs::remove(hard);
  ChildEnd closed = Run(Period("close", db_));
  EXPECT_TRUE(closed.exited && closed.status == 0) << closed.output;
}

}  // namespace
}  // namespace kvalt::testing
