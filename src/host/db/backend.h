// A database as the host sees it: the table layer bound to the host's
// buffers, the settings store, and the host-side chores (schema, checks,
// plain statements). One implementation per backend.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/db/dialect.h"
#include "host/db/run_lock.h"
#include "kvalt/host.h"

namespace kvalt {

// Settings as the host manages them, beside the read of the close.
class SettingsStore : public Settings {
 public:
  virtual std::optional<std::string> Get(std::string_view name) = 0;
  // Creates the setting when absent. Returns an error text, empty on success.
  virtual std::string Set(std::string_view name, std::string_view value) = 0;
  // The last failure met by a read, for the host to show; empty if none.
  virtual std::string LastError() const = 0;
};

// Many new rows written at once into tables that hold none yet (the demo
// payroll), faster than the table layer writes them: each backend does it
// its own way (SQLite: one transaction without a log of every page and
// without syncing, the secondary indexes built once at the end; PostgreSQL:
// COPY in one transaction). Nothing is kept until Finish succeeds; a loader
// dropped before, or one that failed, leaves the tables as they were.
class BulkLoad {
 public:
  virtual ~BulkLoad() = default;
  // Writes one row of `t` from a record buffer through the dictionary, then
  // its statement-only columns that the database does not fill, given as
  // text in the dictionary's order (a date as 'YYYY-MM-DD' or '' for no
  // date, a number in decimal; a missing one is empty or 0). Error text or
  // empty; after a failure every later call returns that failure again.
  virtual std::string Insert(Table t, const void* row,
                             std::initializer_list<std::string_view> extra = {}) = 0;
  // Commits every row and leaves the database as the host uses it (its
  // indexes, its journal mode). Error text or empty.
  virtual std::string Finish() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual TableLayer& tables() = 0;
  // The run id that the table layer stamps on every trace line it inserts
  // from now on, whatever wraps it; empty for lines of no command's run.
  virtual void SetTraceRun(std::string_view run_id) = 0;
  virtual SettingsStore& settings() = 0;
  // Creates every table and index that is missing. Error text or empty.
  virtual std::string CreateSchema() = 0;
  // Names the first table of the dictionary (or the settings table) that is
  // missing, as an error text; empty when all are there.
  virtual std::string CheckSchema() = 0;
  // Runs a statement that returns no rows. Error text or empty.
  virtual std::string Exec(std::string_view sql) = 0;
  // Runs a query and returns its rows as text ('' for NULL). Error text in
  // `error`, empty on success.
  virtual std::vector<std::vector<std::string>> Query(std::string_view sql, std::string& error) = 0;
  virtual std::string Describe() const = 0;
  // How this database's SQL differs from the other's: among others, where a
  // table keeps the order its rows were written in.
  virtual const Dialect& dialect() const = 0;
  // Begins a bulk load (see BulkLoad) on this database, which nothing else
  // may use until the loader has finished or is dropped. Null with `error`
  // set when it cannot begin.
  virtual std::unique_ptr<BulkLoad> StartBulkLoad(std::string& error) = 0;

  // One transaction around a whole run: a dry run rolls it back, a check
  // reads one consistent state of every table in it. A writing transaction
  // holds the database's write lock (SQLite) until it ends. Error text or
  // empty. Rollback also forgets the results the table layer opened inside
  // the transaction, which went with it.
  enum class TransactionKind { kWrite, kRead };
  enum class TransactionState { kNone, kOpen, kFailed };
  virtual std::string Begin(TransactionKind kind) = 0;
  virtual std::string Rollback() = 0;
  virtual TransactionState Transaction() const = 0;
  // Whether a failed statement spoils the open transaction until it is
  // rolled back to a savepoint (PostgreSQL), rather than failing alone.
  virtual bool FailureSpoilsTransaction() const { return false; }

  // Why the database can no longer be used (its connection to a server was
  // lost), or empty. The host checks it after a run: a run cut off this way
  // did not finish, whatever else it reported.
  virtual std::string Broken() const { return {}; }

  // Lets the table layer commit a run's writes in short groups instead of
  // one commit per write (for a host whose run calls TableLayer::Flush);
  // a layer that does not group ignores it.
  virtual void SetGroupCommit(bool /*on*/) {}

  // Lets one run at a time, across processes and threads, work on the
  // payroll period named by `key` (host/db/run_lock.h): held while `held`
  // lives (and on a server, at most while the backend's session does). A
  // second take of a key this backend holds is refused as well.
  // Error text (another run holds it, or it cannot be taken), or empty with
  // `held` set.
  virtual std::string LockRun(const std::string& key, std::unique_ptr<RunLock>& held) = 0;
  // Makes every commit from here on wait until it is on disk, and with the
  // first such commit every commit made before it (a PostgreSQL session
  // commits unsynchronised; SQLite in WAL mode syncs only at checkpoints).
  // The host turns it on before the write that records a run as finished,
  // so that nothing reported done can be lost to a crash. Error text or
  // empty.
  virtual std::string SynchronousCommits() = 0;
  // The target as the user may give it again to --db: a file path, or the
  // connection string without its secrets (its password, sslpassword and
  // any other setting libpq takes for one), whose keywords
  // TargetSecretsLeftOut() names.
  virtual std::string TargetForCommand() const = 0;
  virtual std::vector<std::string> TargetSecretsLeftOut() const { return {}; }
  // The files the database consists of, which nothing else may write over
  // (a SQLite file and its companions); none for a database on a server.
  virtual std::vector<std::string> Files() const { return {}; }
};

enum class OpenMode {
  kCreate,    // create the database when it does not exist
  kExisting,  // the database must exist
};

}  // namespace kvalt
