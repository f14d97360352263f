// The kvalt command: creates the tables, manages settings, and hosts a close
// or its reversal the way a payroll host does, by loading the host rows,
// attaching its context and calling KVALT.
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/backend.h"
#include "host/console.h"
#include "host/demo.h"
#include "host/host_rows.h"
#include "kvalt/kvalt.h"

namespace {

using namespace kvalt;

constexpr int kExitStopped = 1;
constexpr int kExitSetup = 2;
constexpr const char* kDbHelp =
    "database: a SQLite file, or a PostgreSQL connection string (postgresql://... or "
    "host=... dbname=...)";

std::string LoginName() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  return "kvalt";
}

int SetupError(const std::string& text) {
  std::fprintf(stderr, "kvalt: %s\n", text.c_str());
  return kExitSetup;
}

// Settings as the close reads them, with the trace switch forced on for
// this run only when --trace is given.
class RunSettings final : public Settings {
 public:
  RunSettings(Settings& inner, bool trace) : inner_(inner), trace_(trace) {}
  std::string LEERVSV(std::string_view name, uint8_t flags, std::string_view description,
                      std::string_view type, std::string_view default_value) override {
    std::string v = inner_.LEERVSV(name, flags, description, type, default_value);
    if (trace_ && name == "TOLVA:Debug") return "1";
    return v;
  }

 private:
  Settings& inner_;
  bool trace_;
};

struct Options {
  std::string db;
  CloseRequest request;
  bool trace = false;
  bool quiet = false;
  std::string on_error = "ask";
};

void AddCloseOptions(CLI::App* cmd, Options& o) {
  cmd->add_option("--db", o.db, kDbHelp)->required();
  cmd->add_option("--process", o.request.process, "close-process code (PCI.PROCESO)")
      ->required();
  cmd->add_option("--payroll-type", o.request.payroll_type, "payroll type (GLO.TIPO_NOM)")
      ->required();
  cmd->add_option("--payroll-class", o.request.payroll_class, "payroll class (GLO.CLASE_NOM)")
      ->required();
  cmd->add_option("--year", o.request.year, "year of the period (GLO.ANO)")->required();
  cmd->add_option("--month", o.request.month, "month of the period (GLO.MES)")->required();
  cmd->add_option("--period", o.request.period, "period within the month (GLO.PRD)")
      ->required();
  cmd->add_option("--user", o.request.user, "user named in the journal (default: login name)");
  cmd->add_option("--kind", o.request.kind, "host payroll kind GLO.TIPNMN")
      ->default_val("N");
  cmd->add_flag("--trace", o.trace, "write trace lines for this run (TOLVA:Debug on)");
  cmd->add_option("--on-error", o.on_error,
                  "when a step fails: ask (on a terminal), stop, or continue")
      ->check(CLI::IsMember({"ask", "stop", "continue"}))
      ->default_val("ask");
  cmd->add_flag("--quiet", o.quiet, "no progress display");
}

int RunClose(Options& o, bool reverse) {
  o.request.reverse = reverse;
  if (o.request.user.empty()) o.request.user = LoginName();
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenDatabase(o.db, records, OpenMode::kExisting, error);
  if (!backend) return SetupError(error);
  if (std::string e = backend->CheckSchema(); !e.empty()) return SetupError(e);

  Globals glo{};
  ClearGlobals(glo);
  if (std::string e = PrepareHostRows(backend->tables(), records, glo, o.request); !e.empty())
    return SetupError(e);

  OnError policy = o.on_error == "stop"       ? OnError::kStop
                   : o.on_error == "continue" ? OnError::kContinue
                                              : OnError::kAsk;
  TerminalConsole console(policy, o.quiet);
  RunSettings settings(backend->settings(), o.trace);
  SystemClock clock;
  RunReport report;

  HostContext ctx;
  ctx.glo = &glo;
  ctx.records = &records;
  ctx.tables = &backend->tables();
  ctx.console = &console;
  ctx.settings = &settings;
  ctx.clock = &clock;
  ctx.report = &report;

  auto start = std::chrono::steady_clock::now();
  kvalt_attach(&ctx);
  KVALT();
  kvalt_detach();
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  console.Finish();

  if (std::string e = backend->settings().LastError(); !e.empty())
    std::fprintf(stderr, "kvalt: warning: %s (the trace switch was read as off)\n", e.c_str());
  if (!report.failure.empty()) std::fprintf(stderr, "kvalt: %s\n", report.failure.c_str());
  // A run whose database went away midway did not finish, whatever it
  // reported before.
  const std::string broken = backend->Broken();
  if (!broken.empty()) std::fprintf(stderr, "kvalt: %s\n", broken.c_str());

  std::string summary = std::string(reverse ? "reversal" : "close") + " of process " +
                        o.request.process + ", payroll " + o.request.payroll_type + "/" +
                        o.request.payroll_class + ", period " + o.request.year + "/" +
                        o.request.month + "/" + o.request.period;
  summary += report.ended_by_user || !broken.empty() ? " ended before its finish" : " finished";
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, " in %.2f s", secs);
  summary += elapsed;
  std::printf("%s\n", summary.c_str());
  std::printf("journal entries written:");
  if (report.journal_entries.empty()) std::printf(" none");
  for (const auto& [kind, n] : report.journal_entries)
    std::printf(" %s %lld", kind.c_str(), static_cast<long long>(n));
  std::printf("\n");
  if (!reverse && !report.reverse) {
    std::printf("loans: %lld processed, %lld changed, %lld removed as paid off, %lld removed "
                "for an inactive employee\n",
                static_cast<long long>(report.loans_processed),
                static_cast<long long>(report.loans_changed),
                static_cast<long long>(report.loans_paid_off),
                static_cast<long long>(report.loans_inactive));
    std::printf("installments: %lld changed, %lld added\n",
                static_cast<long long>(report.installments_changed),
                static_cast<long long>(report.installments_added));
    std::printf("loan account rows: %lld created, %lld increased; loans of other payrolls "
                "marked: %lld\n",
                static_cast<long long>(report.account_rows_created),
                static_cast<long long>(report.account_rows_updated),
                static_cast<long long>(report.loans_marked));
  } else {
    auto by_kind = [](const char* what, const std::map<std::string, int64_t>& m) {
      std::printf("%s:", what);
      if (m.empty()) std::printf(" none");
      for (const auto& [kind, n] : m) std::printf(" %s %lld", kind.c_str(), static_cast<long long>(n));
      std::printf("\n");
    };
    by_kind("journal entries undone", report.journal_undone);
    by_kind("journal entries passed over (row missing or already back)", report.journal_passed_over);
    if (report.journal_other_kinds > 0)
      std::printf("journal entries of other kinds left in place: %lld\n",
                  static_cast<long long>(report.journal_other_kinds));
    if (report.journal_kept)
      std::printf("the period's journal could not be read: nothing was undone, entries kept\n");
  }
  if (report.journal_retries > 0)
    std::printf("journal inserts stamped again: %lld\n",
                static_cast<long long>(report.journal_retries));
  if (console.stops() > 0) std::printf("steps that failed: %d\n", console.stops());
  return report.ended_by_user || !report.failure.empty() || !broken.empty() ? kExitStopped : 0;
}

int RunInit(const std::string& db) {
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenDatabase(db, records, OpenMode::kCreate, error);
  if (!backend) return SetupError(error);
  if (std::string e = backend->CreateSchema(); !e.empty()) return SetupError(e);
  std::printf("tables created in %s\n", backend->Describe().c_str());
  return 0;
}

int RunDemo(const DemoRequest& q, const std::string& program) {
  auto start = std::chrono::steady_clock::now();
  DemoResult result;
  if (std::string e = MakeDemo(q, result); !e.empty()) return SetupError(e);
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("demo payroll written to %s in %.2f s:", q.db.c_str(), secs);
  for (const auto& [table, n] : result.rows)
    std::printf(" %s %lld", table.c_str(), static_cast<long long>(n));
  std::printf("\n");
  const DemoPeriod& p = result.period;
  std::string args = " --db " + q.db + " --process " + p.process + " --payroll-type " +
                     p.payroll_type + " --payroll-class " + p.payroll_class + " --year " +
                     p.year + " --month " + p.month + " --period " + p.period;
  std::printf("close its period with:\n  %s close%s\n", program.c_str(), args.c_str());
  std::printf("and undo that close with:\n  %s reverse%s\n", program.c_str(), args.c_str());
  return 0;
}

int RunSettingsCommand(const std::string& db, const std::string& name,
                       const std::string* value) {
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenDatabase(db, records, OpenMode::kExisting, error);
  if (!backend) return SetupError(error);
  if (std::string e = backend->CheckSchema(); !e.empty()) return SetupError(e);
  if (value) {
    if (std::string e = backend->settings().Set(name, *value); !e.empty()) return SetupError(e);
    std::printf("%s = %s\n", name.c_str(), value->c_str());
    return 0;
  }
  auto v = backend->settings().Get(name);
  if (!backend->settings().LastError().empty())
    return SetupError(backend->settings().LastError());
  if (!v) {
    std::fprintf(stderr, "kvalt: setting %s is not set\n", name.c_str());
    return kExitStopped;
  }
  std::printf("%s\n", v->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kvalt: the loan step of a payroll period close"};
  app.require_subcommand(1);

  std::string init_db;
  auto* init = app.add_subcommand("init", "create the tables in a new or existing database");
  init->add_option("--db", init_db, kDbHelp)->required();

  DemoRequest demo_request;
  auto* demo = app.add_subcommand("demo", "create a demo payroll with one period to close");
  demo->add_option("--db", demo_request.db, "SQLite database file (new)")->required();
  demo->add_option("--loans", demo_request.loans, "number of loans")
      ->default_val(demo_request.loans)
      ->check(CLI::Range(int64_t{1}, int64_t{100'000'000}));
  demo->add_option("--seed", demo_request.seed, "seed of the generator")
      ->default_val(demo_request.seed);

  Options close_opts, reverse_opts;
  auto* close = app.add_subcommand("close", "close the loans of a payroll period");
  AddCloseOptions(close, close_opts);
  auto* reverse = app.add_subcommand("reverse", "undo the close of a payroll period");
  AddCloseOptions(reverse, reverse_opts);

  std::string set_db, set_name, set_value, get_db, get_name;
  auto* settings = app.add_subcommand("settings", "read or change a named setting");
  settings->require_subcommand(1);
  auto* get = settings->add_subcommand("get", "show a setting's value");
  get->add_option("--db", get_db, kDbHelp)->required();
  get->add_option("name", get_name, "setting name, e.g. TOLVA:Debug")->required();
  auto* set = settings->add_subcommand("set", "change a setting's value");
  set->add_option("--db", set_db, kDbHelp)->required();
  set->add_option("name", set_name, "setting name, e.g. TOLVA:Debug")->required();
  set->add_option("value", set_value, "new value")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : kExitSetup;
  }

  if (*init) return RunInit(init_db);
  if (*demo) return RunDemo(demo_request, argv[0]);
  if (*close) return RunClose(close_opts, false);
  if (*reverse) return RunClose(reverse_opts, true);
  if (*get) return RunSettingsCommand(get_db, get_name, nullptr);
  if (*set) return RunSettingsCommand(set_db, set_name, &set_value);
  return kExitSetup;
}
