// The kvalt command run in a child process with extra environment (the
// fault hook's KVALT_FAULT among it): its output kept in a file, its end
// told apart as an exit status or the signal that killed it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvalt::testing {

struct ChildEnd {
  bool started = false;
  bool exited = false;
  int status = -1;  // exit status when exited
  int signal = 0;   // the signal that ended it, when it did not exit
  bool hung = false;  // killed by us after the time limit
  std::string output;

  bool Killed() const { return !exited && signal == SIGKILL && !hung; }
};

// A child started and not yet waited for to its end.
struct Child {
  pid_t pid = -1;
  std::filesystem::path output;
  bool reaped = false;  // its end was already collected (it ended while awaited stopping)
  int wait_status = 0;
};

// The current environment with `env` ("NAME=value" each) in place of the
// variables of the same names, and added where there are none.
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool replaced = false;
    for (const std::string& x : env)
      if (v.substr(0, v.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) vars.push_back(v);
  }
  for (const std::string& x : env) vars.push_back(x);
  return vars;
}

// Starts KVALT_COMMAND with `args`, the current environment plus `env`
// ("NAME=value" each), standard input from /dev/null and standard output
// and error into `output`; through `wrapper` (a program and its options
// found on the PATH, setpriv for another user) when given. pid -1 when it
// could not be started.
inline Child StartCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::filesystem::path& output,
                          const std::vector<std::string>& wrapper = {}) {
  Child child;
  child.output = output;
  std::vector<char*> argv;
  for (const std::string& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(const_cast<char*>(KVALT_COMMAND));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> vars = EnvironmentWith(env);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) child.pid = pid;
  return child;
}

// Waits until the child has stopped itself (SIGSTOP) and returns true; false
// when it ended first (its end is kept for WaitCommand) or `limit` passed.
inline bool WaitUntilStopped(Child& child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (child.pid > 0 && !child.reaped && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = waitpid(child.pid, &status, WNOHANG | WUNTRACED);
    if (r == child.pid && WIFSTOPPED(status)) return true;
    if (r == child.pid) {
      child.reaped = true;
      child.wait_status = status;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Waits for the child's end; one still running after `limit` is killed and
// reported as hung, so that a hang fails the test instead of stalling it.
inline ChildEnd WaitCommand(Child& child, std::chrono::seconds limit = std::chrono::seconds(120)) {
  ChildEnd end;
  if (child.pid <= 0) return end;
  end.started = true;
  int status = child.wait_status;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  while (!child.reaped) {
    pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      end.hung = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  child.reaped = true;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  std::ifstream in(child.output);
  std::stringstream s;
  s << in.rdbuf();
  end.output = s.str();
  return end;
}

// StartCommand and WaitCommand in one.
inline ChildEnd RunCommand(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::filesystem::path& output,
                           std::chrono::seconds limit = std::chrono::seconds(120),
                           const std::vector<std::string>& wrapper = {}) {
  Child child = StartCommand(args, env, output, wrapper);
  return WaitCommand(child, limit);
}

// The environment of a command run as on a machine whose clock is `seconds`
// off (negative: behind): the test's preload shifts the time of day it reads.
// A sanitized build lets the preload come before its runtime.
inline std::vector<std::string> ClockOff(long seconds) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + KVALT_CLOCK_BEHIND,
          "KVALT_TEST_CLOCK_SHIFT=" + std::to_string(seconds),
          std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
              "verify_asan_link_order=0"};
}

// Runs KVALT_COMMAND with `args` and the current environment plus `env` on
// a pseudo-terminal of `columns` columns, its standard input, output and
// error all on it, as a person at a terminal runs it: the output is what
// the terminal received (each newline as "\r\n"). Killed and told hung
// after `limit`.
inline ChildEnd RunInTerminal(const std::vector<std::string>& args,
                              const std::vector<std::string>& env, int columns,
                              std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::vector<std::string> vars = EnvironmentWith(env);
  std::vector<char*> argv = {const_cast<char*>(KVALT_COMMAND)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  ChildEnd end;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = 50;
  int master = -1;
  // Everything is made before the fork: the child only replaces itself.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return end;
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  end.started = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    pollfd p = {master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      end.hung = true;
      break;
    }
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child's side is closed
    end.output.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    end.exited = true;
    end.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

// The writes a run through the fault hook's count (KVALT_FAULT=count) says
// it made. A run that failed fails the test; one that says no count (a
// command built without the hook) fails it too and gives 0.
inline int64_t CountedWrites(const ChildEnd& end) {
  EXPECT_TRUE(end.exited && end.status == 0) << end.output;
  std::smatch m;
  static const std::regex kCount("fault hook: ([0-9]+) writes");
  if (!std::regex_search(end.output, m, kCount)) {
    ADD_FAILURE() << "the command built without its fault hook? " << end.output;
    return 0;
  }
  return std::stoll(m[1]);
}

// Journal entries the command says it wrote, summed over the kinds; -1 when
// it says none were.
inline int64_t ReportedEntries(const std::string& output) {
  const std::size_t at = output.find("journal entries written:");
  if (at == std::string::npos) return -1;
  std::istringstream in(output.substr(at + 24));
  std::string line;
  std::getline(in, line);
  std::istringstream words(line);
  std::string kind;
  int64_t n = 0, total = 0;
  while (words >> kind >> n) total += n;
  return total;
}

}  // namespace kvalt::testing
