// The command's console: a progress bar (or a line per tenth when standard
// error is not a terminal), stops that ask or follow a policy, messages and
// the "clipboard", all on standard error; and the interrupt that asks a run
// to end after the unit of work in hand (SIGINT, SIGTERM, SIGHUP).
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "kvalt/host.h"

namespace kvalt {

enum class OnError { kAsk, kStop, kContinue };

class TerminalConsole final : public Console {
 public:
  TerminalConsole(OnError policy, bool quiet, std::FILE* out = stderr, std::FILE* in = stdin);
  void Refresh(const Globals& glo) override;
  bool StopWithMessage(std::string_view text) override;
  void ShowMessage(std::string_view text) override;
  void CopyToClipboard(std::string_view text) override;
  // Whether one of the signals CatchInterrupts() watches has arrived.
  bool Interrupted() override;

  // Ends the progress bar's line, if one is drawn.
  void Finish();
  // What a stop that ends the run says became of the run's writes (by
  // default they stay, journalled; a dry run rolls them back).
  void SetEndingNote(std::string note) { ending_note_ = std::move(note); }
  int stops() const { return stops_; }
  // The text of the first stop, for the run's record.
  const std::string& first_stop() const { return first_stop_; }

 private:
  // Waits for the answer to a question; false when an interrupt came first.
  bool AwaitAnswer();

  OnError policy_;
  bool quiet_;
  std::FILE* out_;
  std::FILE* in_;
  bool tty_out_;
  bool tty_in_;
  bool bar_drawn_ = false;
  int last_tenth_ = -1;
  int stops_ = 0;
  std::string first_stop_;
  std::string ending_note_ = "what was written so far stays, journalled";
};

// From here on, the first SIGINT, SIGTERM or SIGHUP only sets a flag that
// TerminalConsole::Interrupted() reports, and gives all three their default
// handling back, so that a second signal ends the process at once.
void CatchInterrupts();
// The signal that arrived, or 0.
int InterruptSignal();

// Today's date and the time of day from the system clock, in local time.
class SystemClock final : public Clock {
 public:
  Moment Now() override;
};

}  // namespace kvalt
