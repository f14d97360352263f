/* The host kit: the C interface through which a payroll host opens its
   database, closes or re-opens a period with the guard, run records and
   report the kvalt command uses, and reads what the run did and said. */
#ifndef KVALT_KIT_H
#define KVALT_KIT_H

#include <stddef.h>
#include <stdint.h>

#include "kvalt/version.h"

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
   kvalt_last_error is per thread as well.

   Strings: every string the kit returns is the library's and stays valid
   until the object it came from goes: a result's (its error, hint, stamps,
   counter names, messages) until kvalt_result_free, a handle's description
   until kvalt_db_close, kvalt_last_error's until the calling thread's next
   failed kit call, kvalt_version's for good. Copy what must outlive them.

   Words: the texts the kit returns (kvalt_last_error, kvalt_result_error,
   and the lines unless they go to the standard streams) say what happened
   in words a host can show its own user; what the kvalt command advises
   beside them (its options, a command line to run) is left out, and given
   by kvalt_result_hint. */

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

/* Called once per line a run writes, without its line end, in order; the
   line is valid during the call only. A run calls it only before kvalt_run
   returns, and never twice at once. With `jobs` above 1 on PostgreSQL the
   lines of the workers come from the workers' own threads (each line
   whole, in turn under one lock), not only the thread that called
   kvalt_run: the callback must not assume the caller's thread, and must
   not call the kit on the run's handle. */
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
     class, year, month and period, texts compared as stored. Required. A
     year is four digits, a month 1 to 12 (one or two digits), a period one
     or two digits: any other is refused as the command refuses it. */
  const char* process;
  const char* payroll_type;
  const char* payroll_class;
  const char* year;
  const char* month;
  const char* period;
  const char* user; /* named in the journal; NULL or "" is the login name
                       ($USER, else the name of the process's user), as the
                       command takes it */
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
     line redrawn on a terminal, the command's advice in a refusal); else
     each line, in words for the host's user, to `on_message` when given,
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

/* The library's version, "0.1.0": KVALT_VERSION_STRING of the headers it
   was built with (kvalt/version.h), which a host compares with its own. */
KVALT_KIT_API const char* kvalt_version(void);

/* Opens an existing kvalt database: a SQLite file path, or a PostgreSQL
   connection string (postgresql://... or host=... dbname=...), taken as
   `kvalt --db` takes it. Checks every table first; a target that is none
   kvalt can use is refused, never created. *db is NULL on failure. */
KVALT_KIT_API int kvalt_db_open(const char* target, kvalt_db** db);
/* Makes a kvalt database as `kvalt init --db TARGET` does: a new SQLite
   file, or the tables in a PostgreSQL database, and what a database made
   by an earlier kvalt lacks; a database that holds every table already is
   left as it is. Then kvalt_db_open opens it. A target that is none kvalt
   can use is refused, as kvalt_db_open refuses it. */
KVALT_KIT_API int kvalt_db_init(const char* target);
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
/* The error as the kvalt command tells it: the same words with the
   command's advice in place (its options, a command line to run); "" when
   the command says no more than kvalt_result_error. A host that offers its
   user other means words its own advice. */
KVALT_KIT_API const char* kvalt_result_hint(const kvalt_result* result);
/* The stamps (PCID.CNSPCID) of the first and last journal entry the run
   wrote, "" when it wrote none. */
KVALT_KIT_API const char* kvalt_result_first_stamp(const kvalt_result* result);
KVALT_KIT_API const char* kvalt_result_last_stamp(const kvalt_result* result);

/* The run's counters, one member each (kvalt/counters.inc lists them with
   what each counts, and docs/counters.md): a count, a flag as 0 or 1, or
   the total of a count by kind of journal entry. `size` lets the struct
   grow: members are only added at its end, and a host built with a
   shorter struct reads the members its size holds. */
typedef struct kvalt_counts {
  uint32_t size; /* sizeof(kvalt_counts) of the library */
#define KVALT_COUNTER(name, form, runs, gloss) int64_t name;
#include "kvalt/counters.inc"
#undef KVALT_COUNTER
} kvalt_counts;

/* The counters of the result, valid as long as it; NULL for NULL. */
KVALT_KIT_API const kvalt_counts* kvalt_result_counts(const kvalt_result* result);
/* One counter by the name of its member in kvalt_counts; a count by kind
   also as "journal_entries.MSPVACIO" and the like, present for the kinds
   the run met. A name the result does not hold is KVALT_E_NOTFOUND. */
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
