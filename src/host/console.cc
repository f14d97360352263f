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
#include <vector>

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
constexpr double kRateAfter = 1.0;       // seconds of counting before a rate is told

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
  if (!seen_) {
    seen_ = true;
    first_seen_ = now;
  }
  // Nothing counted and no total: nothing to show, and no reason to take
  // down what stands (the last figure of a pass before the call that
  // decides the empty-run marker, which counts nothing).
  if (counted <= 0 && total <= 0) return;
  // A new phase (the count gone back) measures its rate afresh. A total
  // that changes while the count goes on (workers' totals arriving, a pass
  // that selected other than it counted) is the same phase.
  if (!started_ || counted < counted_) {
    started_ = true;
    phase_count_ = counted;
    rate_started_ = false;
    last_tenth_ = 0;
  }
  if (!rate_started_ && counted > phase_count_) {
    rate_started_ = true;
    rate_time_ = now;
    rate_count_ = counted;
  }
  per_mille_ = std::clamp(per_mille, 0, 1000);
  counted_ = counted;
  total_ = total;
  // The text belongs to a counted row: the text a phase starts with (its
  // "0") is not drawn.
  text_ = counted > 0 ? std::string(text) : std::string();
  pending_ = true;

  if (options_.terminal) {
    const bool at_end = total > 0 && counted >= total;
    if (!drawn_ || at_end || now - last_draw_ >= kRedrawInterval) Draw(now);
    return;
  }
  // A run over in less than a second writes no plain line: its summary
  // says all there is.
  if (now - first_seen_ < options_.plain_after) return;
  const int tenth = per_mille_ / 100;
  if (tenth > last_tenth_) {
    last_tenth_ = tenth;
    std::fprintf(out_, "progress %s\n", Line(1 << 20, now).c_str());
    pending_ = false;
  }
}

namespace {

int Columns(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string ProgressLine::Line(int width, double now) const {
  // The fields in the order shown. When the line is too wide the least
  // useful fields are left out, whole: the rate first, then the words that
  // name the step, the count, the loan or employee in hand, the time left;
  // the figure of progress last (the count when there is no total).
  enum Kind { kRate, kStep, kCount, kKey, kLeft, kFigure };
  struct Field {
    Kind kind;
    std::string text;
  };
  std::vector<Field> fields;
  char buf[160];
  if (total_ > 0) {
    std::snprintf(buf, sizeof buf, "%5.1f%%", per_mille_ / 10.0);
    fields.push_back({kFigure, buf});
    std::snprintf(buf, sizeof buf, "%d of %d", counted_, total_);
    fields.push_back({kCount, buf});
  } else {
    fields.push_back({kFigure, std::to_string(counted_)});
  }
  const double elapsed = now - rate_time_;
  const int32_t done = counted_ - rate_count_;
  if (rate_started_ && elapsed >= kRateAfter) {
    const double rate = done / elapsed;
    std::snprintf(buf, sizeof buf, "%.0f loans/s", rate);
    fields.push_back({kRate, buf});
    if (total_ > 0)
      fields.push_back(
          {kLeft, (done > 0 ? Duration((total_ - counted_) / rate) : "--:--") + " left"});
  }
  // The routine's text, its leading blanks apart: the step's words, then
  // its last word, the loan or employee in hand.
  const std::size_t from = text_.find_first_not_of(' ');
  if (from != std::string::npos) {
    std::string t = text_.substr(from);
    t.erase(t.find_last_not_of(' ') + 1);
    const std::size_t last = t.find_last_of(' ');
    if (last != std::string::npos) {
      std::string step = t.substr(0, last);
      step.erase(step.find_last_not_of(' ') + 1);
      fields.push_back({kStep, step});
    }
    fields.push_back({kKey, last == std::string::npos ? t : t.substr(last + 1)});
  }
  const int fit = std::max(width - 1, 0);
  for (;;) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // One blank after the figure and within the text, two elsewhere.
      if (i > 0)
        line += fields[i].kind == kCount || (fields[i].kind == kKey && fields[i - 1].kind == kStep)
                    ? " "
                    : "  ";
      line += fields[i].text;
    }
    if (Columns(line) <= fit) return line;
    if (fields.size() <= 1) return {};
    fields.erase(std::min_element(fields.begin(), fields.end(),
                                  [](const Field& a, const Field& b) { return a.kind < b.kind; }));
  }
}

void ProgressLine::Draw(double now) {
  // Back to the line's start, the new line, the rest of the old one cleared.
  std::fprintf(out_, "\r%s\x1b[K", Line(options_.width(), now).c_str());
  std::fflush(out_);
  drawn_ = true;
  pending_ = false;
  last_draw_ = now;
}

bool ProgressLine::TakeAway() {
  if (!drawn_) return false;
  std::fputs("\r\x1b[K", out_);
  drawn_ = false;
  return true;
}

void ProgressLine::PutBack() {
  if (options_.terminal && started_) Draw(options_.seconds());
}

void ProgressLine::Finish() {
  if (options_.terminal && pending_ && started_) Draw(options_.seconds());
  if (drawn_) std::fputc('\n', out_);
  drawn_ = false;
  pending_ = false;
}

int TerminalColumns(std::FILE* out) {
  const int fd = fileno(out);
  if (fd < 0 || isatty(fd) == 0) return 0;
  return TerminalWidth(fd);
}

std::string WrapToWidth(std::string_view text, int width) {
  std::string out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    const bool ended = nl != std::string_view::npos;
    text = ended ? text.substr(nl + 1) : std::string_view();
    if (width <= 0 || line.empty() || line.front() == ' ' || Columns(line) <= width) {
      out.append(line);
    } else {
      // The words, put on lines of at most `width` columns; a unit after
      // its figure ("2.31 s") stays with it.
      std::vector<std::string> words;
      for (std::size_t at = 0; at < line.size();) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        const std::string_view word = line.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        if (word == "s" && !words.empty())
          words.back() += " s";
        else
          words.emplace_back(word);
      }
      std::string cur;
      int cols = 0;
      bool any = false;  // cur holds a word
      for (const std::string& word : words) {
        const int w = Columns(word);
        if (any && cols + 1 + w > width) {
          out += cur;
          out += '\n';
          cur = "  ";
          cols = 2;
          any = false;
        }
        if (any) {
          cur += ' ';
          cols += 1;
        }
        cur += word;
        cols += w;
        any = true;
      }
      out += cur;
    }
    if (ended) out += '\n';
  }
  return out;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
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
      line_(out, ProgressLine::For(out)) {
  RegisterDrawnLine(this);
}

TerminalConsole::~TerminalConsole() {
  UnregisterDrawnLine(this);
}

void TerminalConsole::SetDisplay(ProgressLine::Options options) {
  std::lock_guard lock(StreamLinesLock(out_));
  line_ = ProgressLine(out_, std::move(options));
}

void TerminalConsole::Refresh(const Globals& glo) {
  Progress(glo, 0, 0);
}

void TerminalConsole::Progress(const Globals& glo, int32_t counted, int32_t total) {
  if (quiet_) return;
  std::lock_guard lock(StreamLinesLock(out_));
  line_.Show(glo.TREG, counted, total, glo.NMBEMP.view());
}

void TerminalConsole::Finish() {
  std::lock_guard lock(StreamLinesLock(out_));
  line_.Finish();
}

bool TerminalConsole::StopWithMessage(std::string_view text) {
  if (++stops_ == 1) first_stop_ = std::string(text);
  {
    // The progress line is taken away and stays away while the question
    // waits: the next progress draws it again below the answer.
    std::lock_guard lock(StreamLinesLock(out_));
    line_.TakeAway();
    WriteLineLocked(out_, "kvalt: error: " + std::string(text));
  }
  OnError policy = policy_;
  if (policy == OnError::kAsk && !tty_in_) policy = OnError::kStop;
  if (policy == OnError::kAsk) {
    for (;;) {
      // An interrupt ends the run as the answer "end" does.
      if (Interrupted()) return true;
      {
        std::lock_guard lock(StreamLinesLock(out_));
        line_.TakeAway();
        std::fputs("End the program (e) or go on with the run (g)? ", out_);
        std::fflush(out_);
      }
      if (!AwaitAnswer()) return true;
      char line[64];
      if (!std::fgets(line, sizeof line, in_)) return true;
      if (line[0] == 'e' || line[0] == 'E') return true;
      if (line[0] == 'g' || line[0] == 'G') return false;
    }
  }
  if (policy == OnError::kStop) {
    WriteLine(out_, "kvalt: ending the run; " +
                        (lost_ && lost_() ? std::string("what the database had committed before "
                                                         "stays, journalled; it rolled back the "
                                                         "writes after that")
                                          : ending_note_) +
                        ".");
    return true;
  }
  WriteLine(out_, "kvalt: going on with the run.");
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
  WriteLine(out_, "kvalt: " + std::string(text));
}

void TerminalConsole::CopyToClipboard(std::string_view text) {
  WriteLine(out_, "--- statement ---\n" + std::string(text) + "\n-----------------");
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
