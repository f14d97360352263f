// Small owning wrappers over the libpq C API (a connection and a result that
// free themselves), the session every kvalt connection gets, how a failure
// is read (SQLSTATE, primary message, lost connection), and the text forms
// in which values travel to and from the server.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvalt/fields.h"

namespace kvalt::postgres {

// Finishing a connection also takes it off the lock watch (lock_watch.h).
struct FinishConn {
  void operator()(PGconn* c) const;
};
struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, FinishConn>;
using Result = std::unique_ptr<PGresult, ClearResult>;

// Type identifiers of the result columns we convert (fixed in the server's
// catalog; the header that names them ships only with the server sources).
enum TypeOid : Oid {
  kBoolOid = 16,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kTextOid = 25,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kBpcharOid = 1042,
  kVarcharOid = 1043,
  kDateOid = 1082,
  kNumericOid = 1700,
};

inline constexpr std::string_view kUniqueViolation = "23505";
// The server rolled the transaction back to let another one go on: done
// again from its start, the same work may well succeed.
inline constexpr std::string_view kDeadlockDetected = "40P01";
inline constexpr std::string_view kSerializationFailure = "40001";
inline bool RolledBackForAnother(std::string_view sqlstate) {
  return sqlstate == kDeadlockDetected || sqlstate == kSerializationFailure;
}
inline constexpr std::string_view kConnectionFailure = "08006";
inline constexpr std::string_view kFeatureNotSupported = "0A000";

// A failed command as the table layer reports it.
struct Failure {
  std::string sqlstate;  // five characters; kConnectionFailure when lost
  std::string message;   // the server's primary message, or libpq's own
  bool lost = false;     // the connection is gone; nothing more will work
};

// True for a command that completed (with or without rows).
bool Succeeded(const PGresult* r);
// Reads the failure of `r` (which may be null when libpq could not even
// send the command).
Failure FailureOf(PGconn* c, const PGresult* r);

// The SQLSTATE packed into a number the way the server packs it (six bits
// per character, first character lowest), so that a code that fits in the
// error state's whole number can be turned back into its five characters.
int32_t SqlstateCode(std::string_view sqlstate);
std::string SqlstateText(int32_t code);
// The name of the SQLSTATE's class ("integrity constraint violation").
std::string_view SqlstateClass(std::string_view sqlstate);

// The times this process has waited for a server's answer to what it sent
// (a statement run on its own, a pipeline synced and read back), over all
// of its connections: what a network's latency is paid for, once each. The
// lock watch's side connection is not counted; it asks only about a wait
// that has already lasted a second. A relaxed increment: it orders nothing.
inline std::atomic<int64_t> round_trips{0};
inline void CountRoundTrip() {
  round_trips.fetch_add(1, std::memory_order_relaxed);
}
inline int64_t RoundTrips() {
  return round_trips.load(std::memory_order_relaxed);
}

// One statement through the extended protocol: a text that holds more than
// one statement is refused by the server, so nothing beyond the first can
// run unseen. `values` are text parameters $1, $2, ... (null: SQL NULL).
Result Run(PGconn* c, const std::string& sql);
Result RunParams(PGconn* c, const std::string& sql, const std::vector<const char*>& values);

// Sends several statements in one round trip. Each group ends in its own
// implicit transaction, so a failure in one group leaves the others' work
// in place; within a group a failure skips the rest (their result is null).
std::vector<Result> RunPipeline(PGconn* c, const std::vector<std::vector<std::string>>& groups,
                                Failure& lost);

// Whether a target is a URI libpq reads: it begins with postgresql:// or
// postgres://, in lower case as libpq takes them.
bool IsPostgresUri(std::string_view target);
// Whether a target is meant for libpq as key-value pairs: pairs libpq can
// read, whatever their keywords, or pairs it cannot read that hold one of
// its usual keywords (host=, hostaddr=, dbname=, service=, user=,
// password=, port=), which then get libpq's own error, masked.
bool IsKeyValueTarget(std::string_view target);
// Of those, the pairs libpq can read.
bool IsReadableKeyValue(std::string_view target);

// Opens a connection and sets up the session (see connection.cc for what
// every kvalt session relies on). On failure returns null and sets `error`,
// which never holds the password of the target.
Conn Connect(const std::string& target, std::string& error);

// Names the database, server and user of a connection, never the password.
std::string Describe(PGconn* c);

// `text` with every secret of `target` masked, for messages that may quote
// parts of the connection string: the value of each setting libpq takes
// for a secret (password, sslpassword, any it marks so), as libpq reads it
// and, in a URI, as the URI writes it (percent-encoded).
std::string WithoutSecrets(std::string text, const std::string& target);

// The connection string to show in a command the user may run again: every
// setting of `target` as key-value pairs but its secrets, whose keywords
// `left_out` names in the order libpq lists them. When libpq cannot read
// `target`, the target with its secrets masked.
std::string CommandTarget(const std::string& target, std::vector<std::string>& left_out);

// The forms of values on the wire. A date travels as 'YYYY-MM-DD'. A DATE
// column has no empty value, so day 0, "no date", is stored as 1799-12-31:
// earlier than any date a payroll holds, so that no date sorts first as the
// empty text does on SQLite, and read back as 0 wherever it is met.
std::string DateParam(Date d);
inline constexpr std::string_view kNoDate = "1799-12-31";
// Exact: the shortest text that reads back as the same double.
std::string RealParam(double v);

}  // namespace kvalt::postgres
