// A C++11 host of the installed kit.h: it builds as C++11, which a C++20
// flag inherited from the imported target would not be, and calls the kit.
#include <cstdio>
#include <cstring>

#include "kvalt/kit.h"

static_assert(__cplusplus == 201103L, "built as C++11, and as nothing newer");

int main(int argc, char** argv) {
  const char* missing = argc > 1 ? argv[1] : "./kvalt-kit-host-missing.db";
  kvalt_db* db = nullptr;
  if (kvalt_db_open(missing, &db) != KVALT_E_OPEN || db != nullptr) {
    std::printf("a missing database was opened\n");
    return 1;
  }
  if (std::strcmp(kvalt_version(), KVALT_VERSION_STRING) != 0) {
    std::printf("the library is %s, the headers %s\n", kvalt_version(), KVALT_VERSION_STRING);
    return 1;
  }
  std::printf("C++11 host of kit.h %s: linked and called\n", KVALT_VERSION_STRING);
  return 0;
}
