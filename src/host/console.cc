// Console and clock of the kvalt command.
#include "host/console.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "data/dates.h"

namespace kvalt {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t g_interrupt = 0;

void OnInterrupt(int sig) {
  // Only async-signal-safe calls here: a flag, and sigaction.
  if (g_interrupt == 0) g_interrupt = sig;
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s : kInterrupts) sigaction(s, &dfl, nullptr);
}

}  // namespace

void CatchInterrupts() {
  struct sigaction on = {};
  on.sa_handler = OnInterrupt;
  // The others are held back while the handler runs, so that a second
  // signal arriving at once meets the default handling, not this one.
  sigemptyset(&on.sa_mask);
  for (int s : kInterrupts) sigaddset(&on.sa_mask, s);
  // Calls the signal interrupts are resumed: neither database library is
  // to see a read or write fail for it. The question waits in poll(),
  // which a signal always ends.
  on.sa_flags = SA_RESTART;
  for (int s : kInterrupts) sigaction(s, &on, nullptr);
}

int InterruptSignal() {
  return g_interrupt;
}

bool TerminalConsole::Interrupted() {
  return g_interrupt != 0;
}

TerminalConsole::TerminalConsole(OnError policy, bool quiet, std::FILE* out, std::FILE* in)
    : policy_(policy),
      quiet_(quiet),
      out_(out),
      in_(in),
      tty_out_(isatty(fileno(out)) != 0),
      tty_in_(in && isatty(fileno(in)) != 0) {}

void TerminalConsole::Refresh(const Globals& glo) {
  if (quiet_) return;
  int per_mille = glo.TREG < 0 ? 0 : (glo.TREG > 1000 ? 1000 : glo.TREG);
  if (tty_out_) {
    constexpr int kWidth = 30;
    int filled = per_mille * kWidth / 1000;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::string text(glo.NMBEMP.view().substr(0, 60));
    std::fprintf(out_, "\r[%s] %5.1f%% %-60s", bar.c_str(), per_mille / 10.0, text.c_str());
    std::fflush(out_);
    bar_drawn_ = true;
    return;
  }
  int tenth = per_mille / 100;
  if (tenth > last_tenth_ && per_mille > 0) {
    last_tenth_ = tenth;
    std::fprintf(out_, "progress %3d%%%.*s\n", tenth * 10,
                 static_cast<int>(glo.NMBEMP.view().size()), glo.NMBEMP.view().data());
  }
}

void TerminalConsole::Finish() {
  if (bar_drawn_) std::fputc('\n', out_);
  bar_drawn_ = false;
}

bool TerminalConsole::StopWithMessage(std::string_view text) {
  if (++stops_ == 1) first_stop_ = std::string(text);
  Finish();
  std::fprintf(out_, "kvalt: error: %.*s\n", static_cast<int>(text.size()), text.data());
  OnError policy = policy_;
  if (policy == OnError::kAsk && !tty_in_) policy = OnError::kStop;
  if (policy == OnError::kAsk) {
    for (;;) {
      // An interrupt ends the run as the answer "end" does.
      if (Interrupted()) return true;
      std::fputs("End the program (e) or go on with the run (g)? ", out_);
      std::fflush(out_);
      if (!AwaitAnswer()) return true;
      char line[64];
      if (!std::fgets(line, sizeof line, in_)) return true;
      if (line[0] == 'e' || line[0] == 'E') return true;
      if (line[0] == 'g' || line[0] == 'G') return false;
    }
  }
  if (policy == OnError::kStop) {
    std::fprintf(out_, "kvalt: ending the run; %s.\n", ending_note_.c_str());
    return true;
  }
  std::fputs("kvalt: going on with the run.\n", out_);
  return false;
}

bool TerminalConsole::AwaitAnswer() {
  pollfd p = {};
  p.fd = fileno(in_);
  p.events = POLLIN;
  for (;;) {
    if (Interrupted()) return false;
    const int n = ::poll(&p, 1, 200);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // fgets tells what went wrong
  }
}

void TerminalConsole::ShowMessage(std::string_view text) {
  Finish();
  std::fprintf(out_, "kvalt: %.*s\n", static_cast<int>(text.size()), text.data());
}

void TerminalConsole::CopyToClipboard(std::string_view text) {
  Finish();
  std::fprintf(out_, "--- statement ---\n%.*s\n-----------------\n",
               static_cast<int>(text.size()), text.data());
}

Moment SystemClock::Now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  auto cs = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000 / 10;
  Moment m;
  m.today = DayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  m.hundredths = static_cast<int32_t>(
      ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 100 + cs);
  return m;
}

}  // namespace kvalt
