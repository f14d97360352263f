// Connecting to a PostgreSQL server, setting up the session, running
// statements one at a time or pipelined, and reading failures.
#include "host/postgres/connection.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "data/dates.h"
#include "host/postgres/lock_watch.h"

namespace kvalt::postgres {
namespace {

void IgnoreNotice(void*, const char*) {
  // Notices ("relation already exists, skipping" and the like) are for
  // interactive clients; kvalt reports through its own error state.
}

std::string FirstLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  std::size_t nl = s.find('\n');
  if (nl != std::string_view::npos) s = s.substr(0, nl);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// libpq prefixes its own messages with the severity; the primary message is
// what follows.
std::string WithoutSeverity(std::string s) {
  for (const char* p : {"FATAL:  ", "ERROR:  ", "PANIC:  "})
    if (s.rfind(p, 0) == 0) return s.substr(std::strlen(p));
  return s;
}

// The options a session must have for the layer's literals, dates and
// numbers to mean what the layer thinks they mean.
const char* const kSessionSetup =
    // Dates come back as YYYY-MM-DD, whatever the server's default style.
    "SET DateStyle = ISO, YMD;"
    // Doubles come back exactly (the shortest text that reads back the same).
    "SET extra_float_digits = 3;"
    // A backslash in a quoted literal is an ordinary character, as the
    // literals of FNSQLFMT assume; connect() checks that it took.
    "SET standard_conforming_strings = on;";

// Whether the connection string's options set `setting` themselves.
bool UserSets(PGconn* c, const char* setting) {
  PQconninfoOption* opts = PQconninfo(c);
  bool found = false;
  for (PQconninfoOption* o = opts; o && o->keyword; ++o)
    if (o->val && std::strcmp(o->keyword, "options") == 0 && std::strstr(o->val, setting))
      found = true;
  PQconninfoFree(opts);
  return found;
}

}  // namespace

void FinishConn::operator()(PGconn* c) const {
  Unwatch(c);
  PQfinish(c);
}

bool Succeeded(const PGresult* r) {
  if (!r) return false;
  ExecStatusType s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

Failure FailureOf(PGconn* c, const PGresult* r) {
  Failure f;
  if (r) {
    if (const char* st = PQresultErrorField(r, PG_DIAG_SQLSTATE)) f.sqlstate = st;
    if (const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) f.message = m;
    if (f.message.empty()) f.message = FirstLine(WithoutSeverity(PQresultErrorMessage(r)));
  }
  if (PQstatus(c) == CONNECTION_BAD) {
    f.lost = true;
    // The server says why when it ends the session itself (57P01 at an
    // administrator's command); otherwise libpq only knows it is gone.
    if (f.sqlstate.empty() || f.sqlstate.rfind("08", 0) != 0) {
      if (f.message.empty()) f.message = FirstLine(WithoutSeverity(PQerrorMessage(c)));
      if (f.sqlstate.empty()) f.sqlstate = kConnectionFailure;
    }
  }
  if (f.message.empty()) f.message = FirstLine(WithoutSeverity(PQerrorMessage(c)));
  if (f.message.empty()) f.message = "the server gave no reason";
  return f;
}

int32_t SqlstateCode(std::string_view s) {
  int32_t code = 0;
  for (std::size_t i = 0; i < 5 && i < s.size(); ++i)
    code |= static_cast<int32_t>((static_cast<unsigned char>(s[i]) - '0') & 0x3F) << (6 * i);
  return code;
}

std::string SqlstateText(int32_t code) {
  std::string s(5, '0');
  for (std::size_t i = 0; i < 5; ++i) s[i] = static_cast<char>(((code >> (6 * i)) & 0x3F) + '0');
  return s;
}

std::string_view SqlstateClass(std::string_view s) {
  struct Class {
    const char* prefix;
    const char* name;
  };
  static const Class classes[] = {
      {"08", "connection exception"},
      {"0A", "feature not supported"},
      {"21", "cardinality violation"},
      {"22", "data exception"},
      {"23", "integrity constraint violation"},
      {"25", "invalid transaction state"},
      {"28", "invalid authorization"},
      {"34", "invalid cursor name"},
      {"3D", "invalid catalog name"},
      {"3F", "invalid schema name"},
      {"40", "transaction rollback"},
      {"42", "syntax error or access rule violation"},
      {"53", "insufficient resources"},
      {"54", "program limit exceeded"},
      {"55", "object not in prerequisite state"},
      {"57", "operator intervention"},
      {"58", "system error"},
      {"XX", "internal error"},
  };
  for (const Class& c : classes)
    if (s.substr(0, 2) == c.prefix) return c.name;
  return "database error";
}

Result Run(PGconn* c, const std::string& sql) {
  Blocked blocked(c);
  CountRoundTrip();
  return Result(PQexecParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
}

Result RunParams(PGconn* c, const std::string& sql, const std::vector<const char*>& values) {
  Blocked blocked(c);
  CountRoundTrip();
  return Result(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0));
}

std::vector<Result> RunPipeline(PGconn* c, const std::vector<std::vector<std::string>>& groups,
                                Failure& lost) {
  Blocked blocked(c);
  lost = Failure{};
  std::size_t total = 0;
  for (const auto& g : groups) total += g.size();
  std::vector<Result> out(total);
  if (!PQenterPipelineMode(c)) {
    lost = FailureOf(c, nullptr);
    return out;
  }
  bool sent = true;
  for (const auto& g : groups) {
    for (const std::string& sql : g)
      sent = sent && PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    sent = sent && PQpipelineSync(c);
  }
  // Every group is sent before the first answer is read: one wait.
  if (sent && total > 0) CountRoundTrip();
  std::size_t at = 0;
  for (const auto& g : groups) {
    if (!sent) break;
    for (std::size_t i = 0; i < g.size(); ++i, ++at) {
      PGresult* r = PQgetResult(c);
      if (!r) break;  // nothing came for this statement: the connection failed
      if (PQresultStatus(r) == PGRES_PIPELINE_ABORTED)
        PQclear(r);
      else
        out[at] = Result(r);
      // Each statement's results end with a null.
      while (PGresult* extra = PQgetResult(c)) PQclear(extra);
    }
    PGresult* sync = PQgetResult(c);  // the end of the group
    if (!sync) break;
    PQclear(sync);
  }
  // Whatever is still pending (after a failure midway) is read and dropped,
  // so that the connection can leave pipeline mode.
  for (int guard = 0; !PQexitPipelineMode(c) && guard < 1000; ++guard) {
    if (PQstatus(c) == CONNECTION_BAD) break;
    PGresult* r = PQgetResult(c);
    if (r) PQclear(r);
  }
  if (PQstatus(c) == CONNECTION_BAD) lost = FailureOf(c, nullptr);
  return out;
}

bool IsPostgresUri(std::string_view t) {
  return t.rfind("postgresql://", 0) == 0 || t.rfind("postgres://", 0) == 0;
}

bool IsReadableKeyValue(std::string_view t) {
  // Without an '=' there is no pair; libpq reads the empty string as one
  // with no settings at all.
  if (t.find('=') == std::string_view::npos) return false;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(t).c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return false;
  PQconninfoFree(opts);
  return true;
}

bool IsKeyValueTarget(std::string_view t) {
  if (IsReadableKeyValue(t)) return true;
  // Pairs libpq cannot read are meant for it all the same when they hold its
  // usual keywords: taken for a file name, they would be repeated, password
  // and all, in every message, and become the name of a new file.
  for (std::string_view k :
       {"host=", "hostaddr=", "dbname=", "service=", "user=", "password=", "port="})
    if (t.find(k) != std::string_view::npos) return true;
  return false;
}

namespace {

// Whether libpq takes a setting for a secret: it marks each (password,
// sslpassword, and any it comes to read) with the display character '*',
// so that no list of ours has to keep up with it.
bool IsSecret(const PQconninfoOption& o) {
  return o.dispchar && o.dispchar[0] == '*';
}

// The keywords of the settings libpq takes for secrets.
const std::set<std::string>& SecretKeywords() {
  static const std::set<std::string> keywords = [] {
    std::set<std::string> k;
    char* err = nullptr;
    // The empty string holds no setting: every option comes back unset,
    // with its display character.
    PQconninfoOption* opts = PQconninfoParse("", &err);
    if (err) PQfreemem(err);
    for (PQconninfoOption* o = opts; o && o->keyword; ++o)
      if (IsSecret(*o)) k.insert(o->keyword);
    PQconninfoFree(opts);
    // Should libpq give nothing (no memory), its one secret of old.
    if (k.empty()) k.insert("password");
    return k;
  }();
  return keywords;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    const auto hex = [](char c, int& v) {
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else
        return false;
      return true;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1], hi) && hex(s[i + 2], lo)) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The secrets of a URI as its text writes them, percent-encoded or not:
// the password of its user part, and the values of the query settings
// whose keyword (itself perhaps percent-encoded) libpq takes for a secret.
// A message that quotes the URI then repeats none of them.
std::vector<std::string> WrittenUriSecrets(std::string_view uri) {
  std::vector<std::string> out;
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return out;
  const std::string_view rest = uri.substr(scheme + 3);
  // As libpq reads it: a user part ends at the first '@' before any '/'.
  const std::size_t at = rest.find_first_of("@/");
  if (at != std::string_view::npos && rest[at] == '@') {
    const std::string_view user = rest.substr(0, at);
    if (const std::size_t colon = user.find(':'); colon != std::string_view::npos)
      out.emplace_back(user.substr(colon + 1));
  }
  const std::size_t query = rest.find('?');
  if (query == std::string_view::npos) return out;
  std::string_view params = rest.substr(query + 1);
  while (!params.empty()) {
    const std::size_t amp = params.find('&');
    const std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (SecretKeywords().count(PercentDecoded(param.substr(0, eq))))
      out.emplace_back(param.substr(eq + 1));
  }
  return out;
}

// The values of secret settings as key-value pairs libpq cannot read write
// them (quoted, or up to the next blank): such a string may still hold its
// password and be quoted whole.
std::vector<std::string> WrittenPairSecrets(std::string_view target) {
  std::vector<std::string> out;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (const std::string& keyword : SecretKeywords()) {
    for (std::size_t p = 0; (p = target.find(keyword, p)) != std::string_view::npos; ++p) {
      if (p > 0 && !blank(target[p - 1])) continue;
      std::size_t i = p + keyword.size();
      while (i < target.size() && blank(target[i])) ++i;
      if (i >= target.size() || target[i] != '=') continue;
      ++i;
      while (i < target.size() && blank(target[i])) ++i;
      std::size_t end = i;
      if (i < target.size() && target[i] == '\'') {
        for (end = ++i; end < target.size() && target[end] != '\''; ++end)
          if (target[end] == '\\') ++end;
        end = std::min(end, target.size());
      } else {
        while (end < target.size() && !blank(target[end])) ++end;
      }
      out.emplace_back(target.substr(i, end - i));
    }
  }
  return out;
}

}  // namespace

std::string WithoutSecrets(std::string text, const std::string& target) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(target.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) {
    // A string libpq cannot read may still hold a password in any of its
    // words; libpq quotes the words it stumbles on, so nothing quoted is
    // repeated.
    std::string out;
    bool quoted = false;
    for (char ch : text) {
      if (ch == '"') {
        out += quoted ? "\"" : "\"...";
        quoted = !quoted;
      } else if (!quoted) {
        out += ch;
      }
    }
    text = out;
  }
  std::vector<std::string> secrets;
  if (IsPostgresUri(target))
    secrets = WrittenUriSecrets(target);
  else if (!opts)
    secrets = WrittenPairSecrets(target);
  for (PQconninfoOption* o = opts; o && o->keyword; ++o)
    if (o->val && IsSecret(*o)) secrets.emplace_back(o->val);
  PQconninfoFree(opts);
  // The longest first, so that a secret holding another is masked whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t p = 0; (p = text.find(secret, p)) != std::string::npos; p += 4)
      text.replace(p, secret.size(), "****");
  }
  return text;
}

std::string CommandTarget(const std::string& target, std::vector<std::string>& left_out) {
  left_out.clear();
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(target.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return WithoutSecrets(target, target);
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    if (IsSecret(*o)) {
      left_out.emplace_back(o->keyword);
      continue;
    }
    std::string v;
    bool quote = false;
    for (const char* p = o->val; *p; ++p) {
      if (*p == '\\' || *p == '\'') v += '\\';
      if (*p == ' ' || *p == '\\' || *p == '\'') quote = true;
      v += *p;
    }
    if (v.empty()) quote = true;
    out += (out.empty() ? "" : " ") + std::string(o->keyword) + "=" + (quote ? "'" + v + "'" : v);
  }
  PQconninfoFree(opts);
  return out;
}

Conn Connect(const std::string& target, std::string& error) {
  error.clear();
  const char* keys[] = {"dbname", "fallback_application_name", nullptr};
  const char* values[] = {target.c_str(), "kvalt", nullptr};
  Conn c(PQconnectdbParams(keys, values, 1));
  if (!c) {
    error = "cannot connect to the PostgreSQL server: out of memory";
    return nullptr;
  }
  if (PQstatus(c.get()) != CONNECTION_OK) {
    error = "cannot connect to the PostgreSQL server: " +
            WithoutSecrets(FirstLine(WithoutSeverity(PQerrorMessage(c.get()))), target);
    return nullptr;
  }
  PQsetNoticeProcessor(c.get(), IgnoreNotice, nullptr);
  if (PQserverVersion(c.get()) < 100000) {
    error = "the PostgreSQL server of " + Describe(c.get()) +
            " is older than version 10, which kvalt needs";
    return nullptr;
  }
  std::string setup = kSessionSetup;
  // Every write of a close commits on its own; waiting for each commit to
  // reach the disk would make the close's time that of its fsyncs. Commits
  // that are not waited for still reach the disk in the order they were
  // made, so a change never survives a crash without the journal entry
  // written before it. A connection string that sets synchronous_commit in
  // its options keeps its own choice.
  if (!UserSets(c.get(), "synchronous_commit")) setup += "SET synchronous_commit = off;";
  // A statement that waits for a lock another session holds gives up after
  // ten seconds, as a SQLite database waits, instead of hanging the run; a
  // connection string whose options set lock_timeout keeps its own.
  if (!UserSets(c.get(), "lock_timeout")) setup += "SET lock_timeout = '10s';";
  // The bound a lock wait is told with, whoever set it (the options, the
  // role or database, or the line above), read back in the same round trip.
  setup += "SHOW lock_timeout;";
  CountRoundTrip();
  Result r(PQexec(c.get(), setup.c_str()));
  if (!Succeeded(r.get())) {
    error = "cannot set up the session on " + Describe(c.get()) + ": " +
            FailureOf(c.get(), r.get()).message;
    return nullptr;
  }
  const char* scs = PQparameterStatus(c.get(), "standard_conforming_strings");
  if (!scs || std::strcmp(scs, "on") != 0) {
    error = "the PostgreSQL server of " + Describe(c.get()) +
            " does not keep standard_conforming_strings on, which the statements' "
            "literals need";
    return nullptr;
  }
  Watch(c.get(), target, PQntuples(r.get()) == 1 ? PQgetvalue(r.get(), 0, 0) : "");
  return c;
}

std::string Describe(PGconn* c) {
  std::string host = PQhost(c) ? PQhost(c) : "";
  std::string port = PQport(c) ? PQport(c) : "";
  std::string where = host.empty() ? "the local server" : host;
  if (!port.empty()) where += ":" + port;
  return "PostgreSQL database " + std::string(PQdb(c) ? PQdb(c) : "") + " on " + where +
         " as " + std::string(PQuser(c) ? PQuser(c) : "");
}

std::string DateParam(Date d) {
  if (d == 0) return std::string(kNoDate);
  CivilDate c = ToCivil(d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

std::string RealParam(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace kvalt::postgres
