// Two closes of different payrolls at the same time on one database, each
// by its own kvalt process: both finish, every journal entry of each is
// stored under a stamp of its own, and reversing one leaves the other's
// changes as its close left them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "payroll.h"
#include "snapshot.h"

extern char** environ;

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

struct Payroll {
  std::string process, type, klass, prefix;
};
const Payroll kA{"CIERRE-A", "01", "01", "A-"};
const Payroll kB{"CIERRE-B", "02", "02", "B-"};

// A kvalt command running in a process of its own, its output kept in a file.
class Command {
 public:
  Command(const std::vector<std::string>& args, const fs::path& output) : output_(output) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KVALT_COMMAND));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, KVALT_COMMAND, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // The exit status; -1 when the process could not start, was killed, or
  // had not ended after two minutes (it is then killed: a hang fails the
  // test instead of stalling the suite).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int i = 0; i < 12000; ++i) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    return -1;
  }
  std::string Output() const {
    std::ifstream in(output_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
};

class ConcurrentCloseTest : public PayrollScenario {
 protected:
  static constexpr int kLoans = 40;

  void SetUp() override {
    PayrollScenario::SetUp();
    dir_ = fs::temp_directory_path() /
           ("kvalt-concurrent-" + std::to_string(getpid()) + "-" + GetParam());
    fs::create_directories(dir_);
    Parameters("S", "G");
    Concepts("C1", "K01", "I01");
    for (const Payroll* p : {&kA, &kB}) Seed(*p);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    PayrollScenario::TearDown();
  }

  // Loans that the close changes in every way it journals: installments
  // paid, the loan posted, the period's account row added.
  void Seed(const Payroll& p) {
    Calendar("2026", "12", "1", "2026-12-01", "2026-12-15", p.type, p.klass);
    for (int i = 1; i <= kLoans; ++i) {
      const std::string emp = p.prefix + "E" + std::to_string(i);
      const std::string loan = p.prefix + "P" + std::to_string(i);
      Employee(emp, p.type, p.klass);
      Loan(emp, loan, "C1", 1000, 100, 1000);
      for (const char* cuota : {"001", "002"})
        Exec("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P, CONCEPTO, FECHA, VALOR, TP_CUOTA) "
             "VALUES (" + Q(emp) + ", " + Q(loan) + ", '" + cuota + "', 'K01', '2026-0" +
             cuota[2] + "-15', 300, '1')");
      for (const char* concepto : {"K01", "I01"})
        Exec("INSERT INTO MLQ (EMPLEADO, CONCEPTO, VALOR, N_PRESTAMO, CPTO_ASOC, ESTADO, TIPO_NOM, "
             "CLASE_NOM, ANO, MES, PERIODO) VALUES (" + Q(emp) + ", '" + concepto + "', 50, " +
             Q(loan) + ", '', ' ', " + Q(p.type) + ", " + Q(p.klass) + ", '2026', '12', '1')");
    }
  }

  std::vector<std::string> Args(const std::string& verb, const Payroll& p) {
    return {verb, "--db", target_, "--process", p.process, "--payroll-type", p.type,
            "--payroll-class", p.klass, "--year", "2026", "--month", "12", "--period", "1",
            "--user", "ana", "--on-error", "stop", "--quiet"};
  }

  // The rows of one payroll: journal entries by their process, other rows
  // by their employee; "" takes the rows of neither.
  static Snapshot Part(const Snapshot& s, const std::string& owner) {
    auto owned = [](const std::string& table, const std::map<std::string, std::string>& row) {
      for (const Payroll* p : {&kA, &kB}) {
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

  // Journal entries each command says it wrote, summed over the kinds.
  static int64_t Reported(const std::string& output) {
    std::istringstream in(output.substr(output.find("journal entries written:") + 24));
    std::string line;
    std::getline(in, line);
    std::istringstream words(line);
    std::string kind;
    int64_t n = 0, total = 0;
    while (words >> kind >> n) total += n;
    return total;
  }

  Snapshot Take() { return SnapshotTaker(*backend).Take(ReversalResidue()); }

  fs::path dir_;
};

TEST_P(ConcurrentCloseTest, TwoPayrollsClosedAtOnceAndOneReversed) {
  const Snapshot before = Take();
  {
    Command a(Args("close", kA), dir_ / "a.txt");
    Command b(Args("close", kB), dir_ / "b.txt");
    EXPECT_EQ(a.Wait(), 0) << a.Output();
    EXPECT_EQ(b.Wait(), 0) << b.Output();
    for (const Command* c : {&a, &b}) EXPECT_NE(c->Output().find(" finished in "), std::string::npos);

    // Every entry each close wrote is stored, each under a stamp of its own.
    EXPECT_EQ(Count("PCID", "PROCESO = " + Q(kA.process)), Reported(a.Output())) << a.Output();
    EXPECT_EQ(Count("PCID", "PROCESO = " + Q(kB.process)), Reported(b.Output())) << b.Output();
    EXPECT_EQ(Value("SELECT COUNT(DISTINCT CNSPCID) FROM PCID"), std::to_string(Count("PCID")));
    EXPECT_GE(Count("PCID", "PROCESO = " + Q(kA.process) + " AND CIERREDE = 'PUTLIB'"), kLoans);
  }
  const Snapshot closed = Take();
  // Both closes did change their own payroll, and only it.
  EXPECT_NE(Differences(Part(before, kA.prefix), Part(closed, kA.prefix)), "");
  EXPECT_NE(Differences(Part(before, kB.prefix), Part(closed, kB.prefix)), "");
  EXPECT_EQ(Differences(Part(before, ""), Part(closed, "")), "");

  // Reversing A gives A its rows back and leaves B's as B's close left them.
  Command reverse(Args("reverse", kA), dir_ / "reverse.txt");
  EXPECT_EQ(reverse.Wait(), 0) << reverse.Output();
  const Snapshot after = Take();
  EXPECT_EQ(Differences(Part(before, kA.prefix), Part(after, kA.prefix)), "");
  EXPECT_EQ(Differences(Part(closed, kB.prefix), Part(after, kB.prefix)), "");
  EXPECT_EQ(Differences(Part(before, ""), Part(after, "")), "");
}

KVALT_SCENARIOS(ConcurrentCloseTest);

}  // namespace
}  // namespace kvalt::testing
