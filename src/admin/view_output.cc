// The views' output: the choice of pager and width, the laying out of
// cells to the width, and the pager run as a child reading a pipe, which
// the view writes until it ends or the pager is quit.
#include "admin/view_output.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "admin/exit_status.h"

extern char** environ;

namespace kvalt {
namespace {

// The byte where the character `n` (from 0) of `text` begins, or its size.
std::size_t ByteOf(std::string_view text, int n) {
  std::size_t i = 0;
  for (int seen = -1; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++seen == n) return i;
  return text.size();
}

void TrimEnd(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// Whether the program a pager command starts can be found: its first word
// as a path, or on PATH. A command the shell must read first (an
// assignment, quotes, a pipe) is taken as it is, for the shell to judge.
bool ProgramFound(const std::string& command) {
  const std::size_t from = command.find_first_not_of(" \t");
  if (from == std::string::npos) return false;
  const std::size_t to = command.find_first_of(" \t", from);
  const std::string word = command.substr(from, to == std::string::npos ? to : to - from);
  if (word.find_first_of("=\"'\\$`|&;<>(){}*?[]~") != std::string::npos) return true;
  auto runnable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (word.find('/') != std::string::npos) return runnable(word);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (runnable((dir.empty() ? std::string(".") : dir) + "/" + word)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

constexpr int kIgnoredWhilePaging[] = {SIGINT, SIGQUIT, SIGPIPE};

}  // namespace

std::string PagerCommand(bool terminal, bool no_pager, const char* kvalt_pager, const char* pager) {
  if (!terminal || no_pager) return {};
  std::string command = kvalt_pager ? kvalt_pager : pager ? pager : "less";
  const std::size_t from = command.find_first_not_of(" \t");
  const std::size_t to = command.find_last_not_of(" \t");
  command = from == std::string::npos ? std::string() : command.substr(from, to - from + 1);
  if (command == "cat") return {};
  return command;
}

int ViewWidth(bool terminal, int terminal_columns, const char* columns) {
  if (!terminal) return 0;
  if (terminal_columns > 0) return terminal_columns;
  if (columns) {
    char* end = nullptr;
    const long n = std::strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && n > 0 && n < 100000) return static_cast<int>(n);
  }
  return 80;
}

int Columns(std::string_view text) {
  int n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string LayOut(const std::vector<Cell>& cells, int width, int indent) {
  if (width < 0) width = 0;
  // A continuation must leave room for something.
  if (width > 0 && indent >= width / 2) indent = 0;
  std::string out, line;
  int col = 0;
  bool fresh = true;  // the line holds nothing but its indent
  int pad = 0;        // blanks owed to the cell before, if another follows
  auto end_line = [&] {
    TrimEnd(line);
    out += line;
    out += '\n';
    line.assign(static_cast<std::size_t>(indent), ' ');
    col = indent;
    fresh = true;
    pad = 0;
  };
  for (const Cell& cell : cells) {
    std::string_view text = cell.text;
    const int w = Columns(text);
    const int gap = fresh ? 0 : pad + 2;
    if (width == 0 || col + gap + w <= width) {
      line.append(static_cast<std::size_t>(gap), ' ');
      line.append(text);
      col += gap + w;
    } else {
      // Flowing text starts here when a piece of it up to a blank fits.
      const int after = width - col - gap;
      const bool starts_here =
          cell.flow && !fresh && after > 0 &&
          text.substr(0, ByteOf(text, after) + 1).find(' ') != std::string_view::npos &&
          text.find(' ') > 0;
      if (starts_here) {
        line.append(static_cast<std::size_t>(gap), ' ');
        col += gap;
      } else if (!fresh) {
        end_line();
      }
      // Broken at its blanks, line by line, where it is wider than a line.
      while (Columns(text) > width - col) {
        const int room = width - col;
        const std::size_t limit = ByteOf(text, room);
        std::size_t blank = text.substr(0, limit + 1).rfind(' ');
        std::size_t next;
        if (blank != std::string_view::npos && blank > 0) {
          next = blank + 1;
        } else {
          blank = limit;
          next = limit;
        }
        line.append(text.substr(0, blank));
        text.remove_prefix(next);
        end_line();
      }
      line.append(text);
      col += Columns(text);
    }
    fresh = false;
    pad = std::max(0, cell.width - w);
  }
  TrimEnd(line);
  if (!line.empty() || out.empty()) {
    out += line;
    out += '\n';
  }
  return out;
}

ViewOutput::ViewOutput(bool no_pager, bool json) {
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  pager_ = PagerCommand(terminal, no_pager, std::getenv("KVALT_PAGER"), std::getenv("PAGER"));
  winsize ws{};
  const int cols = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
  width_ = json ? 0 : ViewWidth(terminal, cols, std::getenv("COLUMNS"));
}

ViewOutput::~ViewOutput() {
  if (!finished_) Finish(kExitDone);
}

void ViewOutput::StartPager() {
  started_ = true;
  if (pager_.empty()) return;
  if (!ProgramFound(pager_)) {
    std::fprintf(stderr, "kvalt: the pager '%s' (%s) cannot be found; writing to the terminal\n",
                 pager_.c_str(), std::getenv("KVALT_PAGER") ? "KVALT_PAGER" : "PAGER");
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "kvalt: cannot start the pager (%s); writing to the terminal\n",
                 std::strerror(errno));
    return;
  }
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  if (!std::getenv("LESS")) vars.emplace_back("LESS=FRX");
  if (!std::getenv("LV")) vars.emplace_back("LV=-c");
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  // The pager gets the default handling of what kvalt ignores meanwhile.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : kIgnoredWhilePaging) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const char* argv[] = {"/bin/sh", "-c", pager_.c_str(), nullptr};
  const int rc =
      ::posix_spawn(&pid_, "/bin/sh", &actions, &attr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    pid_ = -1;
    std::fprintf(stderr, "kvalt: cannot start the pager '%s' (%s); writing to the terminal\n",
                 pager_.c_str(), std::strerror(rc));
    return;
  }
  // A pager quit early makes the writes fail (EPIPE), which the view
  // reads as the end; Ctrl-C belongs to the pager (less interrupts a
  // search with it), and kvalt ends when the pager does.
  for (int s : kIgnoredWhilePaging) ::signal(s, SIG_IGN);
  pipe_ = ::fdopen(fds[1], "w");
  if (!pipe_) {
    const int e = errno;
    // The pager reads its end of the pipe and ends: it is waited for, and
    // the signals are kvalt's again, before the view writes to the terminal.
    ::close(fds[1]);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    for (int s : kIgnoredWhilePaging) ::signal(s, SIG_DFL);
    std::fprintf(stderr, "kvalt: cannot write to the pager (%s)\n", std::strerror(e));
  }
}

std::string JsonLine(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::FILE* ViewOutput::out() {
  if (!started_) {
    std::fflush(stdout);
    StartPager();
  }
  return pipe_ ? pipe_ : stdout;
}

bool ViewOutput::Gone() {
  if (pipe_ && std::ferror(pipe_)) gone_ = true;
  return gone_;
}

void ViewOutput::Tell(const std::string& said) {
  const std::string line = CommandWords(said);
  if (pipe_)
    told_.push_back(line);
  else
    std::fprintf(stderr, "kvalt: %s\n", line.c_str());
}

int ViewOutput::Refuse(const std::string& why) {
  Tell(why);
  return kExitRefused;
}

int ViewOutput::Finish(int status) {
  if (finished_) return status;
  finished_ = true;
  std::string failure;
  std::FILE* f = pipe_ ? pipe_ : stdout;
  errno = 0;
  const bool written = std::fflush(f) == 0 && !std::ferror(f);
  const int write_error = errno;
  // A pipe to the pager fails only when the pager has gone (EPIPE): the
  // reader quit, which is no failure.
  if (!written && !pipe_)
    failure = std::string("cannot write the output: ") +
              (write_error ? std::strerror(write_error) : "a write failed");
  if (pipe_) {
    std::fclose(pipe_);
    pipe_ = nullptr;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st) && (WEXITSTATUS(st) == 126 || WEXITSTATUS(st) == 127))
      failure = "the pager '" + pager_ + "' could not be run (status " +
                std::to_string(WEXITSTATUS(st)) + "); give --no-pager, or set PAGER";
    for (int s : kIgnoredWhilePaging) ::signal(s, SIG_DFL);
  }
  for (const std::string& line : told_) std::fprintf(stderr, "kvalt: %s\n", line.c_str());
  told_.clear();
  if (!failure.empty()) {
    std::fprintf(stderr, "kvalt: %s\n", failure.c_str());
    return status == kExitDone ? kExitStopped : status;
  }
  return status;
}

}  // namespace kvalt
