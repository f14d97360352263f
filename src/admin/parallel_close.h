// A close split over several connections: the partitions of the payroll by
// employee (--partition K/N), the workers of one process each closing a
// share of it on a connection of its own (--jobs N), their console shared
// under one lock, and their reports summed into the run's one report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin/run_record.h"
#include "host/command_api.h"
#include "host/console.h"
#include "host/db/backend.h"
#include "host/host_rows.h"
#include "kvalt/kvalt.h"

namespace kvalt {

// "K/N", K from 0 to N-1: into `index` and `count`. Error text naming what
// is wrong, or empty.
KVALT_COMMAND_API std::string ParsePartition(const std::string& text, uint32_t& index,
                                             uint32_t& count);

// How a run's record names its partition ("partition 1 of 4"), and the
// partition a record names: false for a whole run.
std::string PartitionLabel(uint32_t index, uint32_t count);
bool PartitionOfRecord(const RecordedRun& run, uint32_t& index, uint32_t& count);

// The lock key of one partition of the period (beside RunKey, the whole
// period's).
std::string PartitionLockKey(const CloseRequest& q, uint32_t index, uint32_t count);

// Adds one worker's report into the run's: counts summed, the removed
// loans joined, the first and last stamps the earliest and latest.
void AddReport(RunReport& total, const RunReport& part);

// The console of one worker: every call goes to the run's console under
// one lock, so that lines never mix and a question is asked one at a time;
// progress shows the sum of the workers' counts against the sum of their
// totals, both divided by the number of workers (each counts the whole
// selection, passing over the others' loans). A stop answered by ending the run ends every worker at its next
// unit of work.
class SharedConsole {
 public:
  SharedConsole(TerminalConsole& console, std::size_t workers);
  ~SharedConsole();
  Console& For(std::size_t worker);
  // Whether a worker's stop ended the run.
  bool Ended() const;

 private:
  struct State;
  class Worker;
  std::unique_ptr<State> state_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// The whole period's run lock, held for a moment beside a partition's own
// on a connection of its own (a server's session lock goes with its
// session): while a partition's close looks at the period's runs and
// records its start, and while it records its end and decides the empty-run
// marker, so that a whole close never starts beside a partition and two
// partitions never both take themselves for the last.
class PeriodGate {
 public:
  PeriodGate();
  ~PeriodGate();
  // Waits up to `seconds` while another run holds it. Error text, or empty.
  std::string Take(const std::string& db, const CloseRequest& q, double seconds);
  void Release();

 private:
  std::unique_ptr<Records> records_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<RunLock> lock_;  // let go of before the backend closes
};

// The workers of one close: each its own database connection, buffers,
// globals, rows of the host, settings and report, and its thread.
class WorkerPool {
 public:
  WorkerPool();
  ~WorkerPool();
  // Opens `jobs` connections to the database and loads each one's rows of
  // the host, before anything is written. Error text, or empty.
  std::string Open(const std::string& db, const CloseRequest& request, bool trace,
                   const Partition& share, uint32_t jobs);
  // Calls KVALT on every worker at once and waits for all; their reports
  // are added into `total`. A worker whose connection went away sets its
  // failure.
  // Each worker keeps the loans it closes under `done_run` and passes
  // those in `closed_before` (Partition).
  void Run(TerminalConsole& console, RunReport& total, const char* done_run,
           const std::unordered_set<std::string>* closed_before);
  // The first warning a worker's settings met, or empty.
  std::string SettingsError() const;
  // The run id every worker's table layer stamps on the trace lines it
  // inserts (see Backend::SetTraceRun).
  void SetTraceRun(std::string_view run_id);

 private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace kvalt
