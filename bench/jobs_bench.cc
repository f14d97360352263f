// The PostgreSQL forward close of one generated payroll by 1, 2, 4 and 8
// workers (kvalt close --jobs N): loans a second, the speed-up over one
// worker, and the CPU of the command and of the server sessions serving it.
// Each run gets the same payroll afresh in a schema of its own, loaded by
// kvalt demo; the runs of each size alternate, so a busy minute of the
// shared machine weighs on every worker count alike. With --network each
// close runs also through the relay on 127.0.0.1 (relay.h), with no delay
// (plain TCP) and with a delay each way, beside the unix socket.
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay.h"

namespace {

using Steady = std::chrono::steady_clock;

// Rebuilds a schema, loads it with one child process and times a second one closing it, for each
// size, round and worker count in turn. While the close runs, a sampling thread polls the server
// for sessions whose application name equals the schema name and reads their CPU from /proc. Rate,
// command CPU and server CPU gather per worker count, and once a size's rounds are over their
// medians are printed. Any failed step ends the program at once with status 1, so a table row
// never rests on a partial set of runs.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "jobs_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs the command, waits, and gives its status, wall time and CPU.
struct Ran {
  // Stays -1 when the child was ended by a signal, so a caller testing for 0 counts that as a
  // failure too.
  int status = -1;
  double seconds = 0, cpu = 0;
};
Ran Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the child's execv; execv needs the null entry at
  // the end.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Steady::now();
  // Text still buffered at the fork would be copied into the child, whose freopen would then write
  // it a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::getenv("JOBS_BENCH_VERBOSE")) {
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    }
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffers inherited from the
    // parent, and 127 reaches the caller as a nonzero status.
    _exit(127);
  }
  int st = 0;
  rusage ru = {};
  // wait4 reaps the child and gives its own usage, where getrusage would add up the children of
  // all earlier runs.
  if (wait4(pid, &st, 0, &ru) != pid) Die("wait4");
  Ran r;
  r.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // User plus system time: 1 s 250000 us and 0 s 500000 us give 1 + 0.75 = 1.75.
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return r;
}

// The CPU seconds a server session's process has used, from /proc (the
// server runs on this machine: the sockets are local).
double ProcessCpu(int pid) {
  // A session that has already ended leaves no file to read; the text is then empty and the result
  // is -1, which Sample ignores.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one. Two characters on is the state, field 3, which is why the loop
  // starts at 3.
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) {
      stime = std::atof(field.c_str());
      break;
    }
  }
  // The fields count clock ticks: at 100 a second, 250 user and 50 system ticks make 3 s.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Watches the sessions the command opens on the database (by their
// application name) and keeps each one's last CPU reading: a session ends
// with its connection, so it is read every few milliseconds while it runs.
class ServerCpu {
 public:
  ServerCpu(const std::string& conninfo, const std::string& schema)
      : conn_(PQconnectdb(conninfo.c_str())), schema_(schema) {
    if (PQstatus(conn_) != CONNECTION_OK) Die(PQerrorMessage(conn_));
  }
  ~ServerCpu() { PQfinish(conn_); }
  // Each Start needs its Stop before the object goes, as destroying a running std::thread
  // terminates the program. Between the two, conn_ and last_ belong to the sampling thread alone,
  // so neither has a lock.
  void Start() {
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  double Stop() {
    stop_ = true;
    // The join must come before last_ is read. CPU used after a session's last sample is not in
    // the total.
    thread_.join();
    double total = 0;
    for (const auto& [pid, cpu] : last_) total += cpu;
    last_.clear();
    return total;
  }

 private:
  void Sample() {
    const std::string sql =
        "SELECT pid FROM pg_stat_activity WHERE application_name = '" + schema_ + "'";
    PGresult* r = PQexec(conn_, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK)
      for (int i = 0; i < PQntuples(r); ++i) {
        const int pid = std::atoi(PQgetvalue(r, i, 0));
        const double cpu = ProcessCpu(pid);
        // Readings are cumulative per process, so the largest is the latest; a new pid starts from
        // 0.
        if (cpu >= 0) last_[pid] = std::max(last_[pid], cpu);
      }
    PQclear(r);
  }

  PGconn* conn_;
  std::string schema_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::map<int, double> last_;
};

// Several statements in one string run as one transaction, and the result checked is that of the
// last one run, or of the one that failed.
void Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  const std::string e = ok ? "" : PQerrorMessage(c);
  PQclear(r);
  if (!ok) Die(sql + ": " + e);
}

// One entry per round in each vector, for a single worker count and size.
struct Figures {
  std::vector<double> rate, cpu, server;
};

// How the command reaches the server: directly, or through a relay.
struct Link {
  std::string name;
  std::unique_ptr<kvalt::bench::Relay> relay;
  // Over TCP libpq would ask for TLS and GSS encryption first: on a link to
  // a local server that is only CPU.
  std::string Target(const std::string& pg) const {
    if (!relay) return pg;
    return pg + " host=127.0.0.1 hostaddr=127.0.0.1 port=" + std::to_string(relay->port()) +
           " sslmode=disable gssencmode=disable";
  }
};

// Where the relay joins the server: the unix socket `c` came through, or
// its host:port.
std::string Far(PGconn* c) {
  const std::string host = PQhost(c) ? PQhost(c) : "", port = PQport(c) ? PQport(c) : "";
  const std::string p = port.empty() ? "5432" : port;
  if (host.empty()) return "/var/run/postgresql/.s.PGSQL." + p;
  if (host.front() == '/') return host + "/.s.PGSQL." + p;
  return host + ":" + p;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kvalt = "build/release/kvalt", pg;
  std::vector<int> sizes, jobs = {1, 2, 4, 8};
  int rounds = 3;
  bool network = false;
  double delay_ms = 0.25;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--kvalt") kvalt = next();
    else if (a == "--pg") pg = next();
    else if (a == "--loans") sizes.push_back(std::atoi(next().c_str()));
    else if (a == "--rounds") rounds = std::atoi(next().c_str());
    else if (a == "--network")
      network = true;
    else if (a == "--delay-ms") {
      const std::string v = next();
      char* end = nullptr;
      delay_ms = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end || !(delay_ms >= 0) || delay_ms > 1000)
        Die("--delay-ms takes milliseconds from 0 to 1000, not " + v);
    } else if (a == "--jobs") {
      jobs.clear();
      std::stringstream in(next());
      for (std::string j; std::getline(in, j, ',');) jobs.push_back(std::atoi(j.c_str()));
    } else
      Die("unknown option " + a +
          " (--kvalt PATH, --pg CONNINFO, --loans N (repeatable), --rounds N, --jobs 1,2,4,"
          " --network [--delay-ms MS]: also through a relay on 127.0.0.1 with no delay"
          " and with MS each way, 0.25 by default)");
  }
  if (pg.empty() && std::getenv("KVALT_BENCH_PG")) pg = std::getenv("KVALT_BENCH_PG");
  if (pg.empty()) Die("give --pg CONNINFO (or KVALT_BENCH_PG): the benchmark is PostgreSQL's");
  if (sizes.empty()) sizes = {10000};
  PGconn* admin = PQconnectdb(pg.c_str());
  if (PQstatus(admin) != CONNECTION_OK) Die(PQerrorMessage(admin));
  Exec(admin, "SET client_min_messages = warning");
  const std::string schema = "kvbench_jobs_" + std::to_string(getpid());
  std::vector<Link> links;
  links.push_back({"unix socket", nullptr});
  if (network) {
    for (double ms : {0.0, delay_ms}) {
      char name[64];
      std::snprintf(name, sizeof name, ms == 0 ? "TCP (relay, no delay)" : "relay %.3g ms each way",
                    ms);
      Link l{name, std::make_unique<kvalt::bench::Relay>(
                       Far(admin), std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6)))};
      if (std::string e = l.relay->Start(); !e.empty()) Die(e);
      links.push_back(std::move(l));
    }
  }

  std::printf("PostgreSQL forward close by N workers (kvalt close --jobs N), %d rounds, %u cores\n",
              rounds, std::thread::hardware_concurrency());
  std::printf("%-24s %8s %5s %18s %9s %16s %16s %15s\n", "link", "loans", "jobs", "loans/s (range)",
              "speed-up", "command CPU s", "server CPU s", "server ms/loan");
  for (int loans : sizes) {
    std::map<std::pair<std::size_t, int>, Figures> by_jobs;
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t li = 0; li < links.size(); ++li)
        for (int j : jobs) {
          Exec(admin, "DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
          const std::string target =
              pg + " options='-c search_path=" + schema + "' application_name=" + schema;
          const Ran demo =
              Run({kvalt, "demo", "--db", target, "--loans", std::to_string(loans), "--seed", "1"});
          if (demo.status != 0) Die("kvalt demo failed");
          Exec(admin, "ANALYZE");
          ServerCpu server(pg, schema);
          server.Start();
          const std::string db = links[li].Target(target);
          const Ran close = Run({kvalt, "close", "--db", db, "--process", "CIERRE01",
                                 "--payroll-type", "01", "--payroll-class", "01", "--year", "2026",
                                 "--month", "12", "--period", "1", "--quiet", "--on-error", "stop",
                                 "--jobs", std::to_string(j)});
          const double server_cpu = server.Stop();
          if (close.status != 0) Die("the close with --jobs " + std::to_string(j) + " failed");
          Figures& f = by_jobs[{li, j}];
          f.rate.push_back(loans / close.seconds);
          f.cpu.push_back(close.cpu);
          f.server.push_back(server_cpu);
        }
    }
    for (std::size_t li = 0; li < links.size(); ++li) {
      auto& first = by_jobs[{li, jobs[0]}].rate;
      std::sort(first.begin(), first.end());
      const double base = first[first.size() / 2];
      for (int j : jobs) {
        Figures& f = by_jobs[{li, j}];
        std::sort(f.rate.begin(), f.rate.end());
        std::sort(f.cpu.begin(), f.cpu.end());
        std::sort(f.server.begin(), f.server.end());
        const double median = f.rate[f.rate.size() / 2];
        char range[64];
        std::snprintf(range, sizeof range, "%.0f (%.0f-%.0f)", median, f.rate.front(),
                      f.rate.back());
        const double server_cpu = f.server[f.server.size() / 2];
        std::printf("%-24s %8d %5d %18s %8.2fx %16.2f %16.2f %15.3f\n", links[li].name.c_str(),
                    loans, j, range, median / base, f.cpu[f.cpu.size() / 2], server_cpu,
                    server_cpu * 1e3 / loans);
        std::fflush(stdout);
      }
    }
  }
  for (Link& l : links)
    if (l.relay) {
      l.relay->Stop();
      if (std::string e = l.relay->failure(); !e.empty()) Die(e);
    }
  Exec(admin, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  PQfinish(admin);
  return 0;
}
