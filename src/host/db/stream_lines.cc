// The registry of lines drawn in place, and the one way other lines are
// written beside them (see stream_lines.h).
#include "host/db/stream_lines.h"

#include <algorithm>
#include <vector>

namespace kvalt {
namespace {

// Registered lines; guarded by StreamLinesLock().
std::vector<DrawnLine*>& Drawn() {
  static std::vector<DrawnLine*> lines;
  return lines;
}

}  // namespace

std::mutex& StreamLinesLock() {
  static std::mutex mu;
  return mu;
}

void RegisterDrawnLine(DrawnLine* line) {
  std::lock_guard lock(StreamLinesLock());
  Drawn().push_back(line);
}

void UnregisterDrawnLine(DrawnLine* line) {
  std::lock_guard lock(StreamLinesLock());
  std::erase(Drawn(), line);
}

void WriteLineLocked(std::FILE* out, std::string_view line) {
  std::vector<DrawnLine*> away;
  for (DrawnLine* d : Drawn())
    if (d->stream() == out && d->TakeAway()) away.push_back(d);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  for (DrawnLine* d : away) d->PutBack();
  std::fflush(out);
}

void WriteLine(std::FILE* out, std::string_view line) {
  std::lock_guard lock(StreamLinesLock());
  WriteLineLocked(out, line);
}

}  // namespace kvalt
