// The trace log as an administrator reads it: the lines the close wrote to
// table RRU while tracing was on, in the order they were written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kvalt {

// Prints every line, or only the last `tail` when it is above 0, with
// trailing blanks removed. Returns the exit status (host/exit_status.h).
int ShowTrace(const std::string& db, int64_t tail, std::FILE* out);

}  // namespace kvalt
