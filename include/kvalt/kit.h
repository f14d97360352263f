/* The host kit: the C interface through which a payroll host opens its
   database, closes or re-opens a period with the guard, run records and
   report the kvalt command uses, and reads what the run did and said. */
#ifndef KVALT_KIT_H
#define KVALT_KIT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KVALT_KIT_API __attribute__((visibility("default")))
#else
#define KVALT_KIT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Threads: a handle (kvalt_db) and the results of its runs belong to one
   thread at a time; a host that closes periods on several threads opens a
   handle per thread. The library keeps what a run works on per thread, so
   runs on different handles on different threads do not meet, and two runs
   of one payroll period (on any handles, in any threads or processes) never
   run at once: the second is refused. A run holds its period from its
   start to its end, never longer: an open handle holds none between runs.
   kvalt_last_error is per thread as well. */

/* What a kit call returns. */
enum kvalt_call_status {
  KVALT_OK = 0,
  KVALT_E_ARGUMENT = -1, /* a NULL argument, or a request struct the library does not know */
  KVALT_E_OPEN = -2,     /* the database could not be opened, or is not a kvalt database */
  KVALT_E_DATE = -3,     /* a date text or day number kvalt does not hold */
  KVALT_E_NOTFOUND = -4, /* no counter or message of that name or index */
  KVALT_E_FAILED = -5    /* anything else: out of memory, an unexpected failure */
};

/* The exit status of a run, as the kvalt command exits with it. */
enum kvalt_exit_status {
  KVALT_EXIT_DONE = 0,          /* the run finished */
  KVALT_EXIT_STOPPED = 1,       /* a step failed and the run was ended there */
  KVALT_EXIT_REFUSED = 2,       /* refused before it started: nothing was written */
  KVALT_EXIT_FAILED_STEPS = 3,  /* it finished, but failed steps were passed over */
  KVALT_EXIT_INTERRUPTED = 130  /* ended early by a signal, after the unit of work in hand */
};

/* What a failed step does. ASK asks on the process's terminal (standard
   input and error) and, without one, ends the run as STOP does. */
enum kvalt_on_error { KVALT_ON_ERROR_STOP = 0, KVALT_ON_ERROR_CONTINUE = 1, KVALT_ON_ERROR_ASK = 2 };

/* Which stream a line would have gone to in the command. */
enum kvalt_stream { KVALT_STREAM_OUT = 1, KVALT_STREAM_ERR = 2 };

/* Called once per line a run writes, without its line end, in order. */
typedef void (*kvalt_message_fn)(void* data, int stream, const char* line);

#define KVALT_REQUEST_VERSION 1

/* A close or reversal of one period. Fill it with kvalt_request_init, then
   set what the run needs; text is copied by kvalt_run, so it may go once
   the call returns. `size` lets the struct grow: a library takes every
   request at least as large as its first version. */
typedef struct kvalt_request {
  uint32_t size;    /* sizeof(kvalt_request), set by kvalt_request_init */
  uint32_t version; /* KVALT_REQUEST_VERSION */

  /* The period: the close process (PCI.PROCESO) and the payroll's type,
     class, year, month and period, texts compared as stored. Required. */
  const char* process;
  const char* payroll_type;
  const char* payroll_class;
  const char* year;
  const char* month;
  const char* period;
  const char* user; /* named in the journal; required */
  const char* kind; /* the host's payroll kind (GLO.TIPNMN); NULL is "N" */

  int32_t reverse;  /* nonzero: undo the whole period's close from its journal
                       (with partition fields set, the run is refused) */
  int32_t dry_run;  /* nonzero: run inside one transaction and roll it back */
  int32_t again;    /* nonzero: close on top of an earlier finished close */
  int32_t on_error; /* enum kvalt_on_error; KVALT_ON_ERROR_STOP by default */
  int32_t trace;    /* nonzero: write trace lines to table RRU for this run */
  int32_t quiet;    /* nonzero: no progress lines */

  /* Files of one line per loan touched: CSV, or JSON when the name ends in
     .json; "-" writes the CSV among the lines of KVALT_STREAM_OUT. */
  const char* const* report_paths;
  int32_t report_count;

  /* Where the lines go. With `standard_streams` nonzero, to the process's
     standard output and error as the kvalt command writes them (a progress
     line redrawn on a terminal); else each line to `on_message` when given,
     and kept in the result when `keep_messages` is nonzero. */
  int32_t standard_streams;
  int32_t keep_messages;
  kvalt_message_fn on_message;
  void* message_data;

  /* Nonzero: the run catches SIGINT, SIGTERM and SIGHUP and ends after the
     unit of work in hand (a second signal kills), as the command does. A
     host that handles signals itself leaves it 0. A run ends only for a
     signal that arrives while it runs, and one with it 0 never for any;
     the process's handling of the three is put back as the run found it
     when it ends (when the last of the runs that catch them at once, on
     any threads, ends). */
  int32_t catch_signals;

  /* A forward close on `jobs` connections at once (1 to 64; 0 or 1 is
     one), each the loans of a share of the employees; a SQLite database
     lets one writer at a time and runs one. With `partition_count` of 2 or
     more, only partition `partition_index` (0 to partition_count - 1) of
     the employees, so that that many runs, from other processes or
     machines, share the close of the period (`kvalt close --partition`);
     0 or 1 is the whole payroll. */
  int32_t jobs;
  int32_t partition_index;
  int32_t partition_count;

  /* Nonzero: close a period earlier than a period of the same payroll that
     is closed already (refused without it, as most often a mistyped
     period). A request of a host built before it is shorter (its size
     tells) and is taken with it 0. */
  int32_t out_of_order;
  /* Nonzero (a forward close only): close the loans of the period's
     selection that its last close, which ended early or passed over loans,
     did not close, each once, as a run of its own that names the run it
     resumes (`kvalt close --resume`). Refused when there is nothing to
     resume. With partition fields set, the same partition's close. A
     request of a host built before it is shorter (its size tells) and
     resumes nothing. */
  int32_t resume;
} kvalt_request;

typedef struct kvalt_db kvalt_db;         /* an open database */
typedef struct kvalt_result kvalt_result; /* what one run did and said */

/* The text of the calling thread's last failed kit call ("" when none
   failed yet); valid until its next failed call. */
KVALT_KIT_API const char* kvalt_last_error(void);

/* The library's version, "0.1.0". */
KVALT_KIT_API const char* kvalt_version(void);

/* Opens an existing kvalt database: a SQLite file path, or a PostgreSQL
   connection string (postgresql://... or host=... dbname=...), taken as
   `kvalt --db` takes it. Checks every table first; a target that is none
   kvalt can use is refused, never created. *db is NULL on failure. */
KVALT_KIT_API int kvalt_db_open(const char* target, kvalt_db** db);
/* What the database is, for messages: never a password. */
KVALT_KIT_API const char* kvalt_db_describe(const kvalt_db* db);
/* Closes it; NULL is ignored. Its results stay readable. */
KVALT_KIT_API void kvalt_db_close(kvalt_db* db);

/* Sets every field to its default: size and version, kind "N", stop on a
   failed step, no reports, lines kept in the result. */
KVALT_KIT_API void kvalt_request_init(kvalt_request* request);

/* Runs the request on the open database. Returns KVALT_OK once the run was
   tried, whatever its outcome: the result says how it ended (a refused run
   has KVALT_EXIT_REFUSED and its reason). Any other return means it was not
   tried (a NULL argument, an unknown request), with *result NULL and
   kvalt_last_error saying why. */
KVALT_KIT_API int kvalt_run(kvalt_db* db, const kvalt_request* request, kvalt_result** result);
/* The same on a target opened for this run alone and closed after it; the
   request and its report paths are checked before the database is opened,
   so that a refused run leaves it untouched. A target that cannot be
   opened gives a result with KVALT_EXIT_REFUSED, not a failed call. */
KVALT_KIT_API int kvalt_run_target(const char* target, const kvalt_request* request,
                                   kvalt_result** result);

/* The run's exit status (enum kvalt_exit_status). */
KVALT_KIT_API int kvalt_result_status(const kvalt_result* result);
/* Why it was refused or ended, or "" when it finished without failures. */
KVALT_KIT_API const char* kvalt_result_error(const kvalt_result* result);
/* The stamps (PCID.CNSPCID) of the first and last journal entry the run
   wrote, "" when it wrote none. */
KVALT_KIT_API const char* kvalt_result_first_stamp(const kvalt_result* result);
KVALT_KIT_API const char* kvalt_result_last_stamp(const kvalt_result* result);

/* The run's counters by name, each of what the database kept: "loans_selected", "loans_processed",
   "loans_changed", "loans_paid_off", "loans_inactive", "loans_marked",
   "loans_not_closed", "loans_not_marked", "loans_rolled_back" (of the
   last two, those the database rolled back after the run had kept them,
   with writes it had not committed yet), "loans_closed_before" (a resumed
   close: loans closed by the runs it resumes, passed), "installments_changed",
   "installments_added", "installments_without_loan", "loans_not_recreated",
   "account_rows_created", "account_rows_updated", "journal_entries" (all
   written), "journal_undone", "journal_already" (the row already as the
   entry holds it), "journal_passed_over" (the row missing),
   "journal_retries", "journal_markers", "journal_other_kinds",
   "undos_rolled_back" (entries whose undo the database so rolled back),
   "batches_run_again" (batches of loans the database rolled back on a
   failure inside, whose loans were run again one by one),
   "failed_steps", and 0/1 flags "reverse", "interrupted", "ended_by_user",
   "journal_kept"; and per kind of entry, "journal_entries.MSPVACIO" and
   the like (also "journal_undone.KIND", "journal_already.KIND",
   "journal_passed_over.KIND"), present for the kinds the run met. A name
   the result does not hold is KVALT_E_NOTFOUND. */
KVALT_KIT_API int kvalt_result_counter(const kvalt_result* result, const char* name,
                                       int64_t* value);
/* Every counter in turn, index 0 to count - 1. */
KVALT_KIT_API size_t kvalt_result_counter_count(const kvalt_result* result);
KVALT_KIT_API int kvalt_result_counter_at(const kvalt_result* result, size_t index,
                                          const char** name, int64_t* value);

/* The lines kept (keep_messages), in order; `stream` may be NULL. */
KVALT_KIT_API size_t kvalt_result_message_count(const kvalt_result* result);
KVALT_KIT_API const char* kvalt_result_message(const kvalt_result* result, size_t index,
                                               int* stream);
/* Frees the result; NULL is ignored. */
KVALT_KIT_API void kvalt_result_free(kvalt_result* result);

/* The day numbers of the records' dates (day 1 is 1800-01-01, 0 is no
   date) from and to ISO text "YYYY-MM-DD", years 0000 to 9999. "" reads
   as 0; any other text that is not exactly a calendar day is refused with
   KVALT_E_DATE, as is 1799-12-31, day 0 itself. kvalt_date_to_iso writes
   "" for 0 and needs a buffer of 11 bytes. */
KVALT_KIT_API int kvalt_date_from_iso(const char* text, int32_t* day);
KVALT_KIT_API int kvalt_date_to_iso(int32_t day, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* KVALT_KIT_H */
