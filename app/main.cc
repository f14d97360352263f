// The kvalt command: creates the tables, manages settings, hosts a close or
// its reversal the way a payroll host does (src/host/close_command.cc), and
// shows the journal, the trace log and the consistency checks.
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/open.h"
#include "admin/close_command.h"
#include "admin/consistency_check.h"
#include "admin/demo.h"
#include "admin/exit_status.h"
#include "admin/parallel_close.h"
#include "host/host_rows.h"
#include "admin/journal_view.h"
#include "admin/trace_view.h"
#include "kvalt/kit.h"

namespace {

using namespace kvalt;

constexpr const char* kDbHelp =
    "database: a SQLite file, or a PostgreSQL connection string (postgresql://... or "
    "host=... dbname=...)";

std::string LoginName() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  return "kvalt";
}

// Refuses a value that is not a whole number, naming the value, before any
// range check words it as out of range.
const CLI::Validator kNumber(
    [](std::string& v) -> std::string {
      std::size_t i = !v.empty() && (v[0] == '-' || v[0] == '+') ? 1 : 0;
      if (i == v.size()) return v + " is not a number";
      for (; i < v.size(); ++i)
        if (v[i] < '0' || v[i] > '9') return v + " is not a number";
      return {};
    },
    "", "number");

bool AllDigits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

// Year, month and period are text in the calendar, but always numbers:
// anything else could never name a period, so it is refused in plain words
// rather than by a column's width.
const CLI::Validator kYear(
    [](std::string& v) -> std::string {
      return AllDigits(v) && v.size() == 4 ? "" : v + " is not a year (four digits, e.g. 2026)";
    },
    "", "year");
const CLI::Validator kMonth(
    [](std::string& v) -> std::string {
      if (AllDigits(v) && v.size() <= 2 && std::stoi(v) >= 1 && std::stoi(v) <= 12) return {};
      return v + " is not a month (a number from 1 to 12)";
    },
    "", "month");
const CLI::Validator kPeriod(
    [](std::string& v) -> std::string {
      return AllDigits(v) && v.size() <= 2 ? "" : v + " is not a period (a number, e.g. 1)";
    },
    "", "period");

struct Options {
  CloseCommand command;
};

void AddPeriodOptions(CLI::App* cmd, CloseRequest& q, bool required) {
  auto opt = [&](const char* name, std::string& v, const char* help) {
    auto* o = cmd->add_option(name, v, help);
    if (required) o->required();
    return o;
  };
  opt("--payroll-type", q.payroll_type, "payroll type (GLO.TIPO_NOM)");
  opt("--payroll-class", q.payroll_class, "payroll class (GLO.CLASE_NOM)");
  opt("--year", q.year, "year of the period (GLO.ANO)")->check(kYear);
  opt("--month", q.month, "month of the period (GLO.MES)")->check(kMonth);
  opt("--period", q.period, "period within the month (GLO.PRD)")->check(kPeriod);
}

void AddCloseOptions(CLI::App* cmd, Options& o, bool forward) {
  CloseCommand& c = o.command;
  cmd->add_option("--db", c.db, kDbHelp)->required();
  cmd->add_option("--process", c.request.process, "close-process code (PCI.PROCESO)")->required();
  AddPeriodOptions(cmd, c.request, true);
  cmd->add_option("--user", c.request.user, "user named in the journal (default: login name)");
  cmd->add_option("--kind", c.request.kind, "host payroll kind GLO.TIPNMN")->default_val("N");
  cmd->add_flag("--trace", c.trace, "write trace lines for this run (TOLVA:Debug on)");
  cmd->add_option("--on-error", c.on_error,
                  "when a step fails: ask (on a terminal), stop, or continue")
      ->check(CLI::IsMember({"ask", "stop", "continue"}))
      ->default_val("ask");
  cmd->add_flag("--quiet", c.quiet, "no progress display");
  cmd->add_flag("--dry-run", c.dry_run,
                "run inside one transaction and roll it back: report what the run would do");
  cmd->add_option("--report", c.report_paths,
                  "write one line per loan touched to this file: CSV, or JSON when it ends in "
                  ".json (may be given twice)")
      ->allow_extra_args(false);
  if (forward) {
    cmd->add_flag("--again", c.again,
                  "close a period whose journal already holds an earlier finished close, on top "
                  "of it (refused after a close that did not finish: reverse that first)");
    cmd->add_flag("--resume", c.resume,
                  "close the loans that the period's last close did not close, when it ended "
                  "early or passed over loans: each loan once, as a run of its own");
    cmd->add_option("--jobs", c.jobs,
                    "close on N connections at once, each the loans of a share of the employees "
                    "(PostgreSQL; one on SQLite)")
        ->check(kNumber)
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
              // kNumber let it through: digits, perhaps signed, of any length.
              const bool fits = v.size() <= 3 && v[0] != '-' && std::stoi(v) >= 1 &&
                                std::stoi(v) <= 64;
              return fits ? "" : v + " is not a number of workers (1 to 64)";
            },
            "", "jobs"));
  }
  auto* partition =
      cmd->add_option_function<std::string>(
             "--partition",
             [&c](const std::string& v) {
               ParsePartition(v, c.partition_index, c.partition_count);
             },
             "close only partition K of N of the employees (K from 0 to N-1), so that N runs "
             "share the close")
          ->check(CLI::Validator(
              [](std::string& v) -> std::string {
                uint32_t k = 0, n = 0;
                return ParsePartition(v, k, n);
              },
              "", "K/N"));
  // A reversal takes the whole period: it takes the option only for the run
  // to refuse it in its own words, rather than as an option unknown.
  if (!forward) partition->group("");
}

// A close or reversal goes through the host kit, as any host's does: the
// command's options become the kit's request, its lines go to the
// process's own streams and the run catches the signals.
int RunClose(Options& o, bool reverse) {
  CloseCommand& c = o.command;
  if (c.request.user.empty()) c.request.user = LoginName();
  kvalt_request r;
  kvalt_request_init(&r);
  const CloseRequest& q = c.request;
  r.process = q.process.c_str();
  r.payroll_type = q.payroll_type.c_str();
  r.payroll_class = q.payroll_class.c_str();
  r.year = q.year.c_str();
  r.month = q.month.c_str();
  r.period = q.period.c_str();
  r.user = q.user.c_str();
  r.kind = q.kind.c_str();
  r.reverse = reverse;
  r.dry_run = c.dry_run;
  r.again = c.again;
  r.resume = c.resume;
  r.on_error = c.on_error == "continue" ? KVALT_ON_ERROR_CONTINUE
               : c.on_error == "stop"   ? KVALT_ON_ERROR_STOP
                                        : KVALT_ON_ERROR_ASK;
  r.trace = c.trace;
  r.quiet = c.quiet;
  r.jobs = static_cast<int32_t>(c.jobs);
  r.partition_index = static_cast<int32_t>(c.partition_index);
  r.partition_count = static_cast<int32_t>(c.partition_count);
  std::vector<const char*> reports;
  for (const std::string& p : c.report_paths) reports.push_back(p.c_str());
  r.report_paths = reports.data();
  r.report_count = static_cast<int32_t>(reports.size());
  r.standard_streams = 1;
  r.keep_messages = 0;
  r.catch_signals = 1;
  kvalt_result* result = nullptr;
  if (kvalt_run_target(c.db.c_str(), &r, &result) != KVALT_OK) return Refuse(kvalt_last_error());
  const int status = kvalt_result_status(result);
  kvalt_result_free(result);
  return status;
}

int RunInit(const std::string& db) {
  Records records{};
  ClearAll(records);
  if (std::string there = InitializedAlready(db, records); !there.empty()) {
    std::printf("every table is already in %s; nothing was changed\n", there.c_str());
    return 0;
  }
  ClearAll(records);
  std::string error;
  auto backend = OpenDatabase(db, records, OpenMode::kCreate, error);
  if (!backend) return Refuse(error);
  if (std::string e = backend->CreateSchema(); !e.empty()) return Refuse(e);
  std::printf("tables created in %s\n", backend->Describe().c_str());
  return 0;
}

int RunDemo(const DemoRequest& q, const std::string& program) {
  auto start = std::chrono::steady_clock::now();
  DemoResult result;
  if (std::string e = MakeDemo(q, result); !e.empty()) return Refuse(e);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("demo payroll written to %s in %.2f s:", result.target.c_str(), secs);
  for (const auto& [table, n] : result.rows)
    std::printf(" %s %lld", table.c_str(), static_cast<long long>(n));
  std::printf("\n");
  const DemoPeriod& p = result.period;
  // A connection string holds blanks and quotes: the shell gets it whole.
  std::string db = result.target;
  if (db.find_first_of(" '\"\\$`;&|<>()*?[]#~!") != std::string::npos) {
    std::string quoted = "'";
    for (char c : db) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    db = quoted + "'";
  }
  std::string args = " --db " + db + " --process " + p.process + " --payroll-type " +
                     p.payroll_type + " --payroll-class " + p.payroll_class + " --year " + p.year +
                     " --month " + p.month + " --period " + p.period;
  std::printf("close its period with:\n  %s close%s\n", program.c_str(), args.c_str());
  std::printf("and undo that close with:\n  %s reverse%s\n", program.c_str(), args.c_str());
  if (result.target_had_password)
    std::printf("(the password of --db is left out: give it as before, or keep it in "
                "PGPASSWORD or ~/.pgpass)\n");
  return 0;
}

// The settings kvalt reads (LEERVSV), with the type the host records for
// each: a name outside this list is read by nothing, so setting it is most
// likely a typing slip.
struct KnownSetting {
  const char* name;
  const char* type;
  const char* default_value;
  const char* description;
};
constexpr KnownSetting kKnownSettings[] = {
    {"TOLVA:Debug", "Numerica", "0", "write trace lines for every run (1 on, 0 off)"},
};

const KnownSetting* FindSetting(const std::string& name) {
  for (const auto& k : kKnownSettings)
    if (name == k.name) return &k;
  return nullptr;
}

std::string KnownNames() {
  std::string names;
  for (const auto& k : kKnownSettings) names += std::string(names.empty() ? "" : ", ") + k.name;
  return names;
}

// Refuses, before the database is opened, a name no run reads (unless
// forced) and a non-number for a numeric setting (always: a run could not
// read it).
int CheckSetting(const std::string& name, const std::string& value, bool force) {
  const KnownSetting* k = FindSetting(name);
  if (!k) {
    if (force) return 0;
    return Refuse("no run reads a setting named " + name + "; the settings kvalt reads are: " +
                  KnownNames() + " (give --force to set it all the same)");
  }
  std::string v = value;
  if (std::string(k->type) == "Numerica" && !kNumber(v).empty())
    return Refuse("setting " + name + " is a number, and " + value +
                  " is not a number; nothing was changed");
  return 0;
}

int RunSettingsList(const std::string& db) {
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenChecked(db, records, error);
  if (!backend) return Refuse(error);
  for (const auto& k : kKnownSettings) {
    auto v = backend->settings().Get(k.name);
    if (!backend->settings().LastError().empty()) return Refuse(backend->settings().LastError());
    std::printf("%s = %s (%s, default %s): %s\n", k.name,
                v ? v->c_str() : "not set", k.type, k.default_value, k.description);
  }
  return 0;
}

int RunSettingsCommand(const std::string& db, const std::string& name, const std::string* value) {
  Records records{};
  ClearAll(records);
  std::string error;
  auto backend = OpenChecked(db, records, error);
  if (!backend) return Refuse(error);
  if (value) {
    if (std::string e = backend->settings().Set(name, *value); !e.empty()) return Refuse(e);
    std::printf("%s = %s\n", name.c_str(), value->c_str());
    return 0;
  }
  auto v = backend->settings().Get(name);
  if (!backend->settings().LastError().empty()) return Refuse(backend->settings().LastError());
  if (!v) {
    std::fprintf(stderr, "kvalt: setting %s is not set\n", name.c_str());
    return kExitStopped;
  }
  std::printf("%s\n", v->c_str());
  return 0;
}

// A value that begins with "--" is most likely the next option, its own
// value forgotten (--report --again would write a file named --again).
int RefuseOptionLikeValues(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) {
    for (const CLI::Option* o : sub->get_options()) {
      if (o->get_expected_min() == 0 || o->get_positional()) continue;
      for (const std::string& v : o->results())
        if (v.rfind("--", 0) == 0 && v.size() > 2)
          return Refuse(o->get_name() + " was given " + v +
                        " as its value, which is an option: give " + o->get_name() +
                        " its value before " + v);
    }
    if (int rc = RefuseOptionLikeValues(*sub); rc != 0) return rc;
  }
  return 0;
}

// Refuses a missing command at argv[at] or one `app` does not have, naming
// the commands it has; an option there (--help, --version) is CLI11's.
int RefuseUnknownCommand(CLI::App& app, const std::string& who, int argc, char** argv, int at) {
  std::string commands;
  bool known = argc > at && argv[at][0] == '-';
  for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    commands += (commands.empty() ? "" : ", ") + sub->get_name();
    if (argc > at && sub->get_name() == argv[at]) known = true;
  }
  if (argc <= at) {
    std::fprintf(stderr, "%s: give a command: %s (%s --help tells more)\n", who.c_str(),
                 commands.c_str(), who.c_str());
    return kExitRefused;
  }
  if (!known) {
    std::fprintf(stderr, "%s: there is no command %s; the commands are: %s\n", who.c_str(),
                 argv[at], commands.c_str());
    return kExitRefused;
  }
  return 0;
}

// The help of kvalt and of each command ends with an example and the exit
// statuses; the examples close and look at the demo's period.
const std::string kDemoPeriod =
    "--process CIERRE01 --payroll-type 01 --payroll-class 01 --year 2026 --month 12 --period 1";

std::string WithExample(const std::string& example) {
  return "Example:\n  " + example +
         "\n\nExit status: 0 the run finished; 1 a step failed and the run was ended there (or "
         "a check found something); 2 refused before anything was written; 3 the run finished, "
         "but failed steps were passed over or loans were left as they stood; 130 interrupted "
         "(SIGINT, SIGTERM or SIGHUP) after the unit of work in hand.";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kvalt: the loan step of a payroll period close"};
  app.require_subcommand(1);
  app.footer(WithExample("kvalt demo --db demo.db\n  kvalt close --db demo.db " + kDemoPeriod +
                         "\n  kvalt reverse --db demo.db " + kDemoPeriod));

  std::string init_db;
  auto* init = app.add_subcommand("init", "create the tables in a new or existing database");
  init->add_option("--db", init_db, kDbHelp)->required();
  init->footer(WithExample("kvalt init --db payroll.db"));

  DemoRequest demo_request;
  auto* demo = app.add_subcommand("demo", "create a demo payroll with one period to close");
  demo->add_option("--db", demo_request.db,
                   "database without a payroll: a SQLite file (new), or a PostgreSQL "
                   "connection string (postgresql://... or host=... dbname=...)")->required();
  demo->add_option("--loans", demo_request.loans, "number of loans")
      ->default_val(demo_request.loans)
      ->check(kNumber)
      ->check(CLI::Range(int64_t{1}, int64_t{100'000'000}));
  demo->add_option("--seed", demo_request.seed, "seed of the generator")
      ->default_val(demo_request.seed)
      ->check(kNumber);
  demo->footer(WithExample("kvalt demo --db demo.db --loans 2000 --seed 1"));

  Options close_opts, reverse_opts;
  auto* close = app.add_subcommand("close", "close the loans of a payroll period");
  AddCloseOptions(close, close_opts, true);
  close->footer(WithExample("kvalt close --db demo.db " + kDemoPeriod + " --report loans.csv"));
  auto* reverse = app.add_subcommand("reverse", "undo the close of a payroll period");
  AddCloseOptions(reverse, reverse_opts, false);
  reverse->footer(WithExample("kvalt reverse --db demo.db " + kDemoPeriod + " --dry-run"));

  JournalViewRequest journal_request;
  CloseRequest journal_period;
  auto* journal = app.add_subcommand("journal", "list a period's close journal, newest first");
  journal->add_option("--db", journal_request.db, kDbHelp)->required();
  journal->add_option("--process", journal_period.process,
                      "only this close process's journal (PCI.PROCESO)");
  AddPeriodOptions(journal, journal_period, false);
  journal->add_flag("--summary", journal_request.summary, "count the entries by kind instead");
  journal->footer(WithExample("kvalt journal --db demo.db --process CIERRE01 --year 2026 "
                              "--month 12 --summary"));

  std::string trace_db;
  int64_t trace_tail = 0;
  auto* trace = app.add_subcommand("trace", "show the trace log in the order it was written");
  trace->add_option("--db", trace_db, kDbHelp)->required();
  trace->add_option("--tail", trace_tail, "only the last N lines")
      ->check(kNumber)
      ->check(CLI::Range(int64_t{1}, int64_t{1'000'000'000}));
  trace->footer(WithExample("kvalt trace --db demo.db --tail 20"));

  CheckRequest check_request;
  CloseRequest check_period;
  auto* check = app.add_subcommand(
      "check",
      "read-only consistency checks of loans, history, accounts, installments and journal");
  check->add_option("--db", check_request.db, kDbHelp)->required();
  check->add_option("--process", check_period.process, "only this close process's journal");
  AddPeriodOptions(check, check_period, false);
  check->footer(WithExample("kvalt check --db demo.db --payroll-type 01 --payroll-class 01"));

  std::string set_db, set_name, set_value, get_db, get_name;
  auto* settings = app.add_subcommand("settings", "read or change a named setting");
  settings->require_subcommand(1);
  settings->footer(WithExample("kvalt settings set --db demo.db TOLVA:Debug 1"));
  auto* get = settings->add_subcommand("get", "show a setting's value");
  get->add_option("--db", get_db, kDbHelp)->required();
  get->add_option("name", get_name, "setting name, e.g. TOLVA:Debug")->required();
  get->footer(WithExample("kvalt settings get --db demo.db TOLVA:Debug"));
  auto* set = settings->add_subcommand("set", "change a setting's value");
  set->add_option("--db", set_db, kDbHelp)->required();
  set->add_option("name", set_name, "setting name, e.g. TOLVA:Debug")->required();
  set->add_option("value", set_value, "new value")->required();
  bool set_force = false;
  set->add_flag("--force", set_force, "set a name that no run reads all the same");
  set->footer(WithExample("kvalt settings set --db demo.db TOLVA:Debug 1"));
  std::string list_db;
  auto* list = settings->add_subcommand("list", "show every setting kvalt reads, with its value");
  list->add_option("--db", list_db, kDbHelp)->required();
  list->footer(WithExample("kvalt settings list --db demo.db"));

  const std::string version = std::string("kvalt ") + KVALT_VERSION + " (" +
                              DatabaseLibraryVersions() + ")";
  app.set_version_flag("--version", version, "show the version of kvalt and of its libraries");

  // CLI11 words a missing or unknown command as "A subcommand is required";
  // both are said here with the commands there are, for kvalt and for
  // settings alike.
  if (int rc = RefuseUnknownCommand(app, "kvalt", argc, argv, 1); rc != 0) return rc;
  if (argc >= 2 && std::string_view(argv[1]) == "settings")
    if (int rc = RefuseUnknownCommand(*settings, "kvalt settings", argc, argv, 2); rc != 0)
      return rc;

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : kExitRefused;
  }
  if (int rc = RefuseOptionLikeValues(app); rc != 0) return rc;

  if (*init) return RunInit(init_db);
  if (*demo) return RunDemo(demo_request, argv[0]);
  if (*close) return RunClose(close_opts, false);
  if (*reverse) return RunClose(reverse_opts, true);
  if (*journal) {
    journal_request.scope = JournalScope::Of(journal_period);
    return ShowJournal(journal_request, stdout);
  }
  if (*trace) return ShowTrace(trace_db, trace_tail, stdout);
  if (*check) {
    check_request.scope = JournalScope::Of(check_period);
    return RunCheck(check_request, stdout);
  }
  if (*get) return RunSettingsCommand(get_db, get_name, nullptr);
  if (*set) {
    if (int rc = CheckSetting(set_name, set_value, set_force); rc != 0) return rc;
    return RunSettingsCommand(set_db, set_name, &set_value);
  }
  if (*list) return RunSettingsList(list_db);
  return kExitRefused;
}
