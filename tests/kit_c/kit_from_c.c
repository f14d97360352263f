/* The kit's header as a C program sees it: it compiles as strict C, links
   against libkvalt.so alone, and its calls behave from C as they do from
   C++ (defaults, a refused target, a refused run, dates). */
#include <stdio.h>
#include <string.h>

#include "kvalt/kit.h"

static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "kit from C: %s (last error: %s)\n", what, kvalt_last_error());
    ++failures;
  }
}

int main(int argc, char** argv) {
  kvalt_request request;
  kvalt_db* db = NULL;
  kvalt_result* result = NULL;
  int32_t day = -1;
  char iso[11];
  const char* missing = argc > 1 ? argv[1] : "./kvalt-kit-c-missing.db";

  kvalt_request_init(&request);
  expect(request.size == sizeof request && request.version == KVALT_REQUEST_VERSION,
         "kvalt_request_init sets the size and version");
  expect(strcmp(request.kind, "N") == 0 && request.on_error == KVALT_ON_ERROR_STOP,
         "kvalt_request_init sets kind N and stop");
  expect(strcmp(kvalt_version(), "") != 0, "kvalt_version names a version");

  expect(kvalt_db_open(missing, &db) == KVALT_E_OPEN && db == NULL,
         "a missing database is not opened");
  expect(strlen(kvalt_last_error()) > 0, "the refused open says why");
  expect(kvalt_db_open("pg://ana:secret@db/payroll", &db) == KVALT_E_OPEN &&
             strstr(kvalt_last_error(), "secret") == NULL,
         "a mistyped server address is refused without its password");

  request.process = "CIERRE01";
  request.payroll_type = "01";
  request.payroll_class = "01";
  request.year = "2026";
  request.month = "12";
  request.period = "1";
  request.user = "ana";
  expect(kvalt_run_target(missing, &request, &result) == KVALT_OK && result != NULL,
         "a run on a missing database gives a result");
  expect(kvalt_result_status(result) == KVALT_EXIT_REFUSED, "the run is refused");
  expect(kvalt_result_message_count(result) == 1 &&
             strncmp(kvalt_result_message(result, 0, NULL), "kvalt: ", 7) == 0,
         "the refusal is its one line");
  kvalt_result_free(result);
  expect(kvalt_run_target(missing, NULL, &result) == KVALT_E_ARGUMENT && result == NULL,
         "a NULL request is refused");

  expect(kvalt_date_from_iso("2026-12-15", &day) == KVALT_OK && day == 82894,
         "2026-12-15 is day 82894");
  expect(kvalt_date_to_iso(day, iso, sizeof iso) == KVALT_OK && strcmp(iso, "2026-12-15") == 0,
         "day 82894 is 2026-12-15");
  expect(kvalt_date_from_iso("2026-02-30", &day) == KVALT_E_DATE && day == 0,
         "2026-02-30 is refused");

  if (failures == 0) printf("kit from C: ok\n");
  return failures == 0 ? 0 : 1;
}
