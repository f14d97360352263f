// A SQLite file system shim for tests, installed as the process's default:
// every call on every file passes through to the file system that was the
// default before it, except the few a test overrides (reads, writes, syncs).
#pragma once

#include <sqlite3.h>

namespace kvalt::testing {

// Derive, override what the test changes, and call the base to pass a call
// on. Install through Installed<Derived>(): the shim is made once and never
// destroyed, as SQLite keeps using it until the process ends.
class ForwardingVfs {
 public:
  // A file as the shim opened it: the real file lies right behind it.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    ForwardingVfs* shim;
    int flags;  // the SQLITE_OPEN_* flags it was opened with
  };

  ForwardingVfs(const ForwardingVfs&) = delete;
  ForwardingVfs& operator=(const ForwardingVfs&) = delete;

 protected:
  // `name` must be unique among the shims registered in the process.
  explicit ForwardingVfs(const char* name) {
    inner_ = sqlite3_vfs_find(nullptr);
    vfs_ = *inner_;
    vfs_.zName = name;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + inner_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = [](sqlite3_vfs* v, const char* path, sqlite3_file* f, int flags, int* out) {
      ForwardingVfs* shim = static_cast<ForwardingVfs*>(v->pAppData);
      File* file = reinterpret_cast<File*>(f);
      file->real = reinterpret_cast<sqlite3_file*>(file + 1);
      file->shim = shim;
      file->flags = flags;
      int rc = shim->inner_->xOpen(shim->inner_, path, file->real, flags, out);
      file->base.pMethods = rc == SQLITE_OK && file->real->pMethods ? &shim->methods_ : nullptr;
      if (file->real->pMethods) shim->Methods(file->real->pMethods);
      return rc;
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  virtual ~ForwardingVfs() = default;

  virtual int Read(File& f, void* b, int n, sqlite3_int64 o) {
    return f.real->pMethods->xRead(f.real, b, n, o);
  }
  virtual int Write(File& f, const void* b, int n, sqlite3_int64 o) {
    return f.real->pMethods->xWrite(f.real, b, n, o);
  }
  virtual int Sync(File& f, int flags) { return f.real->pMethods->xSync(f.real, flags); }

 private:
  static File& Of(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
  static sqlite3_file* Real(sqlite3_file* f) { return Of(f).real; }

  // One table serves every file: the default file system opens them all
  // with the same methods, whose version and optional calls it copies.
  void Methods(const sqlite3_io_methods* real) {
    if (real_) return;
    real_ = real;
    methods_ = *real;
    methods_.xClose = [](sqlite3_file* f) {
      int rc = Real(f)->pMethods->xClose(Real(f));
      f->pMethods = nullptr;
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return Of(f).shim->Read(Of(f), b, n, o);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return Of(f).shim->Write(Of(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
      return Real(f)->pMethods->xTruncate(Real(f), n);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) { return Of(f).shim->Sync(Of(f), flags); };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
      return Real(f)->pMethods->xFileSize(Real(f), n);
    };
    methods_.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) {
      return Real(f)->pMethods->xUnlock(Real(f), l);
    };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return Real(f)->pMethods->xCheckReservedLock(Real(f), r);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return Real(f)->pMethods->xFileControl(Real(f), op, a);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
      return Real(f)->pMethods->xShmMap(Real(f), pg, sz, ext, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
      return Real(f)->pMethods->xShmLock(Real(f), o, n, fl);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int d) {
      return Real(f)->pMethods->xShmUnmap(Real(f), d);
    };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return Real(f)->pMethods->xFetch(Real(f), o, n, p);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return Real(f)->pMethods->xUnfetch(Real(f), o, p);
    };
  }

  sqlite3_vfs* inner_;
  sqlite3_vfs vfs_;
  const sqlite3_io_methods* real_ = nullptr;
  sqlite3_io_methods methods_{};
};

// The one shim of type `Shim` in the process, registered on first use.
template <class Shim>
Shim& Installed() {
  static Shim* shim = new Shim;
  return *shim;
}

}  // namespace kvalt::testing
