// What only a database server shows: the schema's types and collation, no
// date as stored, SQLSTATE in the error state, which results are held in a
// cursor and which come whole, the session's prepared shapes (refused,
// deallocated, bounded), a lost connection, the quoting rule literals rely
// on, a journal insert that waits on another session's uncommitted stamp,
// passwords kept out of every message, a database created by init, and the
// words of a lock wait's line.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "data/dates.h"
#include "fixture.h"
#include "host/open.h"
#include "host/postgres/connection.h"
#include "host/postgres/lock_watch.h"
#include "host/postgres/tables.h"
#include "journal/stamp.h"
#include "run/frame.h"

namespace kvalt::testing {
namespace {

using postgres::SqlstateCode;
using postgres::SqlstateText;

const char* Server() {
  const char* pg = std::getenv("KVALT_TEST_PG");
  return pg && *pg ? pg : nullptr;
}

// The one case that shows, in every run, whether the PostgreSQL cases ran.
TEST(PostgreSQL, SuiteRunsOnAServer) {
  if (!Server())
    GTEST_SKIP() << "KVALT_TEST_PG is not set, so no case ran on PostgreSQL. Set it to a libpq "
                    "connection string (see docs/postgresql.md), or run .ci/run, which starts "
                    "a server of its own.";
  Records records{};
  std::string error;
  auto db = OpenDatabase(Server(), records, OpenMode::kExisting, error);
  ASSERT_TRUE(db) << error;
  EXPECT_NE(db->Describe().find("PostgreSQL database"), std::string::npos) << db->Describe();
}

// Connection strings with a password that cannot be used, each failing
// its own way; libpq repeats a malformed URI whole in its message.
TEST(PostgresTarget, PasswordNeverAppearsInAnError) {
  const char* targets[] = {
      "postgresql://ana:s3cr3t-pw@/kvalt?host=/nonexistent-kvalt-dir",
      "host=/nonexistent-kvalt-dir dbname=kvalt user=ana password=s3cr3t-pw",
      "postgresql://ana:s3cr3t-pw@[::1/kvalt",
      "host=/nonexistent-kvalt-dir password='s3cr3t-pw",
      "postgresql://ana:s3cr3t-pw@localhost:99999/kvalt",
      "hostaddr=127.0.0.1 port=1 user=ana password=s3cr3t-pw",
      "port=1 password=s3cr3t-pw junk",
      // The key's passphrase, in both forms, its keyword percent-encoded.
      "host=/nonexistent-kvalt-dir dbname=kvalt sslpassword=s3cr3t-pw",
      "postgresql:///kvalt?host=/nonexistent-kvalt-dir&ssl%70assword=s3cr3t%2Dpw",
      "postgresql://ana@[::1/kvalt?sslpassword=s3cr3t-pw",
      "port=1 sslpassword = 's3cr3t-pw junk",
  };
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    Records records{};
    std::string error;
    EXPECT_FALSE(OpenDatabase(t, records, OpenMode::kExisting, error));
    EXPECT_NE(error.find("cannot connect to the PostgreSQL server"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cr3t-pw"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cr3t%2Dpw"), std::string::npos) << error;
  }
}

// A message that quotes the target masks every secret libpq would read
// from it, as libpq reads it and as the URI writes it.
TEST(PostgresTarget, MessagesQuotingTheTargetMaskItsSecrets) {
  struct Case {
    const char* target;
    const char* text;
  } cases[] = {
      {"host=h sslpassword=k3y-s3cr3t", "no key for k3y-s3cr3t"},
      {"postgresql://ana:s3cr3t%2Dpw@h/kvalt?ssl%70assword=k3y%2Ds3cr3t",
       "postgresql://ana:s3cr3t%2Dpw@h/kvalt?ssl%70assword=k3y%2Ds3cr3t: k3y-s3cr3t s3cr3t-pw"},
      {"postgresql://ana:s3cr3t-pw@[::1/kvalt?sslpassword=k3y-s3cr3t",
       "invalid URI postgresql://ana:s3cr3t-pw@[::1/kvalt?sslpassword=k3y-s3cr3t"},
      {"port=1 sslpassword='k3y-s3cr3t junk", "port=1 sslpassword='k3y-s3cr3t junk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string shown = postgres::WithoutSecrets(c.text, c.target);
    for (const char* secret : {"s3cr3t-pw", "s3cr3t%2Dpw", "k3y-s3cr3t", "k3y%2Ds3cr3t"})
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    EXPECT_NE(shown.find("****"), std::string::npos) << shown;
  }
}

// The target a run prints for the user to give again (the reversal after
// an interrupt): every setting libpq reads from it but the password, in a
// form libpq reads back to the same settings.
// The lock wait's line in each form the server's answer gives it, and its
// bound from every unit SHOW lock_timeout may use.
TEST(PostgresLockWait, LineNamesWhatTheServerSaysAndTheBoundInSeconds) {
  using postgres::LockTimeoutWords;
  const std::pair<const char*, const char*> bounds[] = {
      {"10s", "for about 10 s at most"},   {"1500ms", "for about 2 s at most"},
      {"300ms", "for about 300 ms at most"}, {"2min", "for about 120 s at most"},
      {"1h", "for about 3600 s at most"},  {"1d", "for about 86400 s at most"},
      {"0", "with no time limit: lock_timeout is 0"},
      {"7fortnights", "for as long as its lock_timeout of 7fortnights lets it"},
  };
  for (const auto& [shown, words] : bounds) EXPECT_EQ(LockTimeoutWords(shown), words) << shown;

  struct Case {
    postgres::LockWaitFacts facts;
    const char* line;
  };
  const std::string b = "for about 10 s at most";
  const Case cases[] = {
      {{"", 0, 0, "", b}, "kvalt: waiting for a lock another connection holds ("},
      {{"LIB", 1, 4242, "", b},
       "kvalt: waiting for a lock another connection (server process 4242) holds on table LIB ("},
      {{"MSP", 1, 4242, "payroll", b},
       "kvalt: waiting for a lock another connection (server process 4242, payroll) holds on "
       "table MSP ("},
      {{"LIB, MSP", 3, 17, "psql", b},
       "kvalt: waiting for a lock other connections (server process 17, psql, and 2 more) hold "
       "on tables LIB, MSP ("},
  };
  for (const Case& c : cases)
    EXPECT_EQ(postgres::LockWaitLine(c.facts), c.line + b + ")");
}

TEST(PostgresTarget, TargetShownInACommandKeepsEverySettingButItsSecrets) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string target;
    Names left_out;
  };
  const Case cases[] = {
      {"host=/tmp/pg dbname=kvalt user=ana password=s3cr3t-pw", {"password"}},
      {"postgresql://ana:s3cr3t-pw@db.example:5433/kvalt?sslmode=disable", {"password"}},
      {"host=/tmp/pg dbname='pay roll' options='-c search_path=a\\'b'", {}},
      {"postgres:///kvalt?host=/tmp/pg", {}},
      // The passphrase of the client's key, alone and beside the password,
      // as pairs and in a URI, its keyword percent-encoded too.
      {"host=/tmp/pg dbname=kvalt sslkey=/k.pem sslpassword=k3y-s3cr3t", {"sslpassword"}},
      {"host=/tmp/pg password=s3cr3t-pw sslpassword='k3y-s3cr3t'", {"password", "sslpassword"}},
      {"postgresql://ana:s3cr3t-pw@db.example/kvalt?sslpassword=k3y-s3cr3t&sslmode=require",
       {"password", "sslpassword"}},
      {"postgresql://db.example/kvalt?ssl%70assword=k3y%2Ds3cr3t", {"sslpassword"}},
  };
  // Every setting but those libpq marks as secrets ('*').
  auto settings = [](const std::string& t) {
    std::map<std::string, std::string> m;
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(t.c_str(), &err);
    if (err) PQfreemem(err);
    for (PQconninfoOption* o = opts; o && o->keyword; ++o)
      if (o->val && *o->val && std::string(o->dispchar) != "*") m[o->keyword] = o->val;
    PQconninfoFree(opts);
    return m;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Names left_out = {"stale"};
    const std::string shown = postgres::CommandTarget(c.target, left_out);
    EXPECT_EQ(left_out, c.left_out);
    for (const char* secret : {"s3cr3t-pw", "k3y-s3cr3t", "k3y%2Ds3cr3t", "assword"})
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    EXPECT_FALSE(settings(c.target).empty());
    EXPECT_EQ(settings(shown), settings(c.target)) << shown;
  }
  // What a printed command says it left out.
  EXPECT_EQ(SecretsLeftOutNote({}), "");
  EXPECT_EQ(SecretsLeftOutNote({"password"}),
            "(the password of --db is left out: give it as before, or keep it in PGPASSWORD or "
            "~/.pgpass)");
  EXPECT_EQ(SecretsLeftOutNote({"sslpassword"}),
            "(the sslpassword of --db is left out: give it as before)");
  EXPECT_EQ(SecretsLeftOutNote({"password", "sslpassword"}),
            "(the password and sslpassword of --db are left out: give them as before, or keep "
            "the password in PGPASSWORD or ~/.pgpass)");
}

class PostgresTest : public Scenario {
 protected:
  TableLayer& db() { return backend->tables(); }
  postgres::Tables& pg() { return dynamic_cast<postgres::Tables&>(db()); }
  std::unique_ptr<Backend> OtherClient(const std::string& target) {
    std::string error;
    auto other = OpenDatabase(target, other_records_, OpenMode::kExisting, error);
    EXPECT_TRUE(other) << error;
    return other;
  }

 private:
  Records other_records_{};
};

TEST_P(PostgresTest, SchemaFollowsTheDictionary) {
  std::map<std::string, std::vector<std::string>> found;
  for (auto& r : Rows("SELECT upper(table_name) || '.' || upper(column_name), data_type, "
                      "coalesce(collation_name, ''), is_nullable, "
                      "CASE WHEN column_default IS NULL THEN 'none' ELSE 'default' END, "
                      "is_identity FROM information_schema.columns "
                      "WHERE table_schema = current_schema()"))
    found[r[0]] = {r.begin() + 1, r.end()};
  auto expected = [](ColType t) -> std::vector<std::string> {
    switch (t) {
      case ColType::CSTRING:
      case ColType::STRING:
      case ColType::TEXT: return {"character", "C", "NO", "default", "NO"};
      case ColType::DATE: return {"date", "", "NO", "default", "NO"};
      case ColType::REAL: return {"double precision", "", "NO", "default", "NO"};
      case ColType::LONG: return {"integer", "", "NO", "default", "NO"};
      case ColType::SHORT:
      case ColType::BYTE: return {"smallint", "", "NO", "default", "NO"};
      case ColType::SERIAL: return {"bigint", "", "NO", "none", "YES"};
      case ColType::WRITE_ORDER: return {"bigint", "", "NO", "none", "YES"};
    }
    return {};
  };
  for (const TableDef& t : AllTables()) {
    for (auto cols : {t.columns, t.statement_only}) {
      for (const Column& c : cols) {
        std::string name = std::string(t.name) + "." + std::string(c.name);
        ASSERT_TRUE(found.count(name)) << name;
        EXPECT_EQ(found[name], expected(c.type)) << name;
      }
    }
  }
}

TEST_P(PostgresTest, OrderIsBinaryAndCaseExactWhateverTheDatabaseLocale) {
  std::vector<std::string> codes = {"b", "B", "a", "A", "\xc3\xa1", "Z", "_1", "a b", "a-b", "10", "9"};
  for (const std::string& c : codes) {
    Clear(records.MSP);
    records.MSP.N_PRESTAMO = c;
    records.MSP.CLASE_PRE = "x";
    db().InsertRow(Table::MSP);
    ASSERT_EQ(db().ErrorText(), "") << c;
  }
  db().RunStatement(Table::MSP, "SELECT * FROM MSP ORDER BY MSP.N_PRESTAMO");
  std::vector<std::string> order;
  while (db().NextRow(Table::MSP) == 0) order.push_back(records.MSP.N_PRESTAMO.str());
  std::sort(codes.begin(), codes.end());  // byte order
  EXPECT_EQ(order, codes) << "database collation: " << Value("SHOW lc_collate");
  EXPECT_EQ(Count("MSP", "N_PRESTAMO = 'a'"), 1);
  EXPECT_EQ(Count("MSP", "N_PRESTAMO > 'B' AND N_PRESTAMO < 'a'"), 2);  // "Z" and "_1"
}

TEST_P(PostgresTest, NoDateIsStoredAsTheDayBeforeEveryDateAndReadAsZero) {
  Clear(records.LIB);
  records.LIB.N_PRESTAMO = "P1";
  records.LIB.CUOTA_P = "001";
  records.LIB.FECHA = DayNumber(2026, 1, 15);
  db().InsertRow(Table::LIB);
  records.LIB.CUOTA_P = "002";
  records.LIB.FECHA = 0;
  db().InsertRow(Table::LIB);
  Exec("INSERT INTO LIB (N_PRESTAMO, CUOTA_P) VALUES ('P1', '003')");  // another client's row
  EXPECT_EQ(Rows("SELECT CUOTA_P, CAST(FECHA AS text), FECHA FROM LIB ORDER BY LIB.FECHA, CUOTA_P"),
            (std::vector<std::vector<std::string>>{{"002", "1799-12-31", ""},
                                                   {"003", "1799-12-31", ""},
                                                   {"001", "2026-01-15", "2026-01-15"}}));
  records.LIB.FECHA = 99;
  records.LIB.CUOTA_P = "003";
  ASSERT_EQ(db().FetchByKey(Table::LIB, Key::LIBLLAVE), 0);
  EXPECT_EQ(records.LIB.FECHA, 0);
  EXPECT_EQ(records.LIB.FECHA_COBRO, 0);
  // A date read into a text column shows no date as the empty text too.
  db().RunStatement(Table::WDUM, "SELECT FECHA FROM LIB ORDER BY FECHA");
  ASSERT_EQ(db().NextRow(Table::WDUM), 0);
  EXPECT_EQ(records.WDUM.C1.view(), "");
}

TEST_P(PostgresTest, FailuresCarryTheSqlstateAndTheServersPrimaryMessage) {
  struct Case {
    const char* sql;
    const char* sqlstate;
    const char* message;
  } cases[] = {
      {"SELECT NO_SUCH_COLUMN FROM MSP", "42703", "column \"no_such_column\" does not exist"},
      {"SELECT * FROM NO_SUCH_TABLE", "42P01", "relation \"no_such_table\" does not exist"},
      {"SELEC 1", "42601", "syntax error at or near \"SELEC\""},
      {"SELECT 1 / 0", "22012", "division by zero"},
      {"SELECT CAST('2026-02-30' AS DATE)", "22008", "date/time field value out of range: \"2026-02-30\""},
      {"DELETE FROM NO_SUCH_TABLE", "42P01", "relation \"no_such_table\" does not exist"},
  };
  // Outside a unit, and inside one, where a statement runs as its prepared
  // shape: the same words.
  for (bool in_unit : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.sql) + (in_unit ? " in a unit" : ""));
      if (in_unit) {
        ASSERT_EQ(db().BeginUnit(), "");
      }
      db().RunStatement(Table::WDUM, c.sql);
      EXPECT_EQ(db().ErrorCode(), SqlstateCode(c.sqlstate));
      EXPECT_EQ(SqlstateText(db().ErrorCode()), c.sqlstate);
      EXPECT_NE(db().ErrorText().find(c.sqlstate), std::string::npos) << db().ErrorText();
      EXPECT_EQ(db().BackendMessage(), c.message);
      EXPECT_FALSE(db().Error().duplicate);
      EXPECT_NE(db().NextRow(Table::WDUM), 0);
      if (in_unit) {
        ASSERT_EQ(db().EndUnit(false), "");
      }
    }
  }
  Clear(records.PCID);
  records.PCID.CNSPCID = "2026122200000001";
  db().InsertRow(Table::PCID);
  ASSERT_EQ(db().ErrorText(), "");
  db().InsertRow(Table::PCID);
  EXPECT_EQ(SqlstateText(db().ErrorCode()), "23505");
  EXPECT_TRUE(db().Error().duplicate);
  EXPECT_NE(db().BackendMessage().find("duplicate key"), std::string::npos);
}

// A selection outside a unit is a cursor held on the server, read a batch
// at a time across the units that follow, however they change its rows;
// a unit's statements bring their rows whole, each through its prepared
// shape, and leave no cursor behind.
TEST_P(PostgresTest, SelectionsOutsideAUnitAreHeldOnTheServerAndAUnitsComeWhole) {
  const int rows = 2 * postgres::Tables::kBatchRows + 10;
  Exec("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P) SELECT 'E1', 'P1', to_char(i, 'FM000') "
       "FROM generate_series(1, " + std::to_string(rows) + ") AS i");
  Exec("INSERT INTO MLQ (EMPLEADO, N_PRESTAMO, CONCEPTO) VALUES ('E1', 'P1', 'K1')");
  auto cursors = [&](const char* name) {
    return Value(std::string("SELECT COUNT(*) FROM pg_cursors WHERE name = '") + name + "'");
  };
  const std::size_t shapes = pg().prepared_shapes();
  db().RunStatement(Table::LIB, "SELECT * FROM LIB WHERE LIB.EMPLEADO = " + db().FNSQLFMT("E1") +
                                    " ORDER BY LIB.CUOTA_P");
  ASSERT_EQ(db().ErrorText(), "");
  EXPECT_EQ(cursors("kv_result_lib"), "1");
  std::vector<std::string> read;
  ASSERT_EQ(db().NextRow(Table::LIB), 0);
  read.push_back(records.LIB.CUOTA_P.str());
  for (int unit = 0; unit < 2; ++unit) {
    ASSERT_EQ(db().BeginUnit(), "");
    db().RunStatement(Table::MLQ, "SELECT * FROM MLQ WHERE MLQ.EMPLEADO = " + db().FNSQLFMT("E1"));
    ASSERT_EQ(db().NextRow(Table::MLQ), 0) << db().ErrorText();
    EXPECT_EQ(records.MLQ.CONCEPTO.str(), "K1");
    EXPECT_EQ(cursors("kv_result_mlq"), "0");
    // The first unit empties the selection's rows; the second only reads.
    if (unit == 0) {
      db().RunStatement(Table::WDUM, "DELETE FROM LIB WHERE EMPLEADO = " + db().FNSQLFMT("E1"));
      ASSERT_EQ(db().ErrorText(), "");
    }
    ASSERT_EQ(db().EndUnit(true), "");
    ASSERT_EQ(db().NextRow(Table::LIB), 0) << db().ErrorText();
    read.push_back(records.LIB.CUOTA_P.str());
  }
  while (db().NextRow(Table::LIB) == 0) read.push_back(records.LIB.CUOTA_P.str());
  EXPECT_EQ(db().ErrorCode(), kNoRow) << db().ErrorText();
  ASSERT_EQ(read.size(), static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    char expected[8];
    std::snprintf(expected, sizeof expected, "%03d", i + 1);
    EXPECT_EQ(read[static_cast<std::size_t>(i)], expected);
  }
  EXPECT_EQ(Count("LIB"), 0);
  EXPECT_EQ(pg().prepared_shapes(), shapes + 2);  // the movements' selection and the delete
}

// A literal where no parameter may stand (DATE '...') leaves a shape the
// server refuses: its texts run as built, outside a unit and inside one,
// whose transaction the refusal does not spoil; none is prepared.
TEST_P(PostgresTest, ATextWhoseShapeTheServerRefusesRunsAsBuilt) {
  Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO, F_ULT_DSCTO, ACUM_PAG) VALUES "
       "('P1', 'E1', '2026-01-15', 0), ('P2', 'E1', '2026-03-15', 0)");
  const std::size_t shapes = pg().prepared_shapes();
  for (int time = 0; time < 2; ++time) {
    SCOPED_TRACE(time);
    db().RunStatement(Table::WDUM,
                      "UPDATE MSP SET ACUM_PAG = ACUM_PAG + 1 WHERE F_ULT_DSCTO < DATE " +
                          db().FNSQLFMT("2026-02-01"));
    ASSERT_EQ(db().ErrorText(), "");
    ASSERT_EQ(db().BeginUnit(), "");
    records.MSP.N_PRESTAMO = "P2";
    ASSERT_EQ(db().LockByKey(Table::MSP, Key::MSPLLAVE), 0) << db().ErrorText();
    db().RunStatement(Table::WDUM, "SELECT COUNT(*) FROM MSP WHERE F_ULT_DSCTO > DATE " +
                                       db().FNSQLFMT("2026-02-01"));
    ASSERT_EQ(db().ErrorText(), "");
    ASSERT_EQ(db().NextRow(Table::WDUM), 0);
    EXPECT_EQ(records.WDUM.C1.view(), "1");
    records.MSP.ACUM_PAG += 10;
    db().PutRow(Table::MSP);
    ASSERT_EQ(db().ErrorText(), "");
    ASSERT_EQ(db().EndUnit(true), "");
  }
  EXPECT_EQ(Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = 'P1'"), "2");
  EXPECT_EQ(Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = 'P2'"), "20");
  EXPECT_EQ(pg().prepared_shapes(), shapes);
}

// Statements prepared by the layer and deallocated behind its back (a pool
// that resets sessions) are prepared again: shapes and keyed reads alike.
TEST_P(PostgresTest, StatementsDeallocatedBehindTheLayerArePreparedAgain) {
  Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO) VALUES ('P1', 'E1')");
  for (const char* paid : {"5", "6"}) {
    SCOPED_TRACE(paid);
    db().RunStatement(Table::WDUM, "UPDATE MSP SET ACUM_PAG = " + db().FNSQLFMT(paid) +
                                       " WHERE N_PRESTAMO = " + db().FNSQLFMT("P1"));
    ASSERT_EQ(db().ErrorText(), "");
    records.MSP.N_PRESTAMO = "P1";
    ASSERT_EQ(db().FetchByKey(Table::MSP, Key::MSPLLAVE), 0) << db().ErrorText();
    EXPECT_EQ(std::to_string(std::lround(records.MSP.ACUM_PAG)), paid);
    Exec("DEALLOCATE ALL");
  }
}

// However many shapes a session meets, it prepares kMaxShapes of them at
// most; the others run all the same.
TEST_P(PostgresTest, ShapesBeyondTheBoundRunUnprepared) {
  Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO) VALUES ('P1', 'E1')");
  const std::size_t over = postgres::Tables::kMaxShapes + 20;
  for (std::size_t k = 0; k < over; ++k) {
    // The number written by the code makes each text a shape of its own.
    db().RunStatement(Table::WDUM, "UPDATE MSP SET ACUM_PAG = " + std::to_string(k) +
                                       " WHERE N_PRESTAMO = " + db().FNSQLFMT("P1"));
    ASSERT_EQ(db().ErrorText(), "") << k;
  }
  EXPECT_EQ(Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = 'P1'"), std::to_string(over - 1));
  EXPECT_EQ(pg().prepared_shapes(), postgres::Tables::kMaxShapes);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM pg_prepared_statements WHERE name LIKE 'kv\\_shape\\_%'"),
            std::to_string(postgres::Tables::kMaxShapes));
}

// A statement met for the first time while another connection holds its
// table: its preparation waits out lock_timeout and fails, and that is the
// statement's failure, told by one line. It is not run again as built,
// which waited as long a second time and was told twice; outside a unit
// and inside one alike.
TEST_P(PostgresTest, AStatementWhosePreparationTimesOutOnALockWaitsOnceAndIsToldOnce) {
  Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO, ACUM_PAG) VALUES ('P1', 'E1', 10)");
  std::string target = target_;
  ASSERT_NE(target.find("options='"), std::string::npos) << target;
  target.insert(target.find("options='") + 9, "-c lock_timeout=2s ");
  auto holder = OtherClient(target_);
  ASSERT_TRUE(holder);
  struct Case {
    const char* name;
    bool in_unit;
    const char* sql;  // completed by the loan's literal
  };
  const Case cases[] = {
      {"outside a unit", false, "UPDATE MSP SET ACUM_PAG = ACUM_PAG + 1 WHERE N_PRESTAMO = "},
      {"in a unit", true, "SELECT * FROM MSP WHERE N_PRESTAMO = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A session of its own: no shape of it is prepared yet.
    backend.reset();
    std::string error;
    backend = OpenDatabase(target, records, OpenMode::kExisting, error);
    ASSERT_TRUE(backend) << error;
    ASSERT_EQ(holder->Exec("BEGIN; LOCK TABLE MSP IN ACCESS EXCLUSIVE MODE"), "");
    if (c.in_unit) {
      ASSERT_EQ(db().BeginUnit(), "");
    }
    ::testing::internal::CaptureStderr();
    const std::string sql = c.sql + db().FNSQLFMT("P1");
    db().RunStatement(Table::MSP, sql);
    const std::string told = ::testing::internal::GetCapturedStderr();
    const std::string failure = db().ErrorText();
    const int32_t code = db().ErrorCode();
    if (c.in_unit) {
      EXPECT_EQ(db().EndUnit(false), "");
    }
    ASSERT_EQ(holder->Exec("ROLLBACK"), "");
    EXPECT_EQ(SqlstateText(code), "55P03") << failure;
    EXPECT_NE(failure.find("55P03"), std::string::npos) << failure;
    std::size_t lines = 0;
    for (std::size_t at = told.find("kvalt: waiting for a lock"); at != std::string::npos;
         at = told.find("kvalt: waiting for a lock", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << told;
    EXPECT_NE(told.find("on table MSP (for about 2 s at most)"), std::string::npos) << told;
    // Nothing was written; the statement runs once the table is free.
    EXPECT_EQ(Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = 'P1'"), "10");
    db().RunStatement(Table::MSP, sql);
    EXPECT_EQ(db().ErrorText(), "");
    Exec("UPDATE MSP SET ACUM_PAG = 10");
  }
}

// A unit the server rolls back to break a deadlock with another writer is
// to be run again, whether its waiting operation was answered at once (a
// locked read) or sent ahead (an insert meeting a key the other writer
// holds uncommitted, as a batch of another run holds journal stamps): its
// whole transaction went, so running it again writes nothing twice. The
// other writer starts waiting later, so this session's deadlock check,
// after the same deadlock_timeout, is the one that finds the circle.
TEST_P(PostgresTest, AUnitTheServerRolledBackForAnotherWritersIsRunAgain) {
  Exec(
      "INSERT INTO MSP (N_PRESTAMO, EMPLEADO, ACUM_PAG) VALUES ('P1', 'E1', 10), "
      "('P2', 'E1', 10)");
  auto holder = OtherClient(target_);
  ASSERT_TRUE(holder);
  struct Case {
    const char* name;
    const char* held;  // what the other writer holds in its transaction
    bool ahead;        // the waiting operation is an insert sent ahead
  };
  const Case cases[] = {
      {"a locked read", "SELECT 1 FROM MSP WHERE N_PRESTAMO = 'P2' FOR UPDATE", false},
      {"an insert sent ahead",
       "INSERT INTO MSP (N_PRESTAMO, EMPLEADO, ACUM_PAG) VALUES ('P3', 'E1', 0)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(holder->Exec(std::string("BEGIN; ") + c.held), "");
    ASSERT_EQ(db().BeginUnit(), "");
    Clear(records.MSP);
    records.MSP.N_PRESTAMO = "P1";
    ASSERT_EQ(db().LockByKey(Table::MSP, Key::MSPLLAVE), 0) << db().ErrorText();
    // The other writer then waits for this unit's row.
    std::string other_error;
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      other_error = holder->Exec("SELECT 1 FROM MSP WHERE N_PRESTAMO = 'P1' FOR UPDATE");
    });
    ::testing::internal::CaptureStderr();
    std::string failure;
    if (c.ahead) {
      Clear(records.MSP);
      records.MSP.N_PRESTAMO = "P3";
      records.MSP.EMPLEADO = "E1";
      db().InsertRow(Table::MSP);
      failure = db().ErrorText() + db().EndUnit(true);
    } else {
      records.MSP.N_PRESTAMO = "P2";
      EXPECT_NE(db().LockByKey(Table::MSP, Key::MSPLLAVE), 0);
      failure = db().ErrorText();
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_NE(failure.find("40P01"), std::string::npos) << failure;
    EXPECT_TRUE(db().RunUnitAgain()) << failure;
    EXPECT_FALSE(db().KeyTaken());
    if (!c.ahead) {
      EXPECT_EQ(db().EndUnit(false), "");
    }
    other.join();
    EXPECT_EQ(other_error, "");
    ASSERT_EQ(holder->Exec("ROLLBACK"), "");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM MSP"), "2");
  }
}

TEST_P(PostgresTest, LostConnectionIsAFailureNeverAnEmptyRemainder) {
  SeedPeriod();
  Exec("INSERT INTO LIB (EMPLEADO, N_PRESTAMO, CUOTA_P) WITH RECURSIVE n(i) AS (SELECT 1 UNION "
       "ALL SELECT i + 1 FROM n WHERE i < 1000) SELECT 'E1', 'P' || i, '001' FROM n");
  ASSERT_EQ(PrepareHostRows(backend->tables(), records, glo, request), "");
  const std::string pid = Value("SELECT pg_backend_pid()");
  db().RunStatement(Table::LIB, "SELECT * FROM LIB ORDER BY LIB.N_PRESTAMO");
  ASSERT_EQ(db().NextRow(Table::LIB), 0);

  auto other = OtherClient(target_);
  ASSERT_TRUE(other);
  ASSERT_EQ(Rows("SELECT 1").size(), 1u);
  std::string error;
  other->Query("SELECT pg_terminate_backend(" + pid + ")", error);
  ASSERT_EQ(error, "");

  int read = 1;
  while (db().NextRow(Table::LIB) == 0) ++read;
  EXPECT_LT(read, 1000);
  EXPECT_NE(db().ErrorCode(), kNoRow);
  EXPECT_NE(db().ErrorText().find("connection to the database server was lost"),
            std::string::npos) << db().ErrorText();

  // Nothing works afterwards, and nothing silently reconnects.
  db().RunStatement(Table::WDUM, "SELECT 1");
  EXPECT_NE(db().ErrorText().find("connection"), std::string::npos);
  EXPECT_NE(db().NextRow(Table::WDUM), 0);
  Clear(records.PCID);
  records.PCID.CNSPCID = "1";
  db().InsertRow(Table::PCID);
  EXPECT_NE(db().ErrorText().find("connection"), std::string::npos);
  EXPECT_FALSE(db().Error().duplicate);
  EXPECT_NE(backend->Broken(), "");

  // A close on the lost connection stops at its first statement, saying why.
  HostContext ctx = Context();
  kvalt_attach(&ctx);
  KVALT();
  kvalt_detach();
  ASSERT_FALSE(console.stops.empty());
  EXPECT_NE(console.stops[0].find("connection to the database server was lost"),
            std::string::npos) << console.stops[0];
}

TEST_P(PostgresTest, LiteralsAssumeStandardConformingStrings) {
  const std::string tricky = "a\\' OR ''='";  // a backslash before a quote
  Clear(records.MSP);
  records.MSP.N_PRESTAMO = tricky;
  db().InsertRow(Table::MSP);
  records.MSP.N_PRESTAMO = "P2";
  db().InsertRow(Table::MSP);
  db().RunStatement(Table::MSP, "SELECT * FROM MSP WHERE MSP.N_PRESTAMO = " + db().FNSQLFMT(tricky));
  ASSERT_EQ(db().ErrorText(), "");
  ASSERT_EQ(db().NextRow(Table::MSP), 0);
  EXPECT_EQ(records.MSP.N_PRESTAMO.view(), tricky);
  EXPECT_NE(db().NextRow(Table::MSP), 0);

  // A session where backslashes escape gets no literal at all.
  Exec("SET standard_conforming_strings = off");
  std::string lit = db().FNSQLFMT(tricky);
  db().RunStatement(Table::MSP, "SELECT * FROM MSP WHERE MSP.N_PRESTAMO = " + lit);
  EXPECT_NE(db().ErrorText().find("standard_conforming_strings"), std::string::npos)
      << db().ErrorText();
  EXPECT_NE(db().NextRow(Table::MSP), 0);
  Exec("SET standard_conforming_strings = on");
  db().RunStatement(Table::WDUM, "SELECT COUNT(*) FROM MSP WHERE MSP.N_PRESTAMO = " +
                                     db().FNSQLFMT(tricky));
  ASSERT_EQ(db().NextRow(Table::WDUM), 0);
  EXPECT_EQ(records.WDUM.C1.view(), "1");
}

// Another session has inserted the stamp the close is about to take and
// not committed yet: the close's insert waits for it, then either steps
// over the stamp (committed) or takes it (rolled back).
TEST_P(PostgresTest, JournalInsertWaitingOnAnotherSessionsStamp) {
  SeedPeriod();
  ASSERT_EQ(PrepareHostRows(backend->tables(), records, glo, request), "");
  HostContext ctx = Context();
  kvalt::Run run(ctx);
  const std::string pid = Value("SELECT pg_backend_pid()");
  struct Case {
    const char* other_ends_with;
    int32_t stamp_after;  // hundredths past the taken one
    int64_t retries;
  } cases[] = {{"COMMIT", 1, 1}, {"ROLLBACK", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other_ends_with);
    Exec("DELETE FROM PCID");
    ResetStamps();
    report = RunReport{};
    clock.now.hundredths = 5000;
    auto stamp = [&](int32_t h) { return StampText(Moment{clock.now.today, h}); };
    auto other = OtherClient(target_);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->Exec("BEGIN; INSERT INTO PCID (PROCESO, CNSPCID) VALUES ('OTRO', '" +
                          stamp(5000) + "')"), "");
    std::thread writer([&] {
      Clear(run.LOCPCID);
      run.LOCPCID.CIERREDE = "MSP";
      run.GRABA_PCID();
    });
    // The other session ends its transaction only once the close's insert
    // waits on its row, so that the wait is what is tested.
    bool waited = false;
    for (int i = 0; i < 3000 && !waited; ++i) {
      std::string error;
      auto rows = other->Query("SELECT COUNT(*) FROM pg_locks WHERE pid = " + pid +
                               " AND NOT granted", error);
      waited = error.empty() && !rows.empty() && rows[0][0] != "0";
      if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waited);
    EXPECT_EQ(other->Exec(c.other_ends_with), "");
    writer.join();
    EXPECT_EQ(Value("SELECT CNSPCID FROM PCID WHERE PROCESO = 'CIERRE01'"),
              stamp(5000 + c.stamp_after));
    EXPECT_EQ(report.journal_inserts_stamped_again, c.retries);
    EXPECT_TRUE(console.stops.empty());
  }
}

TEST_P(PostgresTest, PasswordInTheTargetIsNeverShown) {
  // The test server trusts its local connections, so any password works.
  auto other = OtherClient(target_ + " password=s3cr3t-pw");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Describe().find("s3cr3t-pw"), std::string::npos) << other->Describe();
  ASSERT_EQ(other->Exec("DROP TABLE VSV"), "");
  std::string check = other->CheckSchema();
  EXPECT_NE(check, "");
  EXPECT_EQ(check.find("s3cr3t-pw"), std::string::npos) << check;
}

TEST_P(PostgresTest, InitCreatesADatabaseThatDoesNotExist) {
  const std::string name = "kvt_db_" + std::to_string(getpid());
  // The new database has no schema of the test's; its tables go to public.
  const std::string there = target_ + " options='-c search_path=public' dbname=";
  Exec("DROP DATABASE IF EXISTS " + name);
  {
    Records r{};
    std::string error;
    auto fresh = OpenDatabase(there + name, r, OpenMode::kCreate, error);
    ASSERT_TRUE(fresh) << error;
    EXPECT_NE(fresh->Describe().find(name), std::string::npos);
    EXPECT_EQ(fresh->CreateSchema(), "");
    EXPECT_EQ(fresh->CheckSchema(), "");
  }
  Records r{};
  std::string error;
  EXPECT_FALSE(OpenDatabase(there + name + "_not", r, OpenMode::kExisting, error));
  EXPECT_NE(error, "");
  Exec("DROP DATABASE " + name);
}

// A search path that names a schema not made yet (the connection string's
// options): the tables are not created, and the refusal names the schema
// and the statement that makes it. Made, the same target works.
TEST_P(PostgresTest, ASchemaNotMadeYetIsNamedWithWhatMakesIt) {
  const std::string schema = schema_ + "_later";
  const std::string there = target_ + " options='-c search_path=" + schema + "'";
  Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  {
    Records r{};
    std::string error;
    auto b = OpenDatabase(there, r, OpenMode::kCreate, error);
    ASSERT_TRUE(b) << error;
    const std::string e = b->CreateSchema();
    EXPECT_NE(e.find("cannot create the tables: no schema has been selected to create in: "
                     "database "),
              std::string::npos)
        << e;
    EXPECT_NE(e.find(" has no schema of the search path (" + schema + "); create schema " + schema +
                     " first (in psql on database "),
              std::string::npos)
        << e;
    EXPECT_NE(e.find(": CREATE SCHEMA " + schema + ";), then run the command again"),
              std::string::npos)
        << e;
  }
  Exec("CREATE SCHEMA " + schema);
  {
    Records r{};
    std::string error;
    auto b = OpenDatabase(there, r, OpenMode::kCreate, error);
    ASSERT_TRUE(b) << error;
    EXPECT_EQ(b->CreateSchema(), "");
    EXPECT_EQ(b->CheckSchema(), "");
  }
  Exec("DROP SCHEMA " + schema + " CASCADE");
}

INSTANTIATE_TEST_SUITE_P(Server, PostgresTest, ::testing::ValuesIn(ServerBackends()),
                         BackendName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PostgresTest);

}  // namespace
}  // namespace kvalt::testing
