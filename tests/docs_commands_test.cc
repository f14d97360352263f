// The command lines of README.md and docs/*.md run as written. A fenced
// block's info string says what it is:
//   ```sh              commands that run in an empty folder with the command
//                      alone (SQLite): run, on every machine;
//   ```sh postgresql   commands for a PostgreSQL server, which take its
//                      connection string from $PG: run when KVALT_TEST_PG is
//                      set, PG then naming an empty schema of the case's own;
//   ```sh not-run      commands shown and never run here: a build from
//                      source, an install, a server of the reader's own.
// Any other info string (text, c, cmake) marks what is no command. A fence
// without an info string, an `sh` with another word, and a command written
// as an indented block are refused, so that no command line goes unrun
// unless it says so. The blocks of one file and one kind run in order in
// one bash session with -e and -u (each command must exit 0; variables and
// files carry over from block to block), in an empty folder of their own,
// with the built command first on the PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

namespace fs = std::filesystem;

struct Block {
  int line = 0;      // of the opening fence
  std::string kind;  // "sh", "sh postgresql", "sh not-run", or another info string
  std::string text;
};

struct Markdown {
  std::vector<Block> blocks;
  std::vector<std::string> problems;  // each with its line
};

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A line written as a command: what an indented block holding one starts with.
bool LooksLikeCommand(const std::string& text) {
  static const std::regex command(
      "^(\\$ )?((kvalt|cmake|ctest|psql|createdb|sudo|apt|apt-get|dpkg|export|cc|c\\+\\+|make|"
      "sqlite3)( |$)|(scripts|build|\\.ci)/|[A-Z_][A-Z0-9_]*=)");
  return std::regex_search(text, command);
}

Markdown Parse(const std::string& text) {
  Markdown md;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  bool in_fence = false, blank_before = true;
  std::size_t indent = 0;
  Block block;
  while (std::getline(in, line)) {
    ++n;
    const std::string t = Trimmed(line);
    if (in_fence) {
      if (t == "```") {
        in_fence = false;
        md.blocks.push_back(block);
      } else {
        block.text += (line.size() >= indent ? line.substr(indent) : t) + "\n";
      }
      continue;
    }
    if (t.rfind("```", 0) == 0) {
      in_fence = true;
      indent = line.find('`');
      block = Block{n, Trimmed(t.substr(3)), ""};
      if (block.kind.empty())
        md.problems.push_back("line " + std::to_string(n) +
                              ": a fence without an info string (sh, sh postgresql, sh not-run, "
                              "text ...)");
      else if (block.kind.rfind("sh", 0) == 0 && block.kind != "sh" &&
               block.kind != "sh postgresql" && block.kind != "sh not-run")
        md.problems.push_back("line " + std::to_string(n) +
                              ": an unknown kind of shell block: " + block.kind);
      continue;
    }
    if (blank_before && line.rfind("    ", 0) == 0 && LooksLikeCommand(t))
      md.problems.push_back("line " + std::to_string(n) +
                            ": a command in an indented block, which is never run: " + t);
    // An indented block goes on until a line that is not indented.
    blank_before = t.empty() || (blank_before && line.rfind("    ", 0) == 0);
  }
  if (in_fence)
    md.problems.push_back("line " + std::to_string(block.line) + ": a fence never closed");
  return md;
}

// The markdown of the documentation: README.md and every page of docs/.
std::vector<fs::path> Pages() {
  const fs::path root = KVALT_SOURCE_DIR;
  std::vector<fs::path> pages = {root / "README.md"};
  std::vector<fs::path> docs;
  for (const auto& e : fs::directory_iterator(root / "docs"))
    if (e.path().extension() == ".md") docs.push_back(e.path());
  std::sort(docs.begin(), docs.end());
  pages.insert(pages.end(), docs.begin(), docs.end());
  return pages;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DocsBlocks, EveryCommandBlockSaysWhetherItRuns) {
  struct Case {
    const char* name;
    const char* markdown;
    std::vector<std::string> kinds;  // of the blocks found, in order
    std::vector<std::string> problems;
  };
  const std::vector<Case> cases = {
      {"kinds",
       "a\n\n```sh\nkvalt demo --db d.db\n```\n```sh postgresql\nkvalt init --db \"$PG\"\n"
       "```\n```sh not-run\nscripts/demo\n```\n```text\nloans: 3\n```\n",
       {"sh", "sh postgresql", "sh not-run", "text"},
       {}},
      {"indented_command",
       "Close it:\n\n    kvalt close --db d.db\n",
       {},
       {"line 3: a command in an indented block, which is never run: kvalt close --db d.db"}},
      {"indented_variable",
       "Say:\n\n    P=\"--db d.db\"\n    kvalt close $P\n",
       {},
       {"line 3: a command in an indented block, which is never run: P=\"--db d.db\"",
        "line 4: a command in an indented block, which is never run: kvalt close $P"}},
      {"indented_output_and_list",
       "Out:\n\n    loans: 3\n\n- a list item\n    kvalt wrapped\n",
       {},
       {}},
      {"no_info_string",
       "```\nkvalt demo --db d.db\n```\n",
       {""},
       {"line 1: a fence without an info string (sh, sh postgresql, sh not-run, text ...)"}},
      {"unknown_shell_kind",
       "```sh pg\nkvalt demo\n```\n",
       {"sh pg"},
       {"line 1: an unknown kind of shell block: sh pg"}},
      {"never_closed", "x\n```sh\nkvalt demo --db d.db\n", {}, {"line 2: a fence never closed"}},
      {"indented_script",
       "Run:\n\n    scripts/demo\n",
       {},
       {"line 3: a command in an indented block, which is never run: scripts/demo"}},
      {"in_a_list", "- step\n\n  ```sh\n  kvalt demo --db d.db\n  ```\n", {"sh"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Markdown md = Parse(c.markdown);
    std::vector<std::string> kinds;
    for (const Block& b : md.blocks) kinds.push_back(b.kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(md.problems, c.problems);
  }
  // A block inside a list item loses the item's indent.
  EXPECT_EQ(Parse("- step\n\n  ```sh\n  kvalt demo --db d.db\n  ```\n").blocks.at(0).text,
            "kvalt demo --db d.db\n");
}

// The READMEs beside the code: one in each folder of src/ that holds code
// or folders of its own, and in tests/.
std::vector<fs::path> RoomReadmes() {
  const fs::path root = KVALT_SOURCE_DIR;
  std::vector<fs::path> readmes;
  for (const auto& e : fs::recursive_directory_iterator(root / "src"))
    if (e.is_directory()) readmes.push_back(e.path() / "README.md");
  readmes.push_back(root / "tests" / "README.md");
  std::sort(readmes.begin(), readmes.end());
  return readmes;
}

// Each room's detail lives in a README beside its code, which
// ARCHITECTURE.md links to; every relative link of ARCHITECTURE.md and of
// those READMEs names a file of the source tree (the installed tree
// carries ARCHITECTURE.md, not the code its links lead to).
TEST(DocsLayout, EachRoomHasAReadmeAndEveryLinkOfTheArchitectureHolds) {
  const fs::path root = KVALT_SOURCE_DIR;
  const std::string architecture = Read(root / "ARCHITECTURE.md");
  std::vector<fs::path> pages = {root / "ARCHITECTURE.md"};
  for (const fs::path& readme : RoomReadmes()) {
    const std::string relative = fs::relative(readme, root).string();
    EXPECT_TRUE(fs::exists(readme)) << relative;
    EXPECT_NE(architecture.find("](" + relative + ")"), std::string::npos)
        << "ARCHITECTURE.md does not link to " << relative;
    if (fs::exists(readme)) pages.push_back(readme);
  }
  static const std::regex link("\\]\\(([^)# ]+)");
  for (const fs::path& page : pages) {
    const std::string text = Read(page);
    for (auto m = std::sregex_iterator(text.begin(), text.end(), link); m != std::sregex_iterator();
         ++m) {
      const std::string target = (*m)[1].str();
      if (std::regex_search(target, std::regex("^[a-z]+:"))) continue;
      EXPECT_TRUE(fs::exists(page.parent_path() / target))
          << fs::relative(page, root).string() << " links to " << target;
    }
  }
}

// The README stays a short way in: the rest lives in docs/.
TEST(DocsLayout, TheReadmeIsUnder300Lines) {
  const std::string readme = Read(fs::path(KVALT_SOURCE_DIR) / "README.md");
  EXPECT_LT(std::count(readme.begin(), readme.end(), '\n'), 300);
}

class DocsCommands : public ::testing::TestWithParam<BackendTraits> {
 protected:
  void TearDown() override {
    for (const std::string& schema : schemas_) EXPECT_EQ(DropServerSchema(schema), "");
  }
  // PostgreSQL: the connection string of a new, empty schema, one per page.
  std::string FreshTarget() {
    std::string schema, error;
    std::string target = FreshServerTarget(schema, error);
    EXPECT_EQ(error, "");
    if (!schema.empty()) schemas_.push_back(schema);
    return target;
  }
  std::vector<std::string> schemas_;
};

struct ShellEnd {
  int status = -1;
  std::string output;
};

ShellEnd Bash(const fs::path& script) {
  ShellEnd r;
  FILE* p = popen(("bash " + script.string() + " </dev/null 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;)
    r.output.append(buf.data(), n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST_P(DocsCommands, EveryShellBlockRunsAsWritten) {
  const std::string kind = GetParam().server ? "sh postgresql" : "sh";
  TestFolder dir{"docs"};
  int ran = 0;
  for (const fs::path& page : Pages()) {
    const std::string name = page.filename().string();
    SCOPED_TRACE(name);
    const Markdown md = Parse(Read(page));
    EXPECT_EQ(md.problems, std::vector<std::string>{});
    std::vector<Block> blocks;
    for (const Block& b : md.blocks)
      if (b.kind == kind) blocks.push_back(b);
    if (blocks.empty()) continue;
    const fs::path folder = dir / page.stem();
    fs::create_directories(folder);
    std::ofstream script(dir / (page.stem().string() + ".sh"));
    script << "set -eu\n"
           << "trap 'echo \"exit status $? of: $BASH_COMMAND\"' ERR\n"
           << "cd '" << folder.string() << "'\n"
           << "export PATH='" << fs::path(KVALT_COMMAND).parent_path().string() << "':\"$PATH\"\n";
    if (GetParam().server) script << "export PG=\"" << FreshTarget() << "\"\n";
    for (const Block& b : blocks)
      script << "echo '### " << name << ", the block at line " << b.line << "'\n" << b.text;
    script.close();
    ran += static_cast<int>(blocks.size());
    const ShellEnd r = Bash(dir / (page.stem().string() + ".sh"));
    EXPECT_EQ(r.status, 0) << r.output;
  }
  // The README's first close and reversal, at least, are SQLite's; the
  // PostgreSQL page's are the server's.
  EXPECT_GT(ran, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, DocsCommands, ::testing::ValuesIn(TestBackends()), BackendName);

}  // namespace
}  // namespace kvalt::testing
