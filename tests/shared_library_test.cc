// A host that loads the shared library at run time: the entry point and the
// attach calls are exported, the library's own routines are not, and a call
// through them closes the period.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace kvalt::testing {
namespace {

class SharedLibraryTest : public Scenario {};

TEST_P(SharedLibraryTest, HostLoadsTheLibraryAndCallsKvalt) {
  SeedPeriod();
  void* lib = dlopen(KVALT_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto kvalt = reinterpret_cast<void (*)()>(dlsym(lib, "KVALT"));
  auto attach = reinterpret_cast<void (*)(const HostContext*)>(dlsym(lib, "kvalt_attach"));
  auto detach = reinterpret_cast<void (*)()>(dlsym(lib, "kvalt_detach"));
  ASSERT_NE(kvalt, nullptr);
  ASSERT_NE(attach, nullptr);
  ASSERT_NE(detach, nullptr);
  // The library's own routines stay private to it.
  EXPECT_EQ(dlsym(lib, "_ZN5kvalt3Run5KVALTEv"), nullptr);

  ASSERT_EQ(PrepareHostRows(backend->tables(), records, glo, request), "");
  HostContext ctx = Context();
  attach(&ctx);
  kvalt();
  detach();
  EXPECT_EQ(Count("PCID", "CIERREDE = 'MSPVACIO'"), 1);
  EXPECT_EQ(report.journal_entries["MSPVACIO"], 1);

  // Without an attached context the call does nothing.
  kvalt();
  EXPECT_EQ(Count("PCID"), 1);
  dlclose(lib);
}

KVALT_SCENARIOS(SharedLibraryTest);

}  // namespace
}  // namespace kvalt::testing
