// Opening, preparing and running statements on a SQLite connection, and
// the file system shim the connections are opened through.
#include "host/sqlite/connection.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <string>

namespace kvalt::sqlite {

namespace {

// A file opened through the shim: the inner file system's own file lies
// right behind it, in the room SQLite allocates for the shim's files.
struct PieceFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) {
  return reinterpret_cast<PieceFile*>(f)->real;
}
const sqlite3_io_methods* RealMethods(sqlite3_file* f) {
  return Real(f)->pMethods;
}

int WriteInPieces(sqlite3_file* f, const void* buffer, int n, sqlite3_int64 offset) {
  sqlite3_file* real = Real(f);
  if (n <= kLongestWrite) return real->pMethods->xWrite(real, buffer, n, offset);
  const char* p = static_cast<const char*>(buffer);
  while (n > 0) {
    const int piece = std::min(n, kLongestWrite);
    if (int rc = real->pMethods->xWrite(real, p, piece, offset); rc != SQLITE_OK) return rc;
    p += piece;
    offset += piece;
    n -= piece;
  }
  return SQLITE_OK;
}

// Guards the shims and method tables below, which are made on first need
// and never freed: SQLite uses them until the process ends.
std::mutex& ShimMutex() {
  static std::mutex mutex;
  return mutex;
}

// The shim's methods for the files of one inner method table: the same
// version and the same optional calls, each passed on to the real file,
// writes in pieces. A file system may give its files different tables
// (the unix one by locking style), so there is one per table.
const sqlite3_io_methods* MethodsFor(const sqlite3_io_methods* real) {
  struct Pair {
    const sqlite3_io_methods* real;
    sqlite3_io_methods ours;
  };
  static std::deque<Pair> tables;
  for (const Pair& p : tables)
    if (p.real == real) return &p.ours;
  sqlite3_io_methods m = *real;
  m.xClose = [](sqlite3_file* f) { return RealMethods(f)->xClose(Real(f)); };
  m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return RealMethods(f)->xRead(Real(f), b, n, o);
  };
  m.xWrite = WriteInPieces;
  m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
    return RealMethods(f)->xTruncate(Real(f), n);
  };
  m.xSync = [](sqlite3_file* f, int flags) { return RealMethods(f)->xSync(Real(f), flags); };
  m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
    return RealMethods(f)->xFileSize(Real(f), n);
  };
  m.xLock = [](sqlite3_file* f, int l) { return RealMethods(f)->xLock(Real(f), l); };
  m.xUnlock = [](sqlite3_file* f, int l) { return RealMethods(f)->xUnlock(Real(f), l); };
  m.xCheckReservedLock = [](sqlite3_file* f, int* r) {
    return RealMethods(f)->xCheckReservedLock(Real(f), r);
  };
  m.xFileControl = [](sqlite3_file* f, int op, void* a) {
    return RealMethods(f)->xFileControl(Real(f), op, a);
  };
  m.xSectorSize = [](sqlite3_file* f) { return RealMethods(f)->xSectorSize(Real(f)); };
  m.xDeviceCharacteristics = [](sqlite3_file* f) {
    return RealMethods(f)->xDeviceCharacteristics(Real(f));
  };
  if (real->iVersion >= 2) {
    if (real->xShmMap)
      m.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
        return RealMethods(f)->xShmMap(Real(f), pg, sz, ext, p);
      };
    if (real->xShmLock)
      m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
        return RealMethods(f)->xShmLock(Real(f), o, n, fl);
      };
    if (real->xShmBarrier)
      m.xShmBarrier = [](sqlite3_file* f) { RealMethods(f)->xShmBarrier(Real(f)); };
    if (real->xShmUnmap)
      m.xShmUnmap = [](sqlite3_file* f, int d) { return RealMethods(f)->xShmUnmap(Real(f), d); };
  }
  if (real->iVersion >= 3) {
    if (real->xFetch)
      m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return RealMethods(f)->xFetch(Real(f), o, n, p);
      };
    if (real->xUnfetch)
      m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
        return RealMethods(f)->xUnfetch(Real(f), o, p);
      };
  }
  tables.push_back({real, m});
  return &tables.back().ours;
}

// The shim over one inner file system, registered under a name of its own
// and never made the default.
struct PieceVfs {
  sqlite3_vfs vfs;
  sqlite3_vfs* inner;
  std::string name;
};

sqlite3_vfs* Inner(sqlite3_vfs* v) {
  return static_cast<PieceVfs*>(v->pAppData)->inner;
}

int OpenPieceFile(sqlite3_vfs* v, const char* path, sqlite3_file* f, int flags, int* out) {
  PieceFile* file = reinterpret_cast<PieceFile*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->real->pMethods = nullptr;
  const int rc = Inner(v)->xOpen(Inner(v), path, file->real, flags, out);
  // A failed open may still leave a file to close: SQLite closes it
  // through the shim's methods, which close the real one.
  if (file->real->pMethods) {
    std::lock_guard lock(ShimMutex());
    f->pMethods = MethodsFor(file->real->pMethods);
  } else {
    f->pMethods = nullptr;
  }
  return rc;
}

// The shim over `inner`, made on first use. Every call but opening a file
// is the inner file system's own, given the inner object it expects.
sqlite3_vfs* ShimOver(sqlite3_vfs* inner) {
  if (inner->xOpen == OpenPieceFile) return inner;
  std::lock_guard lock(ShimMutex());
  static std::deque<PieceVfs> shims;
  for (PieceVfs& s : shims)
    if (s.inner == inner) return &s.vfs;
  PieceVfs& s = shims.emplace_back();
  s.inner = inner;
  s.name = "kvalt-pieces-" + std::to_string(shims.size());
  s.vfs = *inner;
  s.vfs.szOsFile = static_cast<int>(sizeof(PieceFile)) + inner->szOsFile;
  s.vfs.pNext = nullptr;
  s.vfs.zName = s.name.c_str();
  s.vfs.pAppData = &s;
  s.vfs.xOpen = OpenPieceFile;
  s.vfs.xDelete = [](sqlite3_vfs* v, const char* p, int sync) {
    return Inner(v)->xDelete(Inner(v), p, sync);
  };
  s.vfs.xAccess = [](sqlite3_vfs* v, const char* p, int flags, int* out) {
    return Inner(v)->xAccess(Inner(v), p, flags, out);
  };
  s.vfs.xFullPathname = [](sqlite3_vfs* v, const char* p, int n, char* out) {
    return Inner(v)->xFullPathname(Inner(v), p, n, out);
  };
  if (inner->xDlOpen) {
    s.vfs.xDlOpen = [](sqlite3_vfs* v, const char* p) { return Inner(v)->xDlOpen(Inner(v), p); };
    s.vfs.xDlError = [](sqlite3_vfs* v, int n, char* out) { Inner(v)->xDlError(Inner(v), n, out); };
    s.vfs.xDlSym = [](sqlite3_vfs* v, void* h, const char* sym) {
      return Inner(v)->xDlSym(Inner(v), h, sym);
    };
    s.vfs.xDlClose = [](sqlite3_vfs* v, void* h) { Inner(v)->xDlClose(Inner(v), h); };
  }
  s.vfs.xRandomness = [](sqlite3_vfs* v, int n, char* out) {
    return Inner(v)->xRandomness(Inner(v), n, out);
  };
  s.vfs.xSleep = [](sqlite3_vfs* v, int us) { return Inner(v)->xSleep(Inner(v), us); };
  s.vfs.xCurrentTime = [](sqlite3_vfs* v, double* t) {
    return Inner(v)->xCurrentTime(Inner(v), t);
  };
  if (inner->xGetLastError)
    s.vfs.xGetLastError = [](sqlite3_vfs* v, int n, char* out) {
      return Inner(v)->xGetLastError(Inner(v), n, out);
    };
  if (inner->iVersion >= 2 && inner->xCurrentTimeInt64)
    s.vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* t) {
      return Inner(v)->xCurrentTimeInt64(Inner(v), t);
    };
  if (inner->iVersion >= 3) {
    if (inner->xSetSystemCall)
      s.vfs.xSetSystemCall = [](sqlite3_vfs* v, const char* n, sqlite3_syscall_ptr p) {
        return Inner(v)->xSetSystemCall(Inner(v), n, p);
      };
    if (inner->xGetSystemCall)
      s.vfs.xGetSystemCall = [](sqlite3_vfs* v, const char* n) {
        return Inner(v)->xGetSystemCall(Inner(v), n);
      };
    if (inner->xNextSystemCall)
      s.vfs.xNextSystemCall = [](sqlite3_vfs* v, const char* n) {
        return Inner(v)->xNextSystemCall(Inner(v), n);
      };
  }
  sqlite3_vfs_register(&s.vfs, 0);
  return &s.vfs;
}

}  // namespace

int OpenConnection(const std::string& name, int flags, sqlite3** db) {
  ConfigureLibrary();
  *db = nullptr;
  sqlite3_vfs* inner = sqlite3_vfs_find(nullptr);
  if (!inner) return sqlite3_open_v2(name.c_str(), db, flags, nullptr);
  return sqlite3_open_v2(name.c_str(), db, flags, ShimOver(inner)->zName);
}

void ConfigureLibrary() {
  static std::once_flag once;
  // SQLITE_MISUSE when SQLite was started already: its defaults then stay.
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

Stmt Prepare(sqlite3* db, std::string_view sql, int& rc) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return Stmt();
  const char* end = sql.data() + sql.size();
  for (const char* p = tail; p && p < end; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
      rc = SQLITE_MISUSE;
      return Stmt();
    }
  }
  if (!stmt) rc = SQLITE_MISUSE;  // empty text
  return stmt;
}

int ExecAll(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace kvalt::sqlite
