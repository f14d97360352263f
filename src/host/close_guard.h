// The guard against closing a period twice: before a forward close the host
// looks in the journal for entries of an earlier forward run of the same
// process and period, and refuses to call the close again unless told to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/backend.h"
#include "host/host_rows.h"

namespace kvalt {

// What the journal holds of earlier forward runs of a period: every entry
// but the empty-run marker, which names no change.
struct EarlierRuns {
  struct Batch {
    std::string user;
    std::string day;  // as stored, YYYY-MM-DD; empty for no date
    int32_t first_time = 0;  // hundredths of a second since midnight
    int32_t last_time = 0;
    int64_t entries = 0;
  };
  int64_t entries = 0;
  std::vector<Batch> batches;  // by user and day, oldest first
};

// Reads them. Error text or empty.
std::string ReadEarlierRuns(Backend& backend, const CloseRequest& q, EarlierRuns& out);

// The refusal for the administrator: what the journal shows, why closing
// again would be wrong, and how to go on.
std::string RefusalText(const CloseRequest& q, const EarlierRuns& runs);

// hh:mm:ss.cc
std::string TimeOfDay(int64_t hundredths);

}  // namespace kvalt
