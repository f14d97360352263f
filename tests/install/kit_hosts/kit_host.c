/* A C11 host of the installed kit.h: it builds as strict C11, links
   against libkvalt.so alone, and reads the version and a refused run. */
#include <stdio.h>
#include <string.h>

#include "kvalt/kit.h"

/* Compares the version the library reports with the one in the headers, then asks for a run on a
   database path expected not to exist and reads the refused run's counters. Each failed check
   prints a line and returns 1. */
_Static_assert(__STDC_VERSION__ == 201112L, "built as C11, and as nothing newer");

int main(int argc, char** argv) {
  const char* missing = argc > 1 ? argv[1] : "./kvalt-kit-host-missing.db";
  kvalt_request request;
  kvalt_result* result = NULL;
  const kvalt_counts* counts = NULL;
  kvalt_request_init(&request);
  if (strcmp(kvalt_version(), KVALT_VERSION_STRING) != 0) {
    printf("the library is %s, the headers %s\n", kvalt_version(), KVALT_VERSION_STRING);
    return 1;
  }
  request.process = "CIERRE01";
  request.payroll_type = "01";
  request.payroll_class = "01";
  request.year = "2026";
  request.month = "12";
  request.period = "1";
  /* The call itself must return KVALT_OK: the refusal is read from the result's status, and only
     once the call has succeeded. */
  if (kvalt_run_target(missing, &request, &result) != KVALT_OK ||
      kvalt_result_status(result) != KVALT_EXIT_REFUSED) {
    printf("a run on a missing database was not refused: %s\n", kvalt_last_error());
    return 1;
  }
  counts = kvalt_result_counts(result);
  /* A library whose counter struct differs in size from the header's fails here. */
  if (!counts || counts->size != sizeof *counts || counts->loans_selected != 0) {
    printf("the refused run's counters are not readable\n");
    return 1;
  }
  kvalt_result_free(result);
  printf("C11 host of kit.h %d.%d.%d: linked and called\n", KVALT_VERSION_MAJOR,
         KVALT_VERSION_MINOR, KVALT_VERSION_PATCH);
  return 0;
}
