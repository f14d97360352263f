// Console and clock of the kvalt command.
#include "host/console.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>

#include "data/dates.h"

namespace kvalt {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler, so lock-free: the signals caught in the process
// so far, the latest of them, and whether the handler gave the three their
// default handling back since the watches last took them over.
std::atomic<unsigned long> g_caught{0};
std::atomic<int> g_latest{0};
std::atomic<bool> g_given_back{false};
static_assert(std::atomic<unsigned long>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The watches alive, and the handling of the three found when the first
// began, put back when the last ends.
std::mutex g_watch_mutex;
int g_watches = 0;
struct sigaction g_found[std::size(kInterrupts)];

void OnInterrupt(int sig) {
  // Only async-signal-safe calls here: lock-free atomics, and sigaction.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s : kInterrupts) sigaction(s, &dfl, nullptr);
  g_given_back.store(true);
  g_latest.store(sig);
  g_caught.fetch_add(1);
}

// Takes the three over. Under g_watch_mutex.
void CatchInterrupts(struct sigaction* found) {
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
  g_given_back.store(false);
  for (std::size_t i = 0; i < std::size(kInterrupts); ++i)
    sigaction(kInterrupts[i], &on, found ? &found[i] : nullptr);
}

}  // namespace

namespace {

constexpr double kRedrawInterval = 0.1;  // seconds: at most ten redraws a second

int TerminalWidth(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* c = std::getenv("COLUMNS")) {
    const int n = std::atoi(c);
    if (n > 0) return n;
  }
  return 80;
}

std::string Duration(double secs) {
  if (!(secs >= 0) || secs > 99 * 3600.0) return "--:--";
  const long s = static_cast<long>(secs + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

}  // namespace

ProgressLine::Options ProgressLine::For(std::FILE* out) {
  Options o;
  const int fd = fileno(out);
  o.terminal = isatty(fd) != 0;
  o.width = [fd] { return TerminalWidth(fd); };
  o.seconds = [] {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
  return o;
}

ProgressLine::ProgressLine(std::FILE* out, Options options)
    : out_(out), options_(std::move(options)) {}

void ProgressLine::Show(int32_t per_mille, int32_t counted, int32_t total, std::string_view text) {
  const double now = options_.seconds();
  // A new phase (the count back at zero, or a new total) measures its rate
  // afresh.
  if (!started_ || counted < counted_ || total != total_) {
    started_ = true;
    start_time_ = now;
    start_count_ = counted;
    last_tenth_ = 0;
  }
  per_mille_ = std::clamp(per_mille, 0, 1000);
  counted_ = counted;
  total_ = total;
  // The text belongs to a counted row: the text a phase starts with (its
  // "0") is not drawn.
  text_ = counted > 0 ? std::string(text) : std::string();
  pending_ = true;

  if (options_.terminal) {
    // Before a phase has counted anything or has a total there is nothing
    // to show: the run's opening progress draws no line.
    if (counted <= 0 && total <= 0 && !drawn_) {
      pending_ = false;
      return;
    }
    const bool at_end = total > 0 && counted >= total;
    if (!drawn_ || at_end || now - last_draw_ >= kRedrawInterval) Draw(now);
    return;
  }
  const int tenth = per_mille_ / 100;
  if (tenth > last_tenth_) {
    last_tenth_ = tenth;
    std::fprintf(out_, "progress %s\n", Line(1 << 20, now).c_str());
    pending_ = false;
  }
}

std::string ProgressLine::Line(int width, double now) const {
  char buf[160];
  std::string line;
  if (total_ > 0) {
    std::snprintf(buf, sizeof buf, "%5.1f%% %d of %d", per_mille_ / 10.0, counted_, total_);
  } else {
    std::snprintf(buf, sizeof buf, "%d", counted_);
  }
  line = buf;
  const double elapsed = now - start_time_;
  const int32_t done = counted_ - start_count_;
  if (done > 0 && elapsed > 0) {
    const double rate = done / elapsed;
    std::snprintf(buf, sizeof buf, "  %.0f loans/s", rate);
    line += buf;
    if (total_ > 0) line += "  " + Duration((total_ - counted_) / rate) + " left";
  } else {
    line += "  -- loans/s";
    if (total_ > 0) line += "  --:-- left";
  }
  // The routine's text as it is, its leading blanks apart.
  const std::size_t from = text_.find_first_not_of(' ');
  if (from != std::string::npos) line += "  " + text_.substr(from);
  // Cut by characters, not bytes, and never inside a UTF-8 sequence.
  const int fit = std::max(width - 1, 1);
  int columns = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (++columns > fit) {
      line.resize(i);
      break;
    }
  }
  return line;
}

void ProgressLine::Draw(double now) {
  // Back to the line's start, the new line, the rest of the old one cleared.
  std::fprintf(out_, "\r%s\x1b[K", Line(options_.width(), now).c_str());
  std::fflush(out_);
  drawn_ = true;
  pending_ = false;
  last_draw_ = now;
}

void ProgressLine::Finish() {
  if (options_.terminal && pending_ && started_) Draw(options_.seconds());
  if (drawn_) std::fputc('\n', out_);
  drawn_ = false;
  pending_ = false;
}

InterruptWatch::InterruptWatch() {
  std::lock_guard<std::mutex> hold(g_watch_mutex);
  // Counted before the handler is in place: every signal it catches from
  // here on is this watch's.
  begun_ = g_caught.load();
  if (g_watches++ == 0)
    CatchInterrupts(g_found);
  else if (g_given_back.load())
    // An earlier signal gave the default back while other runs go on: this
    // run asked for the signals to be caught, and they are again.
    CatchInterrupts(nullptr);
}

InterruptWatch::~InterruptWatch() {
  std::lock_guard<std::mutex> hold(g_watch_mutex);
  if (--g_watches > 0) return;
  for (std::size_t i = 0; i < std::size(kInterrupts); ++i)
    sigaction(kInterrupts[i], &g_found[i], nullptr);
  g_given_back.store(false);
}

bool InterruptWatch::Interrupted() const {
  if (g_caught.load() == begun_) return false;
  // Kept when first seen, so that a later signal, caught for a run begun
  // since, does not rename what interrupted this one.
  int none = 0;
  signal_.compare_exchange_strong(none, g_latest.load());
  return true;
}

int InterruptWatch::Signal() const {
  return Interrupted() ? signal_.load() : 0;
}

bool TerminalConsole::Interrupted() {
  return watch_ && watch_->Interrupted();
}

int TerminalConsole::InterruptSignal() const {
  return watch_ ? watch_->Signal() : 0;
}

TerminalConsole::TerminalConsole(OnError policy, bool quiet, std::FILE* out, std::FILE* in)
    : policy_(policy),
      quiet_(quiet),
      out_(out),
      in_(in),
      tty_in_(in && isatty(fileno(in)) != 0),
      line_(out, ProgressLine::For(out)) {}

void TerminalConsole::Refresh(const Globals& glo) {
  Progress(glo, 0, 0);
}

void TerminalConsole::Progress(const Globals& glo, int32_t counted, int32_t total) {
  if (quiet_) return;
  line_.Show(glo.TREG, counted, total, glo.NMBEMP.view());
}

void TerminalConsole::Finish() {
  line_.Finish();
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
    std::fprintf(out_, "kvalt: ending the run; %s.\n",
                 lost_ && lost_() ? "what the database had committed before stays, journalled; "
                                    "it rolled back the writes after that"
                                  : ending_note_.c_str());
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
