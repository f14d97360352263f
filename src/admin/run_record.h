// The record of each run of close and reverse in table KVRUN: written as
// "started" before the run begins, and with its outcome and counts when it
// ends; and the read of a period's records that the guard judges by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/db/backend.h"
#include "host/host_rows.h"
#include "kvalt/kvalt.h"

namespace kvalt {

// KVRUN.OUTCOME.
inline constexpr std::string_view kRunStarted = "started";
inline constexpr std::string_view kRunFinished = "finished";
inline constexpr std::string_view kRunStopped = "stopped";
inline constexpr std::string_view kRunInterrupted = "interrupted";
inline constexpr std::string_view kRunFailedSteps = "failed steps";

// KVRUN.DIRECTION.
inline constexpr std::string_view kForward = "forward";
inline constexpr std::string_view kReverse = "reverse";

// One run's row, written through the table layer from the record buffer.
class RunRecord {
 public:
  RunRecord(TableLayer& tables, Records& records) : tables_(tables), records_(records) {}

  // Inserts the "started" row and commits it, so that a run killed
  // outright leaves it behind. Error text or empty.
  std::string Start(const CloseRequest& request);
  // Writes how the run ended and what it did, and commits it. Error text
  // or empty.
  std::string Finish(std::string_view outcome, const RunReport& report, int failed_steps,
                     std::string_view message);
  const std::string& id() const { return id_; }
  // A run of one partition of the period: its record's message opens with
  // the partition's label (PartitionLabel), before Start.
  void SetLabel(std::string label) { label_ = std::move(label); }

 private:
  TableLayer& tables_;
  Records& records_;
  std::string id_;
  std::string label_;
};

// A period's run as its record holds it.
struct RecordedRun {
  std::string id, process, direction, outcome, started, ended, user, host;
  std::string message;  // a partition's run opens it with its label
  int64_t pid = 0;
};

// The records of every run of the period (any process), oldest first: in
// the order they were inserted, which the database hands out (KVRUN's write
// order), never by their start times, which are each machine's own clock.
// Error text or empty.
std::string ReadRecordedRuns(Backend& backend, const CloseRequest& request,
                             std::vector<RecordedRun>& out);

// `text` cut to at most `bytes` bytes without splitting a character, NUL
// characters left out: a record field that the database can always store.
std::string FitText(std::string_view text, std::size_t bytes);

// The moment now, in UTC, as "YYYY-MM-DD HH:MM:SS.ffffff": texts that sort
// as the moments do.
std::string UtcNow();

}  // namespace kvalt
