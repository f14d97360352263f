// A close or reversal run the way the payroll host runs it from the kvalt
// command: the guard against a second close, the dry run inside one rolled
// back transaction, the call of KVALT, the totals and the per-loan report.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_api.h"
#include "host/db/backend.h"
#include "host/host_rows.h"
#include "kvalt/kvalt.h"

namespace kvalt {

struct CloseCommand {
  std::string db;
  CloseRequest request;  // `user` filled by the caller
  bool trace = false;
  bool quiet = false;
  std::string on_error = "ask";  // ask, stop or continue
  bool dry_run = false;
  bool again = false;       // close a period whose journal holds an earlier close
  bool out_of_order = false;  // close a period earlier than a closed one of the payroll
  // (close only) Close the loans that the period's last close, which ended
  // early or passed over loans, did not close (src/admin/resume.h).
  bool resume = false;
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

// Where a run writes what it tells: the totals (and a report given as "-")
// on `out`, messages, progress and questions on `err`, answers read from
// `in`. A host that embeds the run gives streams of its own and may keep
// the process's signals to itself.
struct CloseStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::FILE* in = stdin;
  bool catch_interrupts = true;  // SIGINT, SIGTERM and SIGHUP end the run after the unit in hand
  // Progress lines (on an error stream that is no terminal) from the run's
  // start, as a host's line sink wants them, instead of only once the run
  // has lasted a second, as a file does.
  bool progress_from_start = false;
  // Whether the lines give the kvalt command's advice (its options, command
  // lines to run: CommandAdvice) or speak to a host's user without it.
  bool command_words = true;
};

// What a run came to, for a caller that reads it rather than its lines.
struct CloseOutcome {
  int status = 0;     // as returned
  // The refusal, or what ended the run; empty when it finished. It holds
  // the command's advice marked (CommandWords and HostWords tell it).
  std::string error;
  RunReport report;  // with its failed steps: stops passed over or that ended the run
};

// A database the caller keeps open across runs, used instead of opening
// `command.db`: the backend and the record buffers it was opened with.
struct OpenedDatabase {
  Backend* backend = nullptr;
  Records* records = nullptr;
};

// The user a run names in the journal when none is given: the login name
// ($USER, else the process's user's name, else "kvalt").
std::string LoginName();

// Year, month and period are text in the calendar, but always numbers:
// anything else could never name a period, so it is refused in plain words
// rather than by a column's width. The refusal, or empty: the same for the
// command's options and the kit's request.
KVALT_COMMAND_API std::string NotAYear(std::string_view v);
KVALT_COMMAND_API std::string NotAMonth(std::string_view v);
KVALT_COMMAND_API std::string NotAPeriod(std::string_view v);

// Runs it and prints the totals on standard output, messages on standard
// error (or the given streams). Returns the exit status (exit_status.h);
// `outcome`, when given, receives the same and what the run did.
int RunCloseCommand(CloseCommand command, bool reverse, const CloseStreams& streams = {},
                    CloseOutcome* outcome = nullptr, OpenedDatabase opened = {});

}  // namespace kvalt
