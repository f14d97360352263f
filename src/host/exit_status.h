// Exit statuses of the kvalt command, shared by the host features it runs.
#pragma once

namespace kvalt {

inline constexpr int kExitDone = 0;
// The run was ended before its finish, or a check found something.
inline constexpr int kExitStopped = 1;
// Refused before anything started (no database, a missing table, no
// calendar row, a period already closed): nothing was written.
inline constexpr int kExitRefused = 2;

}  // namespace kvalt
