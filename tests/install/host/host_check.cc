// A host of the installed tree: it includes the public headers and calls what
// the shared library exports (the attach calls and KVALT) and nothing else,
// so that it builds and links against the installed files alone.
#include <cstdio>

#include "kvalt/kvalt.h"

// With the installed tree alone a host cannot yet run a close: the table
// layer, console, settings and clock it would attach are its own to write,
// and the record helpers the headers declare are not exported. What it can
// do is attach a context and see KVALT refuse one that lacks its members.
int main() {
  KVALT();  // nothing attached: it says so on standard error and returns
  kvalt::RunReport report;
  kvalt::HostContext context;
  context.report = &report;
  kvalt_attach(&context);
  KVALT();
  kvalt_detach();
  if (report.failure != "no complete host context attached" || !report.journal_entries.empty() ||
      report.loans_selected != 0) {
    std::printf("KVALT on a context without tables reported '%s'\n", report.failure.c_str());
    return 1;
  }
  // Once detached, the report is no longer the library's to write.
  report.failure.clear();
  KVALT();
  if (!report.failure.empty()) {
    std::printf("KVALT wrote the report of a detached context\n");
    return 1;
  }
  std::printf("kvalt host: linked and called\n");
  return 0;
}
