// The registry of lines drawn in place, and the one way other lines are
// written beside them (see stream_lines.h).
#include "host/db/stream_lines.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace kvalt {
namespace {

// Guards the two tables below, held only while one is looked at or
// changed, never while anything is written.
std::mutex& RegistryLock() {
  static std::mutex mu;
  return mu;
}

// The lock of each stream met so far. A stream's address may come back
// for a later stream once it is closed: the lock is then that one's, which
// is as good, so none is ever freed (there are as many as streams open at
// once, a few).
std::map<std::FILE*, std::unique_ptr<std::mutex>>& Locks() {
  static std::map<std::FILE*, std::unique_ptr<std::mutex>> locks;
  return locks;
}

// Registered lines.
std::vector<DrawnLine*>& Drawn() {
  static std::vector<DrawnLine*> lines;
  return lines;
}

}  // namespace

std::mutex& StreamLinesLock(std::FILE* out) {
  std::lock_guard hold(RegistryLock());
  std::unique_ptr<std::mutex>& mu = Locks()[out];
  if (!mu) mu = std::make_unique<std::mutex>();
  return *mu;
}

void RegisterDrawnLine(DrawnLine* line) {
  std::lock_guard stream(StreamLinesLock(line->stream()));
  std::lock_guard hold(RegistryLock());
  Drawn().push_back(line);
}

void UnregisterDrawnLine(DrawnLine* line) {
  std::lock_guard stream(StreamLinesLock(line->stream()));
  std::lock_guard hold(RegistryLock());
  std::erase(Drawn(), line);
}

void WriteLineLocked(std::FILE* out, std::string_view line) {
  // The lines of `out` stay registered while its lock is held, so they are
  // used after the registry's lock is let go: taking one away writes to
  // the stream, which may call a host back.
  std::vector<DrawnLine*> mine;
  {
    std::lock_guard hold(RegistryLock());
    for (DrawnLine* d : Drawn())
      if (d->stream() == out) mine.push_back(d);
  }
  std::vector<DrawnLine*> away;
  for (DrawnLine* d : mine)
    if (d->TakeAway()) away.push_back(d);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  for (DrawnLine* d : away) d->PutBack();
  std::fflush(out);
}

void WriteLine(std::FILE* out, std::string_view line) {
  std::lock_guard lock(StreamLinesLock(out));
  WriteLineLocked(out, line);
}

}  // namespace kvalt
