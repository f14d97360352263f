// The kvalt command: creates the tables, manages settings, hosts a close or
// its reversal the way a payroll host does (src/admin/close_command.cc), and
// shows the journal, the trace log and the consistency checks.
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/close_command.h"
#include "admin/consistency_check.h"
#include "admin/demo.h"
#include "admin/exit_status.h"
#include "admin/journal_view.h"
#include "admin/parallel_close.h"
#include "admin/run_view.h"
#include "admin/trace_view.h"
#include "admin/view_output.h"
#include "host/host_rows.h"
#include "host/open.h"
#include "kvalt/kit.h"

namespace {

using namespace kvalt;

constexpr const char* kDbHelp =
    "the database: a SQLite file, or a PostgreSQL connection string (postgresql://... or "
    "host=... dbname=...)";

// The width the help is laid out to: the terminal's, else COLUMNS, else 80
// (as the progress display and the views take it); never wider than 100,
// where lines grow hard to read, nor narrower than 40. The man page is made
// with COLUMNS set to its own.
std::size_t HelpWidth() {
  std::size_t width = 80;
  winsize ws{};
  const char* c = std::getenv("COLUMNS");
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    width = ws.ws_col;
  else if (c && *c && std::strspn(c, "0123456789") == std::strlen(c) && std::strlen(c) <= 4)
    width = static_cast<std::size_t>(std::stoi(c));
  return std::clamp<std::size_t>(width, 40, 100);
}

// `text` filled into lines of at most `width` columns, broken at blanks (a
// word longer than a line stands alone), every line after the first opening
// with `indent` blanks: the first stands after `indent` columns of
// something else.
std::string Fill(const std::string& text, std::size_t width, std::size_t indent) {
  const std::size_t room = width > indent + 20 ? width - indent : 20;
  std::istringstream words(text);
  std::string out, line, word;
  while (words >> word) {
    if (!line.empty() && line.size() + 1 + word.size() > room) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

// CLI11's layout of an option, its description filled to the help's width
// instead of running on in one line.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::size_t width) : width_(width) { column_width(30); }
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    const std::string name = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    const std::string desc = make_option_desc(opt);
    const std::size_t column = get_column_width();
    std::string out = name;
    if (desc.empty()) return out + "\n";
    if (name.size() >= column)
      out += "\n" + std::string(column, ' ');
    else
      out += std::string(column - name.size(), ' ');
    const std::string filled = Fill(desc, width_ - 1, column);
    return out + filled + "\n";
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    const std::string name = "  " + sub->get_display_name(true);
    const std::size_t column = get_column_width();
    const std::string lead = name.size() >= column ? name + "\n" + std::string(column, ' ')
                                                   : name + std::string(column - name.size(), ' ');
    return lead + Fill(sub->get_description(), width_ - 1, column) + "\n";
  }
  std::string make_description(const CLI::App* app) const override {
    const std::string desc = app->get_description();
    return desc.empty() ? std::string() : Fill(desc, width_ - 1, 0) + "\n";
  }

 private:
  std::size_t width_;
};

// Refuses a value that is not a whole number, naming the value, before any
// range check words it as out of range.
const CLI::Validator kNumber(
    [](std::string& v) -> std::string {
      // One leading sign is skipped. For "-5" the scan starts at index 1; for "-" or an empty text
      // the index already equals the length, so a sign without digits is refused on the next line.
      std::size_t i = !v.empty() && (v[0] == '-' || v[0] == '+') ? 1 : 0;
      if (i == v.size()) return v + " is not a number";
      for (; i < v.size(); ++i)
        if (v[i] < '0' || v[i] > '9') return v + " is not a number";
      // CLI11 takes an empty string from a validator as acceptance and any other text as the error
      // to show.
      return {};
    },
    "", "number");

// Year, month and period in the words the kit's request is refused with.
const CLI::Validator kYear([](std::string& v) { return NotAYear(v); }, "", "year");
const CLI::Validator kMonth([](std::string& v) { return NotAMonth(v); }, "", "month");
const CLI::Validator kPeriod([](std::string& v) { return NotAPeriod(v); }, "", "period");

// What the options of close or reverse are parsed into. CLI11 keeps references to the fields, so
// an instance must stay in place until parsing is over.
struct Options {
  CloseCommand command;
};

void AddPeriodOptions(CLI::App* cmd, CloseRequest& q, bool required) {
  auto opt = [&](const char* name, std::string& v, const char* help) {
    auto* o = cmd->add_option(name, v, help);
    if (required) o->required();
    return o;
  };
  opt("--payroll-type", q.payroll_type,
      "type of the payroll, as the payroll calendar writes it, e.g. 01 [CPR.TIPO_NOM]");
  opt("--payroll-class", q.payroll_class,
      "class of the payroll, as the payroll calendar writes it, e.g. 01 [CPR.CLASE_NOM]");
  opt("--year", q.year, "year of the period, four digits [CPR.ANO]")->check(kYear);
  opt("--month", q.month,
      "month of the period, 1 to 12, as the calendar writes it (4 or 04) [CPR.MES]")
      ->check(kMonth);
  opt("--period", q.period, "number of the period within its month, e.g. 1 [CPR.PERIODO]")
      ->check(kPeriod);
}

void AddCloseOptions(CLI::App* cmd, Options& o, bool forward) {
  CloseCommand& c = o.command;
  cmd->add_option("--db", c.db, kDbHelp)->required();
  cmd->add_option("--process", c.request.process,
                  "code of the close process the journal files the run under, e.g. CIERRE01 "
                  "[PCI.PROCESO]")
      ->required();
  AddPeriodOptions(cmd, c.request, true);
  cmd->add_option("--user", c.request.user,
                  "user the journal names as the run's (default: the login name) [PCID.USUARIO]");
  cmd->add_option("--kind", c.request.kind,
                  "kind of payroll run: N, a normal payroll, also marks the loans of other "
                  "payrolls that are paid by other means; any other kind leaves them "
                  "[GLO.TIPNMN]")
      ->default_val("N");
  cmd->add_flag("--trace", c.trace,
                "write the trace log (kvalt trace shows it) for this run, as the trace "
                "setting does for every run [TOLVA:Debug]");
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
    cmd->add_flag("--out-of-order", c.out_of_order,
                  "close a period earlier than a period of the payroll already closed (refused "
                  "without it: most often a mistyped period)");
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
  r.out_of_order = c.out_of_order;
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
  std::string done;
  if (std::string e = InitDatabase(db, done); !e.empty()) return Refuse(e);
  std::printf("%s\n", done.c_str());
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
  if (const std::string note = SecretsLeftOutNote(result.target_left_out); !note.empty())
    std::printf("%s\n", note.c_str());
  return 0;
}

// The settings kvalt reads (LEERVSV), with the type the host records for
// each: a name outside this list is read by nothing, so setting it is most
// likely a typing slip.
struct KnownSetting {
  const char* name;
  const char* type;        // as the host records it
  const char* type_words;  // as a user reads it
  // Shown by the list command only; it is not written to the database when a setting is missing.
  const char* default_value;
  const char* description;
};
constexpr KnownSetting kKnownSettings[] = {
    {"TOLVA:Debug", "Numerica", "a number", "0", "write trace lines for every run (1 on, 0 off)"},
};

// Compares the whole name, case included. The pointer leads into the static table, so nobody frees
// it; null means that the name is not in it.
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
    // An unknown name has no recorded type, so a forced one is accepted whatever its value. Force
    // does not help a known name past the number check below.
    if (force) return 0;
    return Refuse("no run reads a setting named " + name + "; the settings kvalt reads are: " +
                  KnownNames() + " (give --force to set it all the same)");
  }
  // A validator takes a string it may change, so it gets a copy. It is kNumber, as for the
  // options: "-1" and "+1" count as numbers.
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
    std::printf("%s = %s (%s, default %s): %s [type %s]\n", k.name, v ? v->c_str() : "not set",
                k.type_words, k.default_value, k.description, k.type);
  }
  return 0;
}

// Reads the setting when `value` is null and writes it otherwise. A pointer keeps a get distinct
// from a set to an empty text. The name and value are not checked here: main calls CheckSetting
// before a set.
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
    // Goes to stderr, so that a script reading stdout gets either the bare value or nothing; the
    // exit status tells it which.
    std::fprintf(stderr, "kvalt: setting %s is not set\n", name.c_str());
    return kExitStopped;
  }
  std::printf("%s\n", v->c_str());
  return 0;
}

// A value that begins with "--" is most likely the next option, its own
// value forgotten (--report --again would write a file named --again).
int RefuseOptionLikeValues(const CLI::App& app) {
  // Called without a filter, get_subcommands gives the commands that were found on the command
  // line, not those that exist.
  for (const CLI::App* sub : app.get_subcommands()) {
    for (const CLI::Option* o : sub->get_options()) {
      // Flags expect no value, and a positional such as a setting's value may rightly begin with
      // dashes.
      if (o->get_expected_min() == 0 || o->get_positional()) continue;
      for (const std::string& v : o->results())
        if (v.rfind("--", 0) == 0 && v.size() > 2)
          return Refuse(o->get_name() + " was given " + v +
                        " as its value, which is an option: give " + o->get_name() +
                        " its value before " + v);
    }
    // Goes down into nested commands, so the options of "settings set" are covered too; the first
    // refusal ends the search.
    if (int rc = RefuseOptionLikeValues(*sub); rc != 0) return rc;
  }
  return 0;
}

// The edit distance of two names (optimal string alignment: an insertion,
// a deletion, a change or two neighbours swapped cost one each), in any
// letter case.
std::size_t Distance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The known names nearest `typed`, as "a or b": those it begins (a name cut
// short), else those at the least distance, when that is at most 2 and at
// most a third of the typed name's length (rounded up), so that a word far
// from every name suggests none.
std::string Nearest(const std::string& typed, const std::vector<std::string>& known) {
  std::vector<std::string> prefixed, nearest;
  std::size_t best = 3;
  const std::size_t limit = std::min<std::size_t>(2, (typed.size() + 2) / 3);
  for (const std::string& k : known) {
    if (typed.size() >= 2 && k.size() > typed.size() &&
        Distance(k.substr(0, typed.size()), typed) == 0)
      prefixed.push_back(k);
    const std::size_t d = Distance(typed, k);
    if (d > limit || d > best) continue;
    if (d < best) nearest.clear();
    best = d;
    nearest.push_back(k);
  }
  const std::vector<std::string>& found = prefixed.empty() ? nearest : prefixed;
  std::string words;
  for (std::size_t i = 0; i < found.size(); ++i)
    words += (i == 0 ? "" : i + 1 == found.size() ? " or " : ", ") + found[i];
  return words;
}

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  return names;
}

// Refuses a missing command at argv[at] or one `app` does not have, naming
// it first with the nearest command there is, then the commands; an option
// there (--help, --version) is CLI11's. `path` is the command words before
// it ("" or "settings ").
int RefuseUnknownCommand(const CLI::App& app, const std::string& path, int argc, char** argv,
                         int at) {
  const std::vector<std::string> names = CommandNames(app);
  std::string commands;
  for (const std::string& n : names) commands += (commands.empty() ? "" : ", ") + n;
  if (argc <= at) {
    if (path.empty())
      std::fprintf(stderr, "kvalt: give a command: %s (kvalt help COMMAND tells more)\n",
                   commands.c_str());
    else
      std::fprintf(stderr, "kvalt: give %sa command: %s (kvalt help %stells more)\n", path.c_str(),
                   commands.c_str(), path.c_str());
    return kExitRefused;
  }
  const std::string typed = argv[at];
  if (typed[0] == '-' || std::find(names.begin(), names.end(), typed) != names.end()) return 0;
  const std::string near = Nearest(typed, names);
  std::fprintf(
      stderr, "kvalt: unknown command %s%s; %s commands%s are: %s\n", path.c_str(), typed.c_str(),
      near.empty() ? "the" : ("did you mean " + path + near + "? The").c_str(),
      path.empty() ? "" : (" of " + path.substr(0, path.size() - 1)).c_str(), commands.c_str());
  return kExitRefused;
}

// The commands given, from kvalt itself to the one that runs.
std::vector<const CLI::App*> Chosen(const CLI::App& app) {
  std::vector<const CLI::App*> chain = {&app};
  for (std::vector<CLI::App*> next = app.get_subcommands(); !next.empty();
       next = next.front()->get_subcommands())
    chain.push_back(next.front());
  return chain;
}

// "close", "settings set": the command words of `chain` after kvalt.
std::string CommandPath(const std::vector<const CLI::App*>& chain) {
  std::string path;
  for (std::size_t i = 1; i < chain.size(); ++i) path += (i > 1 ? " " : "") + chain[i]->get_name();
  return path;
}

// A word that names a database: a SQLite file by its usual endings or as a
// file that is there, or a PostgreSQL connection string.
bool LooksLikeDatabase(const std::string& word) {
  auto ends = [&](std::string_view e) {
    return word.size() > e.size() && word.compare(word.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".db") || ends(".sqlite") || ends(".sqlite3") || ends(".db3")) return true;
  if (word.rfind("postgresql://", 0) == 0 || word.rfind("postgres://", 0) == 0) return true;
  if (word.find("dbname=") != std::string::npos || word.find("host=") != std::string::npos)
    return true;
  return ::access(word.c_str(), F_OK) == 0 && word.find('/') != std::string::npos;
}

// Names the slip behind a refused command line the way a person makes it,
// before what CLI11 found (a missing --process is only the echo of a
// mistyped --proces): an option the command does not have, with the
// nearest it has; a database given on its own or under another name where
// --db is expected; a word the command takes no place for. Empty when none
// of these is there.
std::string NameTheSlip(const CLI::App& app) {
  // The command given, and its words that CLI11 placed nowhere.
  const std::vector<const CLI::App*> chain = Chosen(app);
  const CLI::App* cmd = chain.back();
  const std::string name = chain.size() == 1 ? "kvalt" : CommandPath(chain);
  // Each word with the command it was left to.
  std::vector<std::string> left;
  std::vector<const CLI::App*> left_to;
  for (const CLI::App* a : chain)
    for (const std::string& w : a->remaining()) {
      left.push_back(w);
      left_to.push_back(a);
    }
  const CLI::Option* db = cmd->get_option_no_throw("--db");
  const bool db_missing = db && db->count() == 0;
  auto as_db = [&](const std::string& word) {
    return "a database is given as --db " + word + " (kvalt help " + name + " tells more)";
  };

  for (std::size_t i = 0; i < left.size(); ++i) {
    const std::string& w = left[i];
    const bool option = w.size() > 1 && w[0] == '-' && !(w[1] >= '0' && w[1] <= '9');
    if (!option) continue;
    const std::string typed = w.substr(0, w.find('='));
    const CLI::App* of = left_to[i];
    const std::string of_name = of == &app ? "kvalt" : of->get_name();
    std::vector<std::string> names;
    for (const CLI::Option* o : of->get_options()) {
      if (o->get_group().empty()) continue;  // hidden
      for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
      for (const std::string& n : o->get_snames()) names.push_back("-" + n);
    }
    std::string near = Nearest(typed, names);
    const std::string value = w.find('=') != std::string::npos ? w.substr(w.find('=') + 1)
                              : i + 1 < left.size()            ? left[i + 1]
                                                               : "";
    std::string why = "unknown option " + typed + " of " + (of == cmd ? name : of_name);
    if (of != cmd)
      return why +
             (near.empty() ? " (kvalt --help lists its options)" : "; did you mean " + near + "?");
    if (near.empty() && db_missing && !value.empty() && LooksLikeDatabase(value))
      return why + "; " + as_db(value);
    if (near.empty() && db_missing &&
        (typed == "--database" || typed == "--dbname" || typed == "--file" || typed == "--sqlite"))
      near = "--db";
    if (!near.empty()) return why + "; did you mean " + near + "?";
    // An option of another command: said so.
    std::string owners;
    if (const CLI::App* parent = cmd->get_parent())
      for (const CLI::App* sibling : parent->get_subcommands([](const CLI::App*) { return true; }))
        if (sibling != cmd && sibling->get_option_no_throw(typed) &&
            !sibling->get_option_no_throw(typed)->get_group().empty())
          owners += (owners.empty() ? "" : ", ") + sibling->get_name();
    if (!owners.empty()) return why + " (it is an option of " + owners + ")";
    return why + " (kvalt help " + (chain.size() == 1 ? "" : name + " ") + "lists its options)";
  }
  // A database given on its own: among the words left over, or taken for
  // a setting's name.
  if (db_missing) {
    for (const std::string& w : left)
      if (cmd->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty() ||
          LooksLikeDatabase(w))
        return w + " is given on its own; " + as_db(w);
    for (const CLI::Option* o :
         cmd->get_options([](const CLI::Option* o) { return o->get_positional(); }))
      for (const std::string& w : o->results())
        if (LooksLikeDatabase(w)) return w + " is given on its own; " + as_db(w);
  }
  if (!left.empty())
    return name + " was given " + left.front() +
           ", which is neither an option nor the value of one (kvalt help " + name +
           " tells what it takes)";
  return {};
}

// How CLI11's refusals read: named by kvalt, as every other message is.
std::string ParseFailure(const CLI::App* app, const CLI::Error& e) {
  std::string text = e.what();
  const std::vector<const CLI::App*> chain = Chosen(*app);
  if (dynamic_cast<const CLI::RequiredError*>(&e) && chain.size() > 1)
    text += " (kvalt help " + CommandPath(chain) + " lists the options)";
  return "kvalt: " + text + "\n";
}

// The help of kvalt and of each command ends with examples and the exit
// statuses that command can give; the examples close and look at the
// demo's period.
const std::string kDemoPeriod =
    "--process CIERRE01 --payroll-type 01 --payroll-class 01 --year 2026 --month 12 --period 1";

struct ExitStatus {
  int code;
  const char* meaning;
};

// journal, trace and runs (src/admin/view_output.cc).
const std::vector<ExitStatus> kViewStatuses = {
    {kExitDone, "the output was written"},
    {kExitStopped, "the output could not be written, or the pager could not be run"},
    {kExitRefused, "refused, or the database could not be read"}};
const std::vector<ExitStatus> kAllStatuses = {
    {kExitDone, "done"},
    {kExitStopped,
     "a close or reversal was ended at a failed step; check found something; journal, trace "
     "or runs could not write their output; settings get found the setting not set"},
    {kExitRefused, "refused before anything was written"},
    {kExitFailedSteps,
     "a close or reversal finished, but failed steps were passed over or loans were left as "
     "they stood"},
    {kExitInterrupted,
     "a close or reversal was interrupted (SIGINT, SIGTERM or SIGHUP) after the unit of work in "
     "hand"}};

// One command of an example, broken at blanks into lines that fit `width`,
// each but the last ending in a backslash as a shell continues a line.
std::string ExampleLines(const std::string& command, std::size_t width) {
  std::istringstream words(command);
  std::string out, line = "  ", word;
  bool words_in_line = false;
  while (words >> word) {
    if (words_in_line && line.size() + 1 + word.size() + 2 > width) {
      out += line + " \\\n";
      line = "      ";
      words_in_line = false;
    }
    line += (words_in_line ? " " : "") + word;
    words_in_line = true;
  }
  return out + line + "\n";
}

std::string Footer(const std::vector<std::string>& examples,
                   const std::vector<ExitStatus>& statuses, std::size_t width,
                   const std::string& note = {}) {
  std::string text = examples.size() > 1 ? "Examples:\n" : "Example:\n";
  for (const std::string& e : examples) text += ExampleLines(e, width);
  text += "\nExit status:\n";
  for (const ExitStatus& s : statuses) {
    std::string code = std::to_string(s.code);
    text += "  " + code + std::string(5 - code.size(), ' ') + Fill(s.meaning, width - 1, 7) + "\n";
  }
  if (!note.empty()) text += "\n" + Fill(note, width - 1, 0) + "\n";
  return text;
}
// A command of kvalt: Define adds it under its parent with its options,
// help and example, into members of its own; Run does it once the words
// are parsed, when it is the one chosen.
class Command {
 public:
  virtual ~Command() = default;
  virtual CLI::App* Define(CLI::App& parent, std::size_t width) = 0;
  virtual int Run() = 0;
};

// The commands in the order the help lists them.
class Commands {
 public:
  Commands(CLI::App& app, std::size_t width) : app_(app), width_(width) {}

  template <class C, class... Args>
  C& Add(Args&&... args) {
    auto command = std::make_unique<C>(std::forward<Args>(args)...);
    C& added = *command;
    CLI::App* app = added.Define(app_, width_);
    list_.push_back({app, std::move(command)});
    return added;
  }

  // The status of the command the words chose.
  int RunChosen() const {
    for (const auto& [app, command] : list_)
      if (*app) return command->Run();
    return kExitRefused;
  }

 private:
  CLI::App& app_;
  const std::size_t width_;
  std::vector<std::pair<CLI::App*, std::unique_ptr<Command>>> list_;
};

class InitCommand : public Command {
 public:
  static inline const std::vector<ExitStatus> kStatuses = {
      {kExitDone, "every table is there, made now or before"},
      {kExitRefused, "refused; nothing was changed"}};
  CLI::App* Define(CLI::App& parent, std::size_t width) override {
    auto* init = parent.add_subcommand("init", "create the tables in a new or existing database");
    init->add_option("--db", db_, kDbHelp)->required();
    init->footer(Footer({"kvalt init --db payroll.db"}, kStatuses, width));
    return init;
  }
  int Run() override { return RunInit(db_); }

 private:
  std::string db_;
};

class DemoCommand : public Command {
 public:
  static inline const std::vector<ExitStatus> kStatuses = {
      {kExitDone, "the demo payroll was written"}, {kExitRefused, "refused; nothing was written"}};
  explicit DemoCommand(const char* program) : program_(program) {}
  CLI::App* Define(CLI::App& parent, std::size_t width) override {
    auto* demo = parent.add_subcommand("demo", "create a demo payroll with one period to close");
    demo->add_option("--db", request_.db,
                     "database without a payroll: a SQLite file (new), or a PostgreSQL "
                     "connection string (postgresql://... or host=... dbname=...)")
        ->required();
    demo->add_option("--loans", request_.loans, "number of loans")
        ->default_val(request_.loans)
        ->check(kNumber)
        ->check(CLI::Range(int64_t{1}, int64_t{100'000'000}));
    demo->add_option("--seed", request_.seed, "seed of the generator")
        ->default_val(request_.seed)
        ->check(kNumber);
    demo->footer(Footer({"kvalt demo --db demo.db --loans 2000 --seed 1"}, kStatuses, width));
    return demo;
  }
  int Run() override { return RunDemo(request_, program_); }

 private:
  const char* program_;
  DemoRequest request_;
};

// close, or reverse: the same options, a forward close taking a few more.
class CloseOrReverse : public Command {
 public:
  // A close and a reversal are judged alike (src/admin/close_command.cc).
  static inline const std::vector<ExitStatus> kStatuses = {
      {kExitDone, "the run finished"},
      {kExitStopped, "a step failed and the run was ended there"},
      {kExitRefused, "refused before anything was written"},
      {kExitFailedSteps,
       "the run finished, but failed steps were passed over or loans were left as they stood"},
      {kExitInterrupted, "interrupted (SIGINT, SIGTERM or SIGHUP) after the unit of work in hand"}};
  explicit CloseOrReverse(bool reverse) : reverse_(reverse) {}
  CLI::App* Define(CLI::App& parent, std::size_t width) override {
    if (!reverse_) {
      auto* close = parent.add_subcommand("close", "close the loans of a payroll period");
      AddCloseOptions(close, options_, true);
      close->footer(Footer({"kvalt close --db demo.db " + kDemoPeriod + " --report loans.csv"},
                           kStatuses, width));
      return close;
    }
    auto* reverse = parent.add_subcommand("reverse", "undo the close of a payroll period");
    AddCloseOptions(reverse, options_, false);
    reverse->footer(
        Footer({"kvalt reverse --db demo.db " + kDemoPeriod + " --dry-run"}, kStatuses, width));
    return reverse;
  }
  int Run() override { return RunClose(options_, reverse_); }

 private:
  const bool reverse_;
  Options options_;
};

// The views page a long output on a terminal and lay it out to its width.
constexpr const char* kNoPagerHelp =
    "write straight to standard output, also on a terminal (by default a terminal gets the "
    "output through $KVALT_PAGER or $PAGER, else less -FRX; piped, lines are never cut)";
constexpr const char* kJsonHelp =
    "write a JSON array, one object per line, with every field in full (for scripts)";

class JournalCommand : public Command {
 public:
  CLI::App* Define(CLI::App& parent, std::size_t width) override {
    auto* journal = parent.add_subcommand(
        "journal", "list the close journal, newest first: a period's, a loan's, a run's");
    journal->add_option("--db", request_.db, kDbHelp)->required();
    journal->add_option("--process", period_.process,
                        "only the journal of this close process, e.g. CIERRE01 [PCID.PROCESO]");
    AddPeriodOptions(journal, period_, false);
    journal->add_option("--loan", request_.loan,
                        "only the entries of this loan, by its number [PCID.CNSDEMODULO]");
    journal->add_option("--employee", request_.employee,
                        "only the entries of this employee, by code [PCID.EMPLEADO]");
    journal
        ->add_option("--kind", request_.kinds,
                     "only the entries of this kind, e.g. PUTLIB; may be given more than once "
                     "[PCID.CIERREDE]")
        ->allow_extra_args(false);
    journal->add_option("--run", request_.run,
                        "only the entries this run wrote, by its id as kvalt runs shows it, "
                        "or last for the newest run [KVRUN.RUN_ID]");
    journal->add_flag("--summary", request_.summary, "count the entries by kind instead");
    journal->add_flag("--json", request_.json, kJsonHelp);
    journal->add_flag("--no-pager", no_pager_, kNoPagerHelp);
    journal->footer(Footer({"kvalt journal --db demo.db --process CIERRE01 --year 2026 "
                            "--month 12 --summary",
                            "kvalt journal --db demo.db --loan P0000001",
                            "kvalt journal --db demo.db --run last --summary"},
                           kViewStatuses, width));
    return journal;
  }
  int Run() override {
    request_.scope = JournalScope::Of(period_);
    ViewOutput view(no_pager_, request_.json);
    return ShowJournal(request_, view);
  }

 private:
  JournalViewRequest request_;
  CloseRequest period_;
  bool no_pager_ = false;
};

class TraceCommand : public Command {
 public:
  CLI::App* Define(CLI::App& parent, std::size_t width) override {
    auto* trace = parent.add_subcommand("trace", "show the trace log in the order it was written");
    trace->add_option("--db", request_.db, kDbHelp)->required();
    trace->add_option("--tail", request_.tail, "only the last N lines (of those that match)")
        ->check(kNumber)
        ->check(CLI::Range(int64_t{1}, int64_t{1'000'000'000}));
    trace->add_option("--loan", request_.loan,
                      "only the lines whose text names this loan number as a whole word (a trace "
                      "line has no loan column; lines of a loan's postings name neither)");
    trace->add_option("--employee", request_.employee,
                      "only the lines whose text names this employee code as a whole word");
    trace
        ->add_option("--kind", request_.kinds,
                     "only the lines that open with these words, in any letter case, e.g. "
                     "KAPITAL or 'FILTRO MLQ'; may be given more than once")
        ->allow_extra_args(false);
    trace->add_option("--run", request_.run,
                      "only the lines this run wrote, by its id as kvalt runs shows it, or last "
                      "for the newest run (lines written before kvalt init gave the log its run "
                      "column have none) [KVRUN.RUN_ID]");
    trace->add_flag("--json", request_.json, kJsonHelp);
    trace->add_flag("--no-pager", no_pager_, kNoPagerHelp);
    trace->footer(
        Footer({"kvalt trace --db demo.db --tail 20", "kvalt trace --db demo.db --loan P0000001",
                "kvalt trace --db demo.db --run last"},
               kViewStatuses, width));
    return trace;
  }
  int Run() override {
    ViewOutput view(no_pager_, request_.json);
    return ShowTrace(request_, view);
  }

 private:
  TraceViewRequest request_;
  bool no_pager_ = false;
};

class RunsCommand : public Command {
 public:
  CLI::App* Define(CLI::App& parent, std::size_t width) override {
    auto* runs = parent.add_subcommand(
        "runs", "list the runs of close and reverse, newest first: which periods were closed");
    runs->add_option("--db", request_.db, kDbHelp)->required();
    runs->add_option("--process", period_.process,
                     "only the runs of this close process, e.g. CIERRE01 [KVRUN.PROCESO]");
    AddPeriodOptions(runs, period_, false);
    runs->add_flag("--json", request_.json, kJsonHelp);
    runs->add_flag("--no-pager", no_pager_, kNoPagerHelp);
    runs->footer(Footer({"kvalt runs --db demo.db --payroll-type 01 --payroll-class 01"},
                        kViewStatuses, width));
    return runs;
  }
  int Run() override {
    request_.scope = JournalScope::Of(period_);
    ViewOutput view(no_pager_, request_.json);
    return ShowRuns(request_, view);
  }

 private:
  RunsViewRequest request_;
  CloseRequest period_;
  bool no_pager_ = false;
};

class CheckCommand : public Command {
 public:
  static inline const std::vector<ExitStatus> kStatuses = {
      {kExitDone, "the checks found nothing"},
      {kExitStopped, "the checks found something (each finding is listed)"},
      {kExitRefused, "refused, or the checks could not be completed"}};
  CLI::App* Define(CLI::App& parent, std::size_t width) override {
    auto* check = parent.add_subcommand(
        "check",
        "read-only consistency checks of loans, history, accounts, installments and journal");
    check->add_option("--db", request_.db, kDbHelp)->required();
    check->add_option("--process", period_.process,
                      "only the journal of this close process, e.g. CIERRE01 [PCID.PROCESO]");
    AddPeriodOptions(check, period_, false);
    check->footer(Footer({"kvalt check --db demo.db --payroll-type 01 --payroll-class 01"},
                         kStatuses, width));
    return check;
  }
  int Run() override {
    request_.scope = JournalScope::Of(period_);
    return RunCheck(request_, stdout);
  }

 private:
  CheckRequest request_;
  CloseRequest period_;
};

// settings get, set and list.
class SettingsCommand : public Command {
 public:
  static inline const std::vector<ExitStatus> kGetStatuses = {
      {kExitDone, "the value was shown"},
      {kExitStopped, "the setting is not set"},
      {kExitRefused, "refused"}};
  static inline const std::vector<ExitStatus> kSetStatuses = {
      {kExitDone, "the value was set"}, {kExitRefused, "refused; nothing was changed"}};
  static inline const std::vector<ExitStatus> kListStatuses = {
      {kExitDone, "the settings were listed"}, {kExitRefused, "refused"}};
  static inline const std::vector<ExitStatus> kSettingsStatuses = {
      {kExitDone, "done"},
      {kExitStopped, "settings get: the setting is not set"},
      {kExitRefused, "refused; nothing was changed"}};
  CLI::App* Define(CLI::App& parent, std::size_t width) override {
    settings_ = parent.add_subcommand("settings", "read or change a named setting");
    settings_->require_subcommand(1);
    settings_->footer(
        Footer({"kvalt settings set --db demo.db TOLVA:Debug 1"}, kSettingsStatuses, width));
    get_ = settings_->add_subcommand("get", "show a setting's value");
    get_->add_option("--db", get_db_, kDbHelp)->required();
    get_->add_option("name", get_name_,
                     "name of the setting, e.g. TOLVA:Debug (the trace switch) [VSV.NOMBRE]")
        ->required();
    get_->footer(Footer({"kvalt settings get --db demo.db TOLVA:Debug"}, kGetStatuses, width));
    set_ = settings_->add_subcommand("set", "change a setting's value");
    set_->add_option("--db", set_db_, kDbHelp)->required();
    set_->add_option("name", set_name_,
                     "name of the setting, e.g. TOLVA:Debug (the trace switch) [VSV.NOMBRE]")
        ->required();
    set_->add_option("value", set_value_, "its new value [VSV.VALOR]")->required();
    set_->add_flag("--force", set_force_, "set a name that no run reads all the same");
    set_->footer(Footer({"kvalt settings set --db demo.db TOLVA:Debug 1"}, kSetStatuses, width));
    list_ = settings_->add_subcommand("list", "show every setting kvalt reads, with its value");
    list_->add_option("--db", list_db_, kDbHelp)->required();
    list_->footer(Footer({"kvalt settings list --db demo.db"}, kListStatuses, width));
    return settings_;
  }
  int Run() override {
    if (*get_) return RunSettingsCommand(get_db_, get_name_, nullptr);
    if (*set_) {
      if (int rc = CheckSetting(set_name_, set_value_, set_force_); rc != 0) return rc;
      return RunSettingsCommand(set_db_, set_name_, &set_value_);
    }
    if (*list_) return RunSettingsList(list_db_);
    return kExitRefused;
  }

 private:
  CLI::App* settings_ = nullptr;
  CLI::App* get_ = nullptr;
  CLI::App* set_ = nullptr;
  CLI::App* list_ = nullptr;
  std::string get_db_, get_name_, set_db_, set_name_, set_value_, list_db_;
  bool set_force_ = false;
};

// kvalt help CMD... runs as kvalt CMD... --help (see HelpWords); what is left
// to it is refused.
class HelpCommand : public Command {
 public:
  static inline const std::vector<ExitStatus> kStatuses = {
      {kExitDone, "the help was shown"}, {kExitRefused, "there is no such command"}};
  CLI::App* Define(CLI::App& parent, std::size_t width) override {
    auto* help =
        parent.add_subcommand("help", "show the help of a command, as COMMAND --help does");
    help->add_option("command", words_, "the command, e.g. close or settings set");
    help->footer(Footer({"kvalt help close", "kvalt help settings set"}, kStatuses, width));
    return help;
  }
  int Run() override { return kExitRefused; }

 private:
  std::vector<std::string> words_;
};

// kvalt itself: its help, its refusals in its own words, its version.
void DefineKvalt(CLI::App& app, std::size_t width) {
  // Set before the commands are added: each takes them from kvalt.
  app.formatter(std::make_shared<HelpFormatter>(width));
  app.set_help_flag("-h,--help", "show this help and exit");
  app.failure_message(ParseFailure);
  app.require_subcommand(1);
  app.footer(Footer({"kvalt demo --db demo.db", "kvalt close --db demo.db " + kDemoPeriod,
                     "kvalt reverse --db demo.db " + kDemoPeriod},
                    kAllStatuses, width,
                    "Each command's help (kvalt help COMMAND) tells the statuses it gives."));
}

void DefineVersion(CLI::App& app) {
  const std::string version =
      std::string("kvalt ") + kvalt_version() + " (" + DatabaseLibraryVersions() + ")";
  app.set_version_flag("--version", version, "show the version of kvalt and of its libraries");
}

// kvalt help CMD... is kvalt CMD... --help, and kvalt help is kvalt --help.
std::vector<char*> HelpWords(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char help_flag[] = "--help";
  if (argc >= 2 && std::string_view(argv[1]) == "help" && (argc == 2 || argv[2][0] != '-')) {
    args.erase(args.begin() + 1);
    args.push_back(help_flag);
  }
  return args;
}

// CLI11 words a missing or unknown command as "A subcommand is required";
// both are said here with the commands there are, for kvalt and for each
// command that has commands of its own (settings) alike, as the words
// given walk down to it.
int RefuseUnknownCommands(CLI::App& app, int argc, char** argv) {
  const CLI::App* level = &app;
  std::string path;
  for (int at = 1;; ++at) {
    if (int rc = RefuseUnknownCommand(*level, path, argc, argv, at); rc != 0) return rc;
    if (argc <= at || argv[at][0] == '-') return 0;
    const std::string_view word = argv[at];
    const auto named =
        level->get_subcommands([&](const CLI::App* sub) { return sub->get_name() == word; });
    if (named.empty() || CommandNames(*named.front()).empty()) return 0;
    level = named.front();
    path += std::string(word) + " ";
  }
}

// The words parsed: the status to end with (the help or version shown, a
// refusal), or nothing when the chosen command is to run.
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    // The slip a person made is named first: what CLI11 found is most
    // often its echo.
    if (std::string slip = NameTheSlip(app); !slip.empty()) return Refuse(slip);
    app.exit(e);
    return kExitRefused;
  }
  if (int rc = RefuseOptionLikeValues(app); rc != 0) return rc;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kvalt: the loan step of a payroll period close"};
  const std::size_t width = HelpWidth();
  DefineKvalt(app, width);
  Commands commands(app, width);
  commands.Add<InitCommand>();
  commands.Add<DemoCommand>(argv[0]);
  commands.Add<CloseOrReverse>(false);
  commands.Add<CloseOrReverse>(true);
  commands.Add<JournalCommand>();
  commands.Add<TraceCommand>();
  commands.Add<RunsCommand>();
  commands.Add<CheckCommand>();
  commands.Add<SettingsCommand>();
  DefineVersion(app);
  commands.Add<HelpCommand>();

  std::vector<char*> args = HelpWords(argc, argv);
  argc = static_cast<int>(args.size());
  argv = args.data();
  if (int rc = RefuseUnknownCommands(app, argc, argv); rc != 0) return rc;
  if (std::optional<int> ended = Parse(app, argc, argv)) return *ended;
  return commands.RunChosen();
}
