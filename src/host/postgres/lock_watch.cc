// One watchdog thread per process, started at the first blocking call, that
// asks the server, on a side connection of its own, what a call blocked for
// more than a second waits for, and tells a lock wait once on standard error.
#include "host/postgres/lock_watch.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/db/stream_lines.h"

namespace kvalt::postgres {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTellAfter = std::chrono::seconds(1);
constexpr auto kLookEvery = std::chrono::milliseconds(250);
// A call that waits for no lock (a long DELETE) is asked about again at
// this pace, since it may come to one later.
constexpr auto kAskAgainAfter = std::chrono::milliseconds(500);
// A side connection that could not be opened is not tried again at once:
// the server that refused it would only be asked in vain four times a second.
constexpr auto kRetryConnectAfter = std::chrono::seconds(5);

// What a thread is blocked in. The owner writes it; the watchdog reads it
// under the registry's lock and takes it as one only while `wait` did not
// change across its reads: every wait has a number of its own, never used
// again, so a wait that ended and a new one never pass for each other.
struct Slot {
  std::atomic<uint64_t> wait{0};  // 0: not blocked
  std::atomic<PGconn*> conn{nullptr};
  std::atomic<Clock::rep> since{0};
  int depth = 0;       // the owner's alone
  uint64_t told = 0;   // the watchdog's alone: the wait told
  uint64_t asked = 0;  // the watchdog's alone: the wait last asked about
  Clock::time_point asked_at{};
};

struct Watched {
  std::string target;
  int pid = 0;
  std::string bound;
};

struct Side {
  PGconn* conn = nullptr;
  Clock::time_point failed_at{};
};

class Watchdog {
 public:
  static Watchdog& Get() {
    // Never destroyed: the slots of threads that end after the exit
    // handlers ran still unlist themselves.
    static Watchdog* w = made_ = new Watchdog;
    return *w;
  }
  // The watchdog if a call ever made it, else null: the exit does not make
  // one only to stop it (nor leave it behind in a library unloaded).
  static Watchdog* Made() { return made_; }

  void List(Slot* s) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_.push_back(s);
    if (!thread_.joinable() && !stopped_) {
      // The thread is born with every signal blocked, so that an interrupt
      // always reaches the run's own threads, as it did before it existed.
      sigset_t all, before;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &before);
      thread_ = std::thread([this] { Loop(); });
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
  }
  void Unlist(Slot* s) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_.erase(std::remove(slots_.begin(), slots_.end(), s), slots_.end());
  }
  void Watch(PGconn* c, Watched w) {
    std::lock_guard<std::mutex> lock(mu_);
    watched_[c] = std::move(w);
  }
  void Unwatch(PGconn* c) {
    std::lock_guard<std::mutex> lock(mu_);
    watched_.erase(c);
  }

  // At exit: the thread ends and its side connections are closed, so that
  // the server sees them end rather than lose them.
  void Stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      t = std::move(thread_);
    }
    wake_.notify_all();
    if (t.joinable()) t.join();
  }

 private:
  struct Asked {
    Slot* slot;
    uint64_t wait;
    Watched watched;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      wake_.wait_for(lock, kLookEvery);
      if (stopped_) break;
      std::vector<Asked> ask;
      bool long_wait = false;
      const Clock::time_point now = Clock::now();
      for (Slot* s : slots_) {
        const uint64_t wait = s->wait.load();
        if (wait == 0) continue;
        PGconn* c = s->conn.load();
        const Clock::time_point since{Clock::duration(s->since.load())};
        if (s->wait.load() != wait || now - since < kTellAfter) continue;
        long_wait = true;
        if (s->told == wait || (s->asked == wait && now - s->asked_at < kAskAgainAfter)) continue;
        auto w = watched_.find(c);
        if (w == watched_.end()) continue;
        s->asked = wait;
        s->asked_at = now;
        ask.push_back({s, wait, w->second});
      }
      lock.unlock();
      // The server is asked without the lock held, so that no call of the
      // run ever waits for the watchdog.
      if (!long_wait) CloseSides();
      for (Asked& a : ask) {
        std::string line = Ask(a.watched);
        if (line.empty()) continue;
        {
          std::lock_guard<std::mutex> relock(mu_);
          // Told only while the thread is still in the same wait.
          if (std::find(slots_.begin(), slots_.end(), a.slot) == slots_.end() ||
              a.slot->wait.load() != a.wait)
            continue;
          a.slot->told = a.wait;
        }
        // Written without the watchdog's lock: a stream that blocks holds
        // up only the watchdog and the writers of that stream, never a call
        // that lists its thread. The progress line on it is taken away
        // first and drawn again after.
        WriteLine(stderr, line);
      }
      lock.lock();
    }
    lock.unlock();
    CloseSides();
  }

  PGconn* SideFor(const std::string& target) {
    Side& s = sides_[target];
    if (s.conn) {
      if (PQstatus(s.conn) == CONNECTION_OK) return s.conn;
      PQfinish(s.conn);
      s.conn = nullptr;
      s.failed_at = Clock::now();
      return nullptr;
    }
    if (s.failed_at != Clock::time_point{} && Clock::now() - s.failed_at < kRetryConnectAfter)
      return nullptr;
    // Later keywords win over the target's own, so the side connection
    // names itself and never waits long to connect.
    const char* keys[] = {"dbname", "application_name", "connect_timeout", nullptr};
    const char* values[] = {target.c_str(), "kvalt lock watch", "3", nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (!c || PQstatus(c) != CONNECTION_OK) {
      PQfinish(c);
      s.failed_at = Clock::now();
      return nullptr;
    }
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    // Its questions read the server's own views, which take no lock a run
    // could hold; a server too busy to answer is not waited for.
    PQclear(PQexec(c, "SET statement_timeout = '2s'"));
    s.conn = c;
    return c;
  }

  void CloseSides() {
    for (auto& [target, s] : sides_) PQfinish(s.conn);
    sides_.clear();
  }

  // The line for a wait of the watched connection's session, empty when it
  // waits for no lock or the server could not be asked: a failure here is
  // silent, since the wait itself still ends in the run's own error.
  std::string Ask(const Watched& w) {
    PGconn* c = SideFor(w.target);
    if (!c) return {};
    static const char* const kQuestion =
        "SELECT a.wait_event_type, "
        "(SELECT string_agg(DISTINCT upper(r.relname::text), ', ') "
        "FROM pg_catalog.pg_locks l JOIN pg_catalog.pg_class r ON r.oid = l.relation "
        "WHERE l.pid = a.pid AND l.locktype IN ('relation', 'tuple') "
        "AND (NOT l.granted OR l.locktype = 'tuple') AND l.database = "
        "(SELECT d.oid FROM pg_catalog.pg_database d WHERE d.datname = current_database())), "
        "cardinality(pg_catalog.pg_blocking_pids(a.pid)), b.pid, b.application_name "
        "FROM pg_catalog.pg_stat_activity a LEFT JOIN LATERAL (SELECT s.pid, s.application_name "
        "FROM pg_catalog.pg_stat_activity s WHERE s.pid = ANY "
        "(pg_catalog.pg_blocking_pids(a.pid)) ORDER BY s.pid LIMIT 1) b ON true "
        "WHERE a.pid = $1";
    const std::string pid = std::to_string(w.pid);
    const char* params[] = {pid.c_str()};
    PGresult* r = PQexecParams(c, kQuestion, 1, nullptr, params, nullptr, nullptr, 0);
    std::string line;
    if (r && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
        std::string_view(PQgetvalue(r, 0, 0)) == "Lock") {
      LockWaitFacts f;
      f.tables = PQgetvalue(r, 0, 1);
      f.holders = std::atoi(PQgetvalue(r, 0, 2));
      f.first_holder = std::atoi(PQgetvalue(r, 0, 3));
      f.application = PQgetvalue(r, 0, 4);
      f.bound = w.bound;
      line = LockWaitLine(f);
    }
    PQclear(r);
    return line;
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stopped_ = false;
  std::vector<Slot*> slots_;
  std::map<PGconn*, Watched> watched_;
  std::map<std::string, Side> sides_;  // the watchdog thread's alone
  static inline std::atomic<Watchdog*> made_{nullptr};
};

// Stops the watchdog when the process ends normally.
struct StopAtExit {
  ~StopAtExit() {
    if (Watchdog* w = Watchdog::Made()) w->Stop();
  }
} stop_at_exit;

std::atomic<uint64_t> next_wait{1};

struct ThreadSlot {
  Slot slot;
  bool listed = false;
  ~ThreadSlot() {
    if (listed) Watchdog::Get().Unlist(&slot);
  }
};
thread_local ThreadSlot thread_slot;

}  // namespace

Blocked::Blocked(PGconn* c) {
  ThreadSlot& t = thread_slot;
  if (t.slot.depth++ > 0) return;
  if (!t.listed) {
    Watchdog::Get().List(&t.slot);
    t.listed = true;
  }
  t.slot.conn.store(c);
  t.slot.since.store(Clock::now().time_since_epoch().count());
  t.slot.wait.store(next_wait.fetch_add(1));
}

Blocked::~Blocked() {
  ThreadSlot& t = thread_slot;
  if (--t.slot.depth > 0) return;
  t.slot.wait.store(0);
}

void Watch(PGconn* c, const std::string& target, const std::string& lock_timeout) {
  Watchdog::Get().Watch(c, {target, PQbackendPID(c), LockTimeoutWords(lock_timeout)});
}

void Unwatch(PGconn* c) {
  Watchdog::Get().Unwatch(c);
}

std::string LockTimeoutWords(std::string_view shown) {
  std::size_t digits = 0;
  while (digits < shown.size() && shown[digits] >= '0' && shown[digits] <= '9') ++digits;
  const std::string_view unit = shown.substr(digits);
  long long ms = -1;
  if (digits > 0 && digits <= 12) {
    const long long n = std::atoll(std::string(shown.substr(0, digits)).c_str());
    if (unit.empty() || unit == "ms")
      ms = n;
    else if (unit == "s")
      ms = n * 1000;
    else if (unit == "min")
      ms = n * 60'000;
    else if (unit == "h")
      ms = n * 3'600'000;
    else if (unit == "d")
      ms = n * 86'400'000;
  }
  if (ms == 0) return "with no time limit: lock_timeout is 0";
  if (ms < 0) return "for as long as its lock_timeout of " + std::string(shown) + " lets it";
  if (ms < 1000) return "for about " + std::to_string(ms) + " ms at most";
  return "for about " + std::to_string((ms + 500) / 1000) + " s at most";
}

std::string LockWaitLine(const LockWaitFacts& f) {
  std::string holder;
  if (f.holders <= 0 || f.first_holder <= 0) {
    holder = "another connection holds";
  } else {
    std::string who = "server process " + std::to_string(f.first_holder);
    if (!f.application.empty()) who += ", " + f.application;
    if (f.holders == 1)
      holder = "another connection (" + who + ") holds";
    else
      holder =
          "other connections (" + who + ", and " + std::to_string(f.holders - 1) + " more) hold";
  }
  std::string line = "kvalt: waiting for a lock " + holder;
  if (!f.tables.empty())
    line += (f.tables.find(',') == std::string::npos ? " on table " : " on tables ") + f.tables;
  return line + " (" + f.bound + ")";
}

}  // namespace kvalt::postgres
