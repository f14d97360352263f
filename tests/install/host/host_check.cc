// A host of the installed tree: it includes the public C++ headers and calls
// what the shared library exports (the attach calls, KVALT and the record
// helpers), so that it builds and links against the installed files alone.
#include <cstdio>

#include "kvalt/kvalt.h"

// A C++ host that brings its own table layer writes the console, settings
// and clock it attaches itself (a host without one uses the kit); here it
// clears its buffers with the exported helpers, attaches a context and sees
// KVALT refuse one that lacks its members.
int main() {
  static kvalt::Records records;
  kvalt::Globals glo;
  records.MSP.N_PRESTAMO = "P1";
  kvalt::ClearAll(records);
  kvalt::ClearGlobals(glo);
  const kvalt::TableDef& msp = kvalt::Dictionary(kvalt::Table::MSP);
  if (msp.name != "MSP" || !records.MSP.N_PRESTAMO.view().empty()) {
    std::printf("the record helpers gave table '%.*s' and a loan number not cleared\n",
                static_cast<int>(msp.name.size()), msp.name.data());
    return 1;
  }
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
