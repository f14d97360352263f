// The watch over the PostgreSQL layer's blocking calls: a call that has
// waited more than a second for a lock another connection holds is told on
// standard error once, with the table and the holder the server names.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>

namespace kvalt::postgres {

// Marks the calling thread as blocked in a call on `c` for as long as it
// lives. Marks nest: an inner one keeps the outer one's start, so that a
// call made of several waits on the server counts as one.
class Blocked {
 public:
  explicit Blocked(PGconn* c);
  ~Blocked();
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;
};

// A connection the watch may tell of: its target (to open the side
// connection that asks the server about it with the same settings) and its
// session's lock_timeout as SHOW gives it. Unwatch before it is finished.
void Watch(PGconn* c, const std::string& target, const std::string& lock_timeout);
void Unwatch(PGconn* c);

// How long the wait lasts at most, in the words of the line, from the
// lock_timeout as SHOW gives it: "for about 10 s at most", or without a
// limit when it is 0.
std::string LockTimeoutWords(std::string_view shown);

// What the server says of a wait, and the line that tells it.
struct LockWaitFacts {
  std::string tables;       // upper case, comma-separated; empty when none is named
  int holders = 0;          // the server processes the wait is behind
  int first_holder = 0;     // the lowest of their ids
  std::string application;  // its application_name, when the server shows it
  std::string bound;        // LockTimeoutWords
};
std::string LockWaitLine(const LockWaitFacts& f);

}  // namespace kvalt::postgres
