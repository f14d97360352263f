// Where the administrator's read-only views (journal, trace, runs) write:
// on a terminal through the user's pager, as git does, with lines laid out
// to the terminal's width; elsewhere straight to standard output, each line
// whole, for scripts.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/command_api.h"

namespace kvalt {

// The pager for an output that is or is not a terminal: empty when none
// is wanted (not a terminal, --no-pager, or the command is empty or
// "cat"). KVALT_PAGER, if set, overrides PAGER; with neither, "less".
std::string PagerCommand(bool terminal, bool no_pager, const char* kvalt_pager, const char* pager);

// The columns lines are laid out to: 0 (no limit) when the output is not a
// terminal; else the terminal's width, or COLUMNS when the terminal does
// not tell, or 80.
int ViewWidth(bool terminal, int terminal_columns, const char* columns);

// A piece of a line, padded to at least `width` columns. It is never split
// while it fits on a line, unless it flows: flowing text (a list of values)
// begins where the line stands and goes on at its blanks.
struct Cell {
  std::string text;
  int width = 0;
  bool flow = false;
};
// The cells laid out on lines of at most `width` columns (counted in
// characters), two blanks between cells: a cell that does not fit where
// the line stands begins a continuation line indented by `indent`, and a
// cell wider than a line is broken at its blanks, or anywhere when it has
// none. Nothing is dropped or cut. Width 0 puts all on one line. Trailing
// blanks are removed; each line ends with '\n'.
std::string LayOut(const std::vector<Cell>& cells, int width, int indent);

// Characters of UTF-8 text (its bytes that begin a character).
int Columns(std::string_view text);

// One object of a view's --json output on one line, every field in full;
// text that is not UTF-8 is written with replacement characters.
std::string JsonLine(const nlohmann::ordered_json& object);

// The view's output: standard output when it is not a terminal or no pager
// is wanted; otherwise the pager, started on first use with LESS=FRX and
// LV=-c when they are not set (less then quits at once when the text fits
// on one screen, and leaves it there). A pager that cannot be found is
// told, and the view written to the terminal itself.
class ViewOutput {
 public:
  KVALT_COMMAND_API ViewOutput(bool no_pager, bool json);
  KVALT_COMMAND_API ~ViewOutput();
  ViewOutput(const ViewOutput&) = delete;
  ViewOutput& operator=(const ViewOutput&) = delete;

  std::FILE* out();
  // The columns to lay lines out to (0: whole lines; always 0 for JSON).
  int width() const { return width_; }
  // Whether the reader went away (the pager was quit): the view then stops
  // reading, and ends as done.
  bool Gone();
  // A line for standard error ("kvalt: " is put before it): at once, or,
  // while a pager holds the terminal, once it has ended.
  void Tell(const std::string& line);
  // Tells why the view could not go on, and gives the refused status.
  int Refuse(const std::string& why);
  // Writes what is held, closes the pager and waits for it, then tells
  // what was held back. Returns `status`, or 1 when the output could not
  // be written (a full disk, the pager could not run), which is told.
  int Finish(int status);

 private:
  void StartPager();

  std::string pager_;
  int width_ = 0;
  std::FILE* pipe_ = nullptr;
  pid_t pid_ = -1;
  bool started_ = false;
  bool finished_ = false;
  bool gone_ = false;
  std::vector<std::string> told_;
};

}  // namespace kvalt
