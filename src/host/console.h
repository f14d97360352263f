// The command's console: a progress line fitted to the terminal (or a line
// per tenth when standard error is not a terminal), stops that ask or follow a policy, messages and
// the "clipboard", all on standard error; the interrupt that asks a run
// to end after the unit of work in hand (SIGINT, SIGTERM, SIGHUP); and
// text wrapped to a terminal's width.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "host/db/stream_lines.h"
#include "kvalt/host.h"

namespace kvalt {

enum class OnError { kAsk, kStop, kContinue };

// The progress display: on a terminal one line, fitted to its width by
// leaving out whole fields (the least useful first) and redrawn in place at
// most ten times a second; elsewhere, once the run has lasted a second, a
// plain line at each tenth of the total. The rate and the time left are
// shown once a phase has a second of counting behind it. Width and clock
// can be injected.
class ProgressLine {
 public:
  struct Options {
    bool terminal = false;
    std::function<int()> width;       // columns of the terminal
    std::function<double()> seconds;  // a steady clock, in seconds
    // Without a terminal, the seconds a run lasts before its first line.
    double plain_after = 1.0;
  };
  // Options for out as it is: a terminal or not, its width from
  // ioctl(TIOCGWINSZ), else COLUMNS, else 80; the steady clock.
  static Options For(std::FILE* out);

  ProgressLine(std::FILE* out, Options options);
  // counted of total (total <= 0: unknown), per mille as the run has it,
  // and the routine's text. A state with nothing counted and no total
  // (the start or end of a call that counts nothing) leaves the display
  // as it stands.
  void Show(int32_t per_mille, int32_t counted, int32_t total, std::string_view text);
  // Draws what was held back and ends the line, if one is drawn.
  void Finish();
  // Takes a drawn line off the screen (true if one was drawn) and draws it
  // again, for a line written between.
  bool TakeAway();
  void PutBack();

  // The line for the state at the given moment, in width - 1 columns at
  // most (the last one is left free: some terminals wrap on it).
  std::string Line(int width, double now) const;

 private:
  void Draw(double now);

  std::FILE* out_;
  Options options_;
  int32_t per_mille_ = 0;
  int32_t counted_ = 0;
  int32_t total_ = 0;
  std::string text_;
  bool drawn_ = false;    // a line is on the screen, not yet ended
  bool pending_ = false;  // a state not drawn yet
  double last_draw_ = 0;
  bool seen_ = false;      // a state was shown
  double first_seen_ = 0;  // when the first was, for the plain lines
  // A phase begins where the count goes back (to the "0" of the next
  // pass); its rate is measured from its first counted row on.
  bool started_ = false;
  int32_t phase_count_ = 0;
  bool rate_started_ = false;
  double rate_time_ = 0;
  int32_t rate_count_ = 0;
  int last_tenth_ = 0;  // the last tenth a plain line was written for
};

// The interrupts one run catches (SIGINT, SIGTERM, SIGHUP), for as long as
// the watch lives: the first signal that arrives only marks every run
// watching then as interrupted and gives all three their default handling
// back, so that a second one ends the process at once. Runs of one process
// may watch at once, on any threads: the process's handling of the three
// is taken over when the first watch begins (and again by a watch that
// begins after a signal gave it back), and put back as it was found when
// the last one ends. A watch sees only the signals that arrive while it
// lives, so that a run never ends at once for an earlier run's interrupt.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  // Whether a signal arrived since the watch began.
  bool Interrupted() const;
  // The signal that interrupted it (the one caught last when the watch
  // first saw one), or 0.
  int Signal() const;

 private:
  unsigned long begun_;  // the signals caught in the process before it
  mutable std::atomic<int> signal_{0};
};

// The name a run's message gives the signal that interrupted it: "SIGINT".
std::string SignalName(int sig);

// Lines of its own and of every other writer of the stream (through
// WriteLine of host/db/stream_lines.h) take the progress line away first.
class TerminalConsole final : public Console, private DrawnLine {
 public:
  TerminalConsole(OnError policy, bool quiet, std::FILE* out = stderr, std::FILE* in = stdin);
  ~TerminalConsole() override;
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;
  void Refresh(const Globals& glo) override;
  void Progress(const Globals& glo, int32_t counted, int32_t total) override;
  bool StopWithMessage(std::string_view text) override;
  void ShowMessage(std::string_view text) override;
  void CopyToClipboard(std::string_view text) override;
  // Whether the run's interrupt watch (SetInterruptWatch) saw a signal;
  // never without one.
  bool Interrupted() override;
  // The signal that interrupted the run, or 0.
  int InterruptSignal() const;
  void SetInterruptWatch(const InterruptWatch* watch) { watch_ = watch; }

  // Ends the progress line, if one is drawn, drawing first what was held
  // back.
  void Finish();
  // Draws the progress as the options say instead of as the output is (for
  // a console on a memory stream with a width and a clock of its own).
  void SetDisplay(ProgressLine::Options options);
  // What a stop that ends the run says became of the run's writes (by
  // default they stay, journalled; a dry run rolls them back).
  void SetEndingNote(std::string note) { ending_note_ = std::move(note); }
  // Whether the database has rolled back writes the run had kept (a group
  // not committed yet): a stop then says that only what was committed
  // before stays.
  void SetKeptWritesLost(std::function<bool()> lost) { lost_ = std::move(lost); }
  int stops() const { return stops_; }
  // The text of the first stop, for the run's record.
  const std::string& first_stop() const { return first_stop_; }

 private:
  // Waits for the answer to a question; false when an interrupt came first.
  bool AwaitAnswer();
  std::FILE* stream() const override { return out_; }
  bool TakeAway() override { return line_.TakeAway(); }
  void PutBack() override { line_.PutBack(); }

  OnError policy_;
  bool quiet_;
  std::FILE* out_;
  std::FILE* in_;
  bool tty_in_;
  ProgressLine line_;
  int stops_ = 0;
  std::string first_stop_;
  std::string ending_note_ = "what was written so far stays, journalled";
  const InterruptWatch* watch_ = nullptr;
  std::function<bool()> lost_;
};

// The columns of the terminal `out` is, or 0 when it is none.
int TerminalColumns(std::FILE* out);

// Each line of `text` longer than `width` columns broken at blanks into
// lines of `width` at most, the lines after the first indented by two
// (a word longer than that stands alone, a unit "s" stays with its
// figure); lines that begin with a blank (a command to copy) are left
// whole, as is everything when width <= 0.
std::string WrapToWidth(std::string_view text, int width);

// Today's date and the time of day from the system clock, in local time.
class SystemClock final : public Clock {
 public:
  Moment Now() override;
};

}  // namespace kvalt
