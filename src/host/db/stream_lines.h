// Whole lines on a stream where another line may stand drawn in place (the
// progress display on a terminal): every writer of another line goes
// through WriteLine, which takes the drawn line away first and draws it
// again after, so that no line is ever written onto the end of another.
#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

namespace kvalt {

// A line kept drawn in place on a stream, registered while it may stand.
// Its calls are made with StreamLinesLock() held, which its own drawing
// takes too: a line from another thread never lands inside a redraw.
class DrawnLine {
 public:
  virtual ~DrawnLine() = default;
  virtual std::FILE* stream() const = 0;
  // Takes the line off the screen (back to the start of the line, the line
  // cleared), if one is drawn; true when it was.
  virtual bool TakeAway() = 0;
  // Draws again what TakeAway took away.
  virtual void PutBack() = 0;
};

void RegisterDrawnLine(DrawnLine* line);
void UnregisterDrawnLine(DrawnLine* line);

// The lock of every write to a stream that may hold a drawn line.
std::mutex& StreamLinesLock();

// Writes `line` and a newline to `out`, whole and flushed, with the drawn
// line of `out` (if any) taken away before and put back after.
void WriteLine(std::FILE* out, std::string_view line);

// The same for a caller that holds StreamLinesLock() already.
void WriteLineLocked(std::FILE* out, std::string_view line);

}  // namespace kvalt
