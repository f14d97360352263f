// Exit statuses of the kvalt command, shared by the host features it runs.
#pragma once

#include <cstdio>
#include <string>

#include "data/text.h"

namespace kvalt {

inline constexpr int kExitDone = 0;
// The run was ended before its finish at a failed step, or a check found
// something.
inline constexpr int kExitStopped = 1;
// Refused before anything started (no database, a missing table, no
// calendar row, a period already closed): nothing was written.
inline constexpr int kExitRefused = 2;

// The run finished, but steps failed and were passed over (the user went
// on, or --on-error continue), or loans were left as they stood because
// their unit of work failed.
inline constexpr int kExitFailedSteps = 3;
// The run was interrupted by a signal and ended after the unit of work in
// hand, as the shell reports a command ended by SIGINT.
inline constexpr int kExitInterrupted = 130;

// Tells why a command was refused, on standard error, in the command's
// words, and gives its status.
inline int Refuse(const std::string& why) {
  std::fprintf(stderr, "kvalt: %s\n", CommandWords(why).c_str());
  return kExitRefused;
}

}  // namespace kvalt
