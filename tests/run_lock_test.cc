// The per-period run lock as a host meets it: a reversal takes the whole
// period beside a partition still closing, a run keeps its lock whatever
// other runs of its process open and close, a period is free once its run
// ended though the host's handle stays open, and a database read-only for
// a while leaves nothing behind that stops the runs once it is writable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin_helpers.h"
#include "child_process.h"
#include "host/db/run_lock.h"
#include "host/host_rows.h"
#include "kvalt/kit.h"
#include "sweep.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const char* const kInProgress = "another kvalt run of this payroll period is in progress";
const char* const kNoPartition = "takes no partition";

// What a kit run came to.
struct KitEnd {
  int status = -1;
  std::string error;
};
KitEnd Ended(int call, kvalt_result* result) {
  KitEnd end;
  if (call != KVALT_OK) {
    end.error = std::string("the call failed: ") + kvalt_last_error();
    return end;
  }
  end.status = kvalt_result_status(result);
  end.error = kvalt_result_error(result);
  kvalt_result_free(result);
  return end;
}
KitEnd RunOn(kvalt_db* db, const kvalt_request& r) {
  kvalt_result* result = nullptr;
  const int call = kvalt_run(db, &r, &result);
  return Ended(call, result);
}
KitEnd RunOnTarget(const std::string& target, const kvalt_request& r) {
  kvalt_result* result = nullptr;
  const int call = kvalt_run_target(target.c_str(), &r, &result);
  return Ended(call, result);
}
// The same from a thread of its own, as a host's other thread runs it.
KitEnd RunOnTargetInThread(const std::string& target, const kvalt_request& r) {
  KitEnd end;
  std::thread([&] { end = RunOnTarget(target, r); }).join();
  return end;
}

// A kit run on a handle of its own, in a thread of its own, held at its
// first progress line (its period locked, its start recorded) until let go.
class HeldKitRun {
 public:
  HeldKitRun(const std::string& target, kvalt_request r) : request_(r) {
    request_.quiet = 0;
    request_.keep_messages = 0;
    request_.message_data = this;
    request_.on_message = [](void* data, int, const char* line) {
      auto* self = static_cast<HeldKitRun*>(data);
      if (std::string(line).rfind("progress", 0) != 0) return;
      std::unique_lock lock(self->mu_);
      if (self->held_) return;
      self->held_ = true;
      self->changed_.notify_all();
      // A test that fails before letting go must not hang the suite.
      self->changed_.wait_for(lock, std::chrono::minutes(2), [self] { return self->let_go_; });
    };
    thread_ = std::thread([this, target] {
      kvalt_db* db = nullptr;
      KitEnd end;
      if (kvalt_db_open(target.c_str(), &db) != KVALT_OK)
        end.error = std::string("cannot open: ") + kvalt_last_error();
      else
        end = RunOn(db, request_);
      kvalt_db_close(db);
      std::lock_guard lock(mu_);
      end_ = end;
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~HeldKitRun() { Finish(); }

  // Whether the run got to its first progress line (false: it ended first).
  bool Held() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::minutes(2), [this] { return held_ || ended_; });
    return held_ && !ended_;
  }
  KitEnd Finish() {
    {
      std::lock_guard lock(mu_);
      let_go_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return end_;
  }

 private:
  kvalt_request request_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false, let_go_ = false, ended_ = false;
  KitEnd end_;
};

class RunLockTest : public SweepScenario {
 protected:
  void SetUp() override {
    SweepScenario::SetUp();
    if (HasFailure()) return;
    LoadDemoTraceOff(300, 11);
  }

  std::vector<std::string> Args(const std::string& verb, const std::vector<std::string>& extra) {
    std::vector<std::string> a = {verb,       "--db",           target_, "--process",
                                  "CIERRE01", "--payroll-type", "01",    "--payroll-class",
                                  "01",       "--year",         "2026",  "--month",
                                  "12",       "--period",       "1",     "--user",
                                  "ana",      "--on-error",     "stop",  "--quiet"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The command in a process of its own; a run that waits for SQLite's
  // write lock gives up after a moment instead of waiting out the default.
  ChildEnd Kvalt(const std::string& verb, const std::vector<std::string>& extra = {}) {
    return RunCommand(Args(verb, extra), {"KVALT_SQLITE_BUSY_MS=300"},
                      dir_ / ("out-" + std::to_string(runs_++) + ".txt"));
  }
  // Whether some run holds the period's lock, waited for up to a minute;
  // looked at without taking it: on the server among its advisory locks,
  // else in the SQLite database's lock file.
  bool PeriodLockHeld(const kvalt_request& r) {
    CloseRequest q;
    q.process = r.process;
    q.payroll_type = r.payroll_type;
    q.payroll_class = r.payroll_class;
    q.year = r.year;
    q.month = r.month;
    q.period = r.period;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      if (Db().server) {
        const int64_t hash = RunKeyHash(schema_ + '\x1e' + RunKey(q));
        if (Value("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
                  "((classid::bigint << 32) | objid::bigint) = " +
                  std::to_string(hash)) != "0")
          return true;
        continue;
      }
      const std::string file = fs::weakly_canonical(target_).string() + "-kvalt-runs";
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct flock range = {};
      range.l_type = F_WRLCK;
      range.l_whence = SEEK_SET;
      range.l_start = static_cast<off_t>(RunKeyHash(RunKey(q)) % (int64_t{1} << 30));
      range.l_len = 1;
      const bool held = ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
      ::close(fd);
      if (held) return true;
    }
    return false;
  }
  static bool Says(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }

  TestFolder dir_{"run-lock"};
  int runs_ = 0;
};

// A host closes partition 0 of 2 through the kit while another process
// still closes partition 1. A reversal asked with the partition fields is
// refused in the kit and in the command, whatever the partition; one of
// the whole period, from the handle or from another thread, is refused
// beside the running partition. Once it ended, the reversal gives every
// table back.
TEST_P(RunLockTest, AReversalTakesTheWholePeriodBesideARunningPartition) {
  const Snapshot before = Typed();
  Child partition = StartCommand(Args("close", {"--partition", "1/2"}),
                                 {"KVALT_FAULT=pause-after:10"}, dir_ / "partition.txt");
  ASSERT_TRUE(WaitUntilStopped(partition, seconds(60))) << ReadFile(dir_ / "partition.txt");
  kvalt_db* db = nullptr;
  ASSERT_EQ(kvalt_db_open(target_.c_str(), &db), KVALT_OK) << kvalt_last_error();
  kvalt_request close = DemoRequest();
  close.partition_index = 0;
  close.partition_count = 2;
  const KitEnd first = RunOn(db, close);
  // SQLite lets one writer at a time: its partitions run one after another.
  if (Db().server) {
    EXPECT_EQ(first.status, KVALT_EXIT_DONE) << first.error;
  } else {
    EXPECT_EQ(first.status, KVALT_EXIT_REFUSED) << first.error;
    EXPECT_TRUE(Says(first.error, kInProgress)) << first.error;
  }
  const int64_t entries = Count("PCID");
  const Snapshot running = Typed();

  for (const int32_t index : {0, 1}) {
    SCOPED_TRACE("reversal asked with partition " + std::to_string(index) + " of 2");
    kvalt_request reverse = close;
    reverse.reverse = 1;
    reverse.partition_index = index;
    const KitEnd refused = RunOn(db, reverse);
    EXPECT_EQ(refused.status, KVALT_EXIT_REFUSED) << refused.error;
    EXPECT_TRUE(Says(refused.error, kNoPartition)) << refused.error;
    const ChildEnd command = Kvalt("reverse", {"--partition", std::to_string(index) + "/2"});
    EXPECT_TRUE(command.exited && command.status == 2) << command.output;
    EXPECT_TRUE(Says(command.output, kNoPartition)) << command.output;
  }
  kvalt_request whole = DemoRequest();
  whole.reverse = 1;
  for (const KitEnd& refused : {RunOn(db, whole), RunOnTargetInThread(target_, whole)}) {
    EXPECT_EQ(refused.status, KVALT_EXIT_REFUSED) << refused.error;
    EXPECT_TRUE(Says(refused.error, kInProgress)) << refused.error;
  }
  EXPECT_EQ(Count("PCID"), entries);
  EXPECT_EQ(Differences(running, Typed()).substr(0, 2000), "");

  kill(partition.pid, SIGCONT);
  const ChildEnd ended = WaitCommand(partition);
  EXPECT_TRUE(ended.exited && ended.status == 0) << ended.output;
  EXPECT_GT(Count("PCID"), entries);
  const KitEnd reversed = RunOn(db, whole);
  EXPECT_EQ(reversed.status, KVALT_EXIT_DONE) << reversed.error;
  kvalt_db_close(db);
  EXPECT_EQ(Count("PCID"), 0);
  EXPECT_EQ(Differences(before, Typed()), "");
}

// A host's dry run of the payroll's next period is under way in one thread
// when a close of the period starts in another (it takes its period's
// lock, then waits for the dry run's locks on the loans). The dry run
// ends; the close goes on holding its period: a run of the period from a
// third thread, and a reversal from another process, are refused until
// it has ended, and the reversal then undoes it.
TEST_P(RunLockTest, ARunKeepsItsLockWhateverOtherRunsOfItsProcessDo) {
  const Snapshot before = Typed();
  kvalt_request next = DemoRequest("2");
  next.dry_run = 1;
  HeldKitRun dry(target_, next);
  ASSERT_TRUE(dry.Held()) << dry.Finish().error;
  HeldKitRun close(target_, DemoRequest());
  ASSERT_TRUE(PeriodLockHeld(DemoRequest())) << "the close never took its period's lock";
  const KitEnd same = RunOnTargetInThread(target_, DemoRequest());
  EXPECT_EQ(same.status, KVALT_EXIT_REFUSED) << same.error;
  EXPECT_TRUE(Says(same.error, kInProgress)) << same.error;

  const KitEnd dried = dry.Finish();
  EXPECT_EQ(dried.status, KVALT_EXIT_DONE) << dried.error;
  ASSERT_TRUE(close.Held()) << close.Finish().error;
  const ChildEnd reverse = Kvalt("reverse");
  EXPECT_TRUE(reverse.exited && reverse.status == 2) << reverse.output;
  EXPECT_TRUE(Says(reverse.output, kInProgress)) << reverse.output;

  const KitEnd closed = close.Finish();
  EXPECT_EQ(closed.status, KVALT_EXIT_DONE) << closed.error;
  EXPECT_GT(Count("PCID"), 0);
  const ChildEnd undone = Kvalt("reverse");
  EXPECT_TRUE(undone.exited && undone.status == 0) << undone.output;
  EXPECT_EQ(Count("PCID"), 0);
  EXPECT_EQ(Differences(before, Typed()), "");
}

// Once a run on a host's handle has returned, the period is free while the
// handle stays open: for the command, and for another handle of the same
// process. Also after a reversal of a period closed in partitions, which
// took the lock of each partition as well.
TEST_P(RunLockTest, APeriodIsFreeOnceItsRunEndsThoughTheHandleStaysOpen) {
  const Snapshot before = Typed();
  kvalt_db* held = nullptr;
  kvalt_db* other = nullptr;
  ASSERT_EQ(kvalt_db_open(target_.c_str(), &held), KVALT_OK) << kvalt_last_error();
  ASSERT_EQ(kvalt_db_open(target_.c_str(), &other), KVALT_OK) << kvalt_last_error();
  kvalt_request close = DemoRequest();
  kvalt_request reverse = DemoRequest();
  reverse.reverse = 1;

  KitEnd end = RunOn(held, close);
  ASSERT_EQ(end.status, KVALT_EXIT_DONE) << end.error;
  const ChildEnd command = Kvalt("reverse");
  EXPECT_TRUE(command.exited && command.status == 0) << command.output;

  end = RunOn(held, close);
  EXPECT_EQ(end.status, KVALT_EXIT_DONE) << end.error;
  end = RunOn(other, reverse);
  EXPECT_EQ(end.status, KVALT_EXIT_DONE) << end.error;
  EXPECT_EQ(Count("PCID"), 0);

  for (const char* share : {"0/2", "1/2"}) {
    const ChildEnd part = Kvalt("close", {"--partition", share});
    EXPECT_TRUE(part.exited && part.status == 0) << part.output;
  }
  end = RunOn(held, reverse);
  EXPECT_EQ(end.status, KVALT_EXIT_DONE) << end.error;
  for (const char* share : {"0/2", "1/2"}) {
    const ChildEnd part = Kvalt("close", {"--partition", share});
    EXPECT_TRUE(part.exited && part.status == 0) << part.output;
  }
  end = RunOn(other, reverse);
  EXPECT_EQ(end.status, KVALT_EXIT_DONE) << end.error;
  kvalt_db_close(other);
  kvalt_db_close(held);
  EXPECT_EQ(Differences(before, Typed()), "");
}

KVALT_SCENARIOS(RunLockTest);

// An unprivileged user's close of their database while it is read-only
// (mode 444) is refused, and leaves nothing that stops the runs once the
// file is writable again: the run lock file and SQLite's files beside the
// database are writable by their owner. A lock file left read-only (by a
// version of kvalt that made it so) is told with the command that mends
// it. Root writes any file, so the runs are made as user nobody.
TEST(ReadOnlyDatabase, NothingLeftBehindStopsTheRunsOnceItIsWritable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the command as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  const std::vector<std::string> as_nobody = {
      "setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
      "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
  const TestFolder dir("read-only");
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const std::string db = (home / "payroll.db").string();
  const ChildEnd demo = RunCommand({"demo", "--db", db, "--loans", "40"}, {}, dir / "demo.txt");
  ASSERT_TRUE(demo.exited && demo.status == 0) << demo.output;
  for (const auto& entry : fs::recursive_directory_iterator(home))
    ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  int runs = 0;
  const auto run = [&](const std::string& verb) {
    return RunCommand({verb,       "--db",           db,     "--process",
                       "CIERRE01", "--payroll-type", "01",   "--payroll-class",
                       "01",       "--year",         "2026", "--month",
                       "12",       "--period",       "1",    "--user",
                       "ana",      "--on-error",     "stop", "--quiet"},
                      {}, dir / ("run-" + std::to_string(runs++) + ".txt"), seconds(120),
                      as_nobody);
  };
  // Mode bits of the files beside the database that their owner cannot write.
  const auto unwritable = [&] {
    std::string out;
    for (const auto& entry : fs::directory_iterator(home)) {
      struct stat st = {};
      if (entry.path() != fs::path(db) && ::stat(entry.path().c_str(), &st) == 0 &&
          (st.st_mode & S_IWUSR) == 0)
        out += " " + entry.path().filename().string();
    }
    return out;
  };

  fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const ChildEnd refused = run("close");
  EXPECT_TRUE(refused.exited && refused.status == 2) << refused.output;
  EXPECT_EQ(unwritable(), "") << "left read-only beside the database";

  fs::permissions(db, fs::perms::owner_write, fs::perm_options::add);
  const ChildEnd closed = run("close");
  EXPECT_TRUE(closed.exited && closed.status == 0) << closed.output;

  const std::string lock = db + "-kvalt-runs";
  ASSERT_TRUE(fs::exists(lock));
  fs::permissions(lock, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const ChildEnd stopped = run("reverse");
  EXPECT_TRUE(stopped.exited && stopped.status == 2) << stopped.output;
  EXPECT_NE(stopped.output.find("chmod u+w '" + lock + "'"), std::string::npos) << stopped.output;
  fs::permissions(lock, fs::perms::owner_write, fs::perm_options::add);
  const ChildEnd reversed = run("reverse");
  EXPECT_TRUE(reversed.exited && reversed.status == 0) << reversed.output;
}

}  // namespace
}  // namespace kvalt::testing
