// Which backend a database target names: a PostgreSQL connection string, or
// else a SQLite file; and the check every command makes of an existing one.
#include "host/open.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "data/text.h"
#include "host/postgres/backend.h"
#include "host/postgres/connection.h"
#include "host/sqlite/backend.h"

namespace kvalt {

namespace {

// How the addresses kvalt takes are written, said at the end of every
// refusal.
const char* const kHowWritten =
    "a PostgreSQL address begins with postgresql:// or postgres:// "
    "(postgresql://user@host/dbname), and a SQLite database is named by its file path";
const char* const kNothingOpened = "; nothing was opened or created";

bool ExplicitPath(std::string_view t) {
  return t.rfind("/", 0) == 0 || t.rfind("./", 0) == 0 || t.rfind("../", 0) == 0;
}

std::string Lower(std::string_view t) {
  std::string s(t);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A URI scheme as URIs write it (a letter, then letters, digits, '+', '-'
// or '.'), which can be repeated: it cannot hold a user, a password or a
// host.
bool PlainScheme(std::string_view s) {
  if (s.empty() || s.size() > 32 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  return true;
}

// The target as the command names it, and as a host does.
std::string Db() {
  return CommandAdvice("--db", "the database target");
}

std::string UnknownScheme(std::string_view t) {
  const std::string_view scheme = t.substr(0, t.find("://"));
  if (!PlainScheme(scheme))
    return Db() + " holds \"://\" but begins with no scheme kvalt knows: " + kHowWritten +
           kNothingOpened;
  const std::string lower = Lower(scheme);
  if (lower == "postgresql" || lower == "postgres")
    return Db() + " begins with " + std::string(scheme) +
           "://, which kvalt takes in lower case only: a PostgreSQL address begins with "
           "postgresql:// or postgres://" +
           kNothingOpened;
  return Db() + " begins with " + std::string(scheme) +
         "://, a scheme kvalt does not know: " + kHowWritten + kNothingOpened;
}

// "postgresql" or "postgres", in any case, followed by ':' or by "//": a
// scheme mistyped around its "://". Returns what it begins with, or empty.
std::string MistypedScheme(std::string_view t) {
  const std::string lower = Lower(t.substr(0, 12));
  for (std::string_view word : {"postgresql", "postgres"}) {
    if (lower.rfind(word, 0) != 0) continue;
    std::string_view rest = t.substr(word.size());
    if (rest.rfind(":", 0) != 0 && rest.rfind("//", 0) != 0) return {};
    std::size_t n = 0;
    while (n < rest.size() && n < 3 && (rest[n] == ':' || rest[n] == '/')) ++n;
    return std::string(t.substr(0, word.size() + n));
  }
  return {};
}

}  // namespace

TargetClass ClassifyTarget(std::string_view t) {
  const bool scheme_like = t.find("://") != std::string_view::npos;
  if (ExplicitPath(t)) {
    // A path means the same with one '/' where it has two, so a file is
    // never out of reach; "://" in it is far likelier a mistyped address.
    if (scheme_like)
      return {TargetKind::kRefused,
              Db() +
                  std::string(" is a file path holding \"://\", which kvalt takes for a mistyped "
                              "server address: ") +
                  kHowWritten + " (a file path means the same with one '/' in place of \"//\")" +
                  kNothingOpened};
    return {TargetKind::kSqlite, {}};
  }
  // Readable pairs first: a value of theirs may hold "://" or '@'.
  if (postgres::IsPostgresUri(t) || postgres::IsReadableKeyValue(t))
    return {TargetKind::kPostgres, {}};
  if (scheme_like) return {TargetKind::kRefused, UnknownScheme(t)};
  if (std::string begins = MistypedScheme(t); !begins.empty())
    return {TargetKind::kRefused,
            Db() + " begins with " + begins +
                " as a PostgreSQL address does, but not with postgresql:// or postgres://: "
                "write postgresql://user@host/dbname, or put ./ before a file name" +
                kNothingOpened};
  if (postgres::IsKeyValueTarget(t)) return {TargetKind::kPostgres, {}};
  if (t.find('@') != std::string_view::npos)
    return {TargetKind::kRefused,
            Db() +
                std::string(" holds an '@' as a server address user@host does, but no scheme: "
                            "write a PostgreSQL address as postgresql://user@host/dbname, its "
                            "password in ~/.pgpass or PGPASSWORD rather than on the command line, "
                            "and put ./ before a file name that holds '@'") +
                kNothingOpened};
  return {TargetKind::kSqlite, {}};
}

std::unique_ptr<Backend> OpenDatabase(const std::string& target, Records& records, OpenMode mode,
                                      std::string& error) {
  const TargetClass c = ClassifyTarget(target);
  if (c.kind == TargetKind::kRefused) {
    error = c.refusal;
    return nullptr;
  }
  if (c.kind == TargetKind::kPostgres) return postgres::Open(target, records, mode, error);
  return sqlite::Open(target, records, mode, error);
}

std::string InitializedAlready(const std::string& target, Records& records) {
  const TargetKind kind = ClassifyTarget(target).kind;
  // OpenDatabase tells a refused target.
  if (kind == TargetKind::kRefused) return {};
  if (kind == TargetKind::kPostgres) {
    std::string error;
    auto backend = OpenDatabase(target, records, OpenMode::kExisting, error);
    if (!backend || !backend->CheckSchema().empty()) return {};
    return backend->Describe();
  }
  std::error_code ec;
  if (!std::filesystem::exists(target, ec)) return {};
  if (!sqlite::CheckUnwritten(target, records).empty()) return {};
  return "SQLite database " + target;
}

std::string InitDatabase(const std::string& target, std::string& done) {
  done.clear();
  Records records{};
  ClearAll(records);
  if (std::string there = InitializedAlready(target, records); !there.empty()) {
    done = "every table is already in " + there + "; nothing was changed";
    return {};
  }
  ClearAll(records);
  std::string error;
  auto backend = OpenDatabase(target, records, OpenMode::kCreate, error);
  if (!backend) return error;
  if (std::string e = backend->CreateSchema(); !e.empty()) return e;
  done = "tables created in " + backend->Describe();
  return {};
}

std::unique_ptr<Backend> OpenChecked(const std::string& target, Records& records,
                                     std::string& error) {
  const TargetClass c = ClassifyTarget(target);
  if (c.kind == TargetKind::kRefused) {
    error = c.refusal;
    return nullptr;
  }
  // Opening a SQLite file for work switches it to WAL: a file that is not
  // a kvalt database is refused before that, and left as it was.
  if (c.kind == TargetKind::kSqlite) {
    error = sqlite::CheckUnwritten(target, records);
    if (!error.empty()) return nullptr;
  }
  auto backend = OpenDatabase(target, records, OpenMode::kExisting, error);
  if (!backend) return nullptr;
  error = backend->CheckSchema();
  if (!error.empty()) return nullptr;
  return backend;
}

std::string SecretsLeftOutNote(const std::vector<std::string>& secrets) {
  if (secrets.empty()) return {};
  std::string names;
  bool password = false;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    names += (i == 0 ? "" : i + 1 == secrets.size() ? " and " : ", ") + secrets[i];
    password = password || secrets[i] == "password";
  }
  const bool one = secrets.size() == 1;
  return "(the " + names + " of --db " + (one ? "is" : "are") + " left out: give " +
         (one ? "it" : "them") + " as before" +
         (!password ? ""
          : one     ? ", or keep it in PGPASSWORD or ~/.pgpass"
                    : ", or keep the password in PGPASSWORD or ~/.pgpass") +
         ")";
}

std::string DatabaseLibraryVersions() {
  // libpq gives its version as one number: major * 10000 + minor since 10.
  int pq = PQlibVersion();
  std::string pq_text = pq >= 100000 ? std::to_string(pq / 10000) + "." + std::to_string(pq % 10000)
                                     : std::to_string(pq / 10000) + "." +
                                           std::to_string(pq / 100 % 100) + "." +
                                           std::to_string(pq % 100);
  return std::string("SQLite ") + sqlite3_libversion() + ", libpq " + pq_text;
}

}  // namespace kvalt
