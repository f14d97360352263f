// A close or reversal run the way the payroll host runs it from the kvalt
// command: the guard against a second close, the dry run inside one rolled
// back transaction, the call of KVALT, the totals and the per-loan report.
#pragma once

#include <string>
#include <vector>

#include "host/host_rows.h"

namespace kvalt {

struct CloseCommand {
  std::string db;
  CloseRequest request;  // `user` filled by the caller
  bool trace = false;
  bool quiet = false;
  std::string on_error = "ask";  // ask, stop or continue
  bool dry_run = false;
  bool again = false;       // close a period whose journal holds an earlier close
  // Files of one line per loan touched: CSV, or JSON when the name ends in
  // .json; one run can write both.
  std::vector<std::string> report_paths;
  // (close only) The workers that close the payroll at once, each on a
  // connection of its own (src/admin/parallel_close.cc), and the one
  // partition of `partition_count` by employee this run closes (count 1:
  // the whole payroll).
  uint32_t jobs = 1;
  uint32_t partition_index = 0;
  uint32_t partition_count = 1;
};

// Runs it and prints the totals on standard output, messages on standard
// error. Returns the exit status (host/exit_status.h).
int RunCloseCommand(CloseCommand command, bool reverse);

}  // namespace kvalt
