// The kvalt command as an administrator runs it: exit statuses, what a
// refused run leaves untouched, settings, and the trace switch per run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_folder.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int status;
  std::string output;
};

Result Kvalt(const std::string& args) {
  std::string cmd = std::string(KVALT_COMMAND) + " " + args + " 2>&1 </dev/null";
  Result r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Sql(const fs::path& db, const std::string& sql) {
  Result r{-1, {}};
  std::string cmd = "sqlite3 " + db.string() + " \"" + sql + "\" 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  pclose(p);
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

class CommandTest : public ::testing::Test {
 protected:
  void Init() {
    ASSERT_EQ(Kvalt("init --db " + db.string()).status, 0);
    Sql(db, "INSERT INTO CPR VALUES ('01','01','2026','12','1','2026-12-01','2026-12-15')");
    Sql(db, "INSERT INTO PCI (PROCESO) VALUES ('CIERRE01')");
  }
  std::string Period() const {
    return " --db " + db.string() +
           " --process CIERRE01 --payroll-type 01 --payroll-class 01 --year 2026 --month 12 "
           "--period 1 --user ana --quiet";
  }
  kvalt::testing::TestFolder dir{"cmd"};
  fs::path db = dir / "payroll.db";
};

TEST_F(CommandTest, InitCreatesEveryTable) {
  Init();
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), "22");
  // Running it again changes nothing and succeeds.
  EXPECT_EQ(Kvalt("init --db " + db.string()).status, 0);
}

TEST_F(CommandTest, CloseWritesTheMarkerOnceAndSummarises) {
  Init();
  Result first = Kvalt("close" + Period());
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find("journal entries written: MSPVACIO 1"), std::string::npos)
      << first.output;
  Result second = Kvalt("close" + Period());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(Sql(db, "SELECT CIERREDE, USUARIO FROM PCID"), "MSPVACIO|ana");
  Result rev = Kvalt("reverse" + Period());
  EXPECT_EQ(rev.status, 0) << rev.output;
}

TEST_F(CommandTest, RefusedRunsExitWith2AndWriteNothing) {
  // No such database: it is not created.
  Result none = Kvalt("close" + Period());
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.output.find("does not exist"), std::string::npos) << none.output;
  EXPECT_FALSE(fs::exists(db));

  // A file that is not a database.
  { std::ofstream(db) << "not a database, just text\n"; }
  Result garbage = Kvalt("close" + Period());
  EXPECT_EQ(garbage.status, 2) << garbage.output;

  // No calendar row for the period.
  fs::remove(db);
  ASSERT_EQ(Kvalt("init --db " + db.string()).status, 0);
  Sql(db, "INSERT INTO PCI (PROCESO) VALUES ('CIERRE01')");
  Result no_period = Kvalt("close" + Period());
  EXPECT_EQ(no_period.status, 2);
  EXPECT_NE(no_period.output.find("no period 2026/12/1"), std::string::npos) << no_period.output;
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM PCID"), "0");

  // A table missing.
  Sql(db, "INSERT INTO CPR VALUES ('01','01','2026','12','1','2026-12-01','2026-12-15')");
  Sql(db, "DROP TABLE LIB");
  Result missing = Kvalt("close" + Period());
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.output.find("table LIB is missing"), std::string::npos) << missing.output;
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM PCID"), "0");
}

TEST_F(CommandTest, StopFollowsTheErrorPolicyWithoutATerminal) {
  Init();
  // A journal whose columns are not kvalt's refuses the close before it
  // starts, --again or not.
  Sql(db, "ALTER TABLE PCID RENAME COLUMN PERIODO TO PERIODO_X");
  for (const char* again : {"", " --again"}) {
    Result refused = Kvalt("close" + Period() + again + " --on-error stop");
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(refused.output.find("has no column PERIODO"), std::string::npos) << refused.output;
  }
  Sql(db, "ALTER TABLE PCID RENAME COLUMN PERIODO_X TO PERIODO");

  // A journal that refuses entries: the run itself meets the failure when
  // it writes the empty-run marker.
  Sql(db, "CREATE TRIGGER no_entries BEFORE INSERT ON PCID BEGIN SELECT RAISE(ABORT, "
          "'no entries today'); END");
  Result stop = Kvalt("close" + Period() + " --on-error stop");
  EXPECT_EQ(stop.status, 1) << stop.output;
  EXPECT_NE(stop.output.find("no entries today"), std::string::npos) << stop.output;
  EXPECT_NE(stop.output.find("ended before its finish"), std::string::npos);

  Result ask = Kvalt("close" + Period());  // ask, but no terminal: stop
  EXPECT_EQ(ask.status, 1);

  // The run goes on to its end, and its status says steps were passed over.
  Result go_on = Kvalt("close" + Period() + " --on-error continue");
  EXPECT_EQ(go_on.status, 3) << go_on.output;
  EXPECT_NE(go_on.output.find("steps that failed: 1"), std::string::npos) << go_on.output;
}

TEST_F(CommandTest, SettingsAndTheTraceSwitchOfOneRun) {
  Init();
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM RRU"), "0");
  EXPECT_EQ(Kvalt("close" + Period() + " --trace").status, 0);
  const int per_run = std::stoi(Sql(db, "SELECT COUNT(*) FROM RRU"));
  EXPECT_GE(per_run, 3);
  // --trace does not change the stored setting.
  Result get = Kvalt("settings get --db " + db.string() + " TOLVA:Debug");
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.output, "0\n");
  EXPECT_EQ(Kvalt("settings set --db " + db.string() + " TOLVA:Debug 1").status, 0);
  EXPECT_EQ(Kvalt("close" + Period()).status, 0);
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM RRU"), std::to_string(2 * per_run));
  EXPECT_EQ(Kvalt("settings get --db " + db.string() + " NO:SUCH").status, 1);
}

}  // namespace

namespace {

// The commands under "Example:" or "Examples:" of a help text, up to the
// blank line after, a line ending in a backslash joined to the next.
std::vector<std::string> Examples(const std::string& help) {
  std::vector<std::string> commands;
  std::size_t at = help.find("\nExample:\n");
  if (at == std::string::npos) at = help.find("\nExamples:\n");
  if (at == std::string::npos) return commands;
  std::istringstream in(help.substr(help.find(":\n", at) + 2));
  bool continued = false;
  for (std::string line; std::getline(in, line) && !line.empty();) {
    const bool continues = !line.empty() && line.back() == '\\';
    if (continues) line.erase(line.find_last_not_of(" \\") + 1);
    if (continued)
      commands.back() += " " + line.substr(line.find_first_not_of(' '));
    else if (line.rfind("  kvalt ", 0) == 0)
      commands.push_back(line.substr(2));
    continued = continues;
  }
  return commands;
}

// The statuses listed under "Exit status:", each line "  N    meaning".
std::vector<int> Statuses(const std::string& help) {
  std::vector<int> codes;
  std::size_t at = help.find("\nExit status:\n");
  if (at == std::string::npos) return codes;
  std::istringstream in(help.substr(at + 14));
  for (std::string line; std::getline(in, line) && !line.empty();)
    if (line.size() > 2 && line[2] >= '0' && line[2] <= '9')
      codes.push_back(std::stoi(line.substr(2)));
  return codes;
}

// The options' descriptions of a help text, each joined into one line.
// The commands `kvalt COMMAND --help` lists under "Subcommands:", in its
// order, each followed by the commands it has of its own ("settings", then
// "settings get").
std::vector<std::string> HelpCommands(const std::string& command) {
  const std::string help = Kvalt(command + (command.empty() ? "" : " ") + "--help").output;
  std::vector<std::string> names;
  const std::size_t at = help.find("\nSubcommands:\n");
  if (at == std::string::npos) return names;
  std::istringstream lines(help.substr(at + 14));
  static const std::regex name("^  ([a-z][a-z-]*)( |$).*");
  std::smatch m;
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    if (!std::regex_match(line, m, name)) continue;  // a description carried over
    const std::string sub = command.empty() ? m[1].str() : command + " " + m[1].str();
    names.push_back(sub);
    for (std::string& under : HelpCommands(sub)) names.push_back(std::move(under));
  }
  return names;
}

std::vector<std::string> Descriptions(const std::string& help) {
  std::vector<std::string> out;
  std::istringstream in(help);
  bool in_options = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "Options:" || line == "Positionals:") {
      in_options = true;
      continue;
    }
    if (line.empty()) in_options = false;
    if (!in_options) continue;
    if (line.size() > 2 && line[2] != ' ')  // an option, its description beside it or below
      out.push_back(line.size() > 30 ? line.substr(30) : "");
    else if (line.size() > 30 && !out.empty())
      out.back() += (out.back().empty() ? "" : " ") + line.substr(30);
  }
  return out;
}

}  // namespace

// Every help ends with examples of its own command and the exit statuses
// that command can give, and the examples do what they show: run in order
// in an empty folder (the demo's first), each exits 0. Each option says in
// plain words what it is, a stored name standing only after it in
// brackets, and no line is wider than the 80 columns of a terminal.
// The README's table of commands has a row for each command the help lists
// and none for a command kvalt does not have.
TEST(CommandHelp, TheReadmeTableHoldsEveryCommandTheHelpLists) {
  std::ifstream in(fs::path(KVALT_SOURCE_DIR) / "README.md");
  ASSERT_TRUE(in) << "README.md";
  std::vector<std::string> rows;
  static const std::regex row("^\\| `kvalt ([a-z][a-z-]*)[ `].*");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, m, row)) rows.push_back(m[1].str());
  std::vector<std::string> top;
  for (const std::string& c : HelpCommands(""))
    if (c.find(' ') == std::string::npos) top.push_back(c);
  ASSERT_FALSE(top.empty());
  for (const std::string& c : top)
    EXPECT_NE(std::find(rows.begin(), rows.end(), c), rows.end()) << "no row for kvalt " << c;
  for (const std::string& r : rows)
    EXPECT_NE(std::find(top.begin(), top.end(), r), top.end()) << "a row for kvalt " << r;
}

TEST(CommandHelp, EveryHelpShowsAWorkingExampleAndItsOwnExitStatuses) {
  ::unsetenv("COLUMNS");
  const std::vector<int> run = {0, 1, 2, 3, 130}, view = {0, 1, 2};
  const std::map<std::string, std::vector<int>> statuses_of = {
      {"", run},
      {"init", {0, 2}},
      {"demo", {0, 2}},
      {"close", run},
      {"reverse", run},
      {"journal", view},
      {"trace", view},
      {"runs", view},
      {"check", {0, 1, 2}},
      {"settings", {0, 1, 2}},
      {"settings get", {0, 1, 2}},
      {"settings set", {0, 2}},
      {"settings list", {0, 2}},
      {"help", {0, 2}},
  };
  // The commands are those the help lists, in its order (the examples run
  // in it): a command added to kvalt is checked here without being named.
  std::vector<std::string> commands = HelpCommands("");
  commands.insert(commands.begin(), "");
  ASSERT_GT(commands.size(), 1u);
  for (const auto& [command, statuses] : statuses_of)
    EXPECT_NE(std::find(commands.begin(), commands.end(), command), commands.end())
        << "kvalt --help does not list " << command;
  std::vector<std::string> examples;
  for (const std::string& command : commands) {
    SCOPED_TRACE("kvalt " + command);
    const auto expected = statuses_of.find(command);
    if (expected == statuses_of.end()) {
      ADD_FAILURE() << "the exit statuses kvalt " << command << " gives are not told here";
      continue;
    }
    const std::vector<int>& statuses = expected->second;
    Result help = Kvalt(command + " --help");
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_EQ(Statuses(help.output), statuses) << help.output;
    std::istringstream lines(help.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Usage: ", 0) == 0) continue;  // names the program as it was started
      EXPECT_LT(line.size(), 80u) << line;
    }
    for (const std::string& d : Descriptions(help.output)) {
      // A table's column (PCI.PROCESO) or a host global stands only in
      // the brackets, after words that say what the option is.
      const std::size_t bracket = d.find(" [");
      const std::string words = d.substr(0, bracket);
      static const std::regex stored("\\b[A-Z]{2,}[.][A-Z_]+\\b");
      EXPECT_FALSE(std::regex_search(words, stored)) << d;
      EXPECT_GE(std::count(words.begin(), words.end(), ' '), 2) << d;
    }
    std::vector<std::string> shown = Examples(help.output);
    ASSERT_FALSE(shown.empty()) << help.output;
    for (const std::string& e : shown) {
      if (!command.empty() && command != "help") {
        EXPECT_EQ(e.rfind("kvalt " + command + " ", 0), 0u) << e;
      }
      if (command != "help") examples.push_back(e);
    }
  }
  kvalt::testing::TestFolder dir{"help"};
  // The top-level example makes the demo; the check example follows the
  // close and the reversal, and the reversal's dry run needs a close.
  for (const std::string& e : examples) {
    if (e.rfind("kvalt init ", 0) == 0 || e.rfind("kvalt demo --db demo.db --loans", 0) == 0)
      continue;  // init makes a file of its own; the demo is already made
    SCOPED_TRACE(e);
    std::string args = e.substr(6);
    for (std::string::size_type p; (p = args.find("demo.db")) != std::string::npos;)
      args.replace(p, 7, (dir / "demo_db").string());
    for (std::string::size_type p; (p = args.find("loans.csv")) != std::string::npos;)
      args.replace(p, 9, (dir / "loans_csv").string());
    Result r = Kvalt(args);
    EXPECT_EQ(r.status, 0) << r.output;
  }
  EXPECT_TRUE(fs::exists(dir / "loans_csv"));
  Result init = Kvalt("init --db " + (dir / "payroll_db").string());
  EXPECT_EQ(init.status, 0) << init.output;
}
