/* An example payroll host: closes (or, with --reverse, re-opens) one payroll
   period on the database its command line names through the kvalt kit,
   showing the run's lines as they come, then its result; exits as kvalt does.
   Usage: close_period [--reverse] [--dry-run] DB PROCESS TYPE CLASS YEAR MONTH PERIOD USER */
#include <stdio.h>
#include <string.h>

#include <kvalt/kit.h>

/* The run's lines, each on the stream the kvalt command writes it to. */
static void show_line(void* data, int stream, const char* line) {
  (void)data;
  fprintf(stream == KVALT_STREAM_OUT ? stdout : stderr, "%s\n", line);
}

int main(int argc, char** argv) {
  kvalt_request request;
  kvalt_db* db = NULL;
  kvalt_result* result = NULL;
  int reverse = 0, dry_run = 0, at = 1, status;
  size_t i;

  for (; at < argc && strncmp(argv[at], "--", 2) == 0; ++at) {
    if (strcmp(argv[at], "--reverse") == 0) {
      reverse = 1;
    } else if (strcmp(argv[at], "--dry-run") == 0) {
      dry_run = 1;
    } else {
      fprintf(stderr, "close_period: unknown option %s\n", argv[at]);
      return KVALT_EXIT_REFUSED;
    }
  }
  if (argc - at != 8) {
    fprintf(stderr,
            "usage: close_period [--reverse] [--dry-run] DB PROCESS TYPE CLASS YEAR MONTH "
            "PERIOD USER\n");
    return KVALT_EXIT_REFUSED;
  }

  if (kvalt_db_open(argv[at], &db) != KVALT_OK) {
    fprintf(stderr, "close_period: %s\n", kvalt_last_error());
    return KVALT_EXIT_REFUSED;
  }
  printf("database: %s\n", kvalt_db_describe(db));

  kvalt_request_init(&request);
  request.process = argv[at + 1];
  request.payroll_type = argv[at + 2];
  request.payroll_class = argv[at + 3];
  request.year = argv[at + 4];
  request.month = argv[at + 5];
  request.period = argv[at + 6];
  request.user = argv[at + 7];
  request.reverse = reverse;
  request.dry_run = dry_run;
  request.quiet = 1;
  request.keep_messages = 0;
  request.on_message = show_line;

  if (kvalt_run(db, &request, &result) != KVALT_OK) {
    fprintf(stderr, "close_period: %s\n", kvalt_last_error());
    kvalt_db_close(db);
    return KVALT_EXIT_REFUSED;
  }
  status = kvalt_result_status(result);
  printf("status: %d %s\n", status, kvalt_result_error(result));
  printf("stamps: %s to %s\n", kvalt_result_first_stamp(result), kvalt_result_last_stamp(result));
  for (i = 0; i < kvalt_result_counter_count(result); ++i) {
    const char* name;
    int64_t value;
    if (kvalt_result_counter_at(result, i, &name, &value) == KVALT_OK && value != 0)
      printf("counter %s = %lld\n", name, (long long)value);
  }
  kvalt_result_free(result);
  kvalt_db_close(db);
  return status;
}
