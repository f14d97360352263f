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
// Its calls are made with the stream's StreamLinesLock held, which its own
// drawing takes too: a line from another thread never lands inside a
// redraw.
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

// Both take the lock of the line's stream: a line is never registered or
// let go of while a writer of its stream is using it.
void RegisterDrawnLine(DrawnLine* line);
void UnregisterDrawnLine(DrawnLine* line);

// The lock of every write to `out` where a line may stand drawn: one per
// stream, so that a writer held up on one stream (a host's line callback
// that waits, behind a stream of the kit) never holds up the writers of
// another. Never held while another stream's lock is taken.
std::mutex& StreamLinesLock(std::FILE* out);

// Writes `line` and a newline to `out`, whole and flushed, with the drawn
// line of `out` (if any) taken away before and put back after.
void WriteLine(std::FILE* out, std::string_view line);

// The same for a caller that holds StreamLinesLock(out) already.
void WriteLineLocked(std::FILE* out, std::string_view line);

}  // namespace kvalt
