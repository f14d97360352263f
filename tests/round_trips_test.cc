// The PostgreSQL layer's count of round trips (each wait for the server's
// answer to what it sent), which the close benchmark shows per loan: known
// sequences of operations, their statements prepared already, count what
// they wait for, and a statement prepared for the first time one more.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixture.h"
#include "host/postgres/connection.h"

namespace kvalt::testing {
namespace {

class RoundTripsTest : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    if (HasFailure()) return;
    Exec("INSERT INTO MSP (N_PRESTAMO, EMPLEADO, ACUM_PAG, MONTO_T) VALUES ('P1', 'E1', 10, 100)");
    Exec("INSERT INTO EMP (EMPLEADO) VALUES ('E1')");
    // Each unit commits as it ends, as a close's loan does outside a group.
    backend->SetGroupCommit(false);
  }
  void LockP1() {
    Clear(records.MSP);
    records.MSP.N_PRESTAMO = "P1";
    ASSERT_EQ(db().LockByKey(Table::MSP, Key::MSPLLAVE), 0) << db().ErrorText();
  }
  void Entry() {
    Clear(records.PCID);
    records.PCID.CNSPCID = "2026121600000" + std::to_string(1000 + stamp_++);
    records.PCID.CIERREDE = "MSP";
    db().InsertRow(Table::PCID);
    ASSERT_EQ(db().ErrorText(), "");
  }
  void ReadEmployee() {
    Clear(records.EMP);
    records.EMP.EMPLEADO = "E1";
    ASSERT_EQ(db().FetchByKey(Table::EMP, Key::EMPLLAVE), 0) << db().ErrorText();
  }
  TableLayer& db() { return backend->tables(); }
  int stamp_ = 0;
};

TEST_P(RoundTripsTest, EachWaitForTheServerCountsOnce) {
  struct Case {
    const char* name;
    int64_t warm;  // round trips once its statements are prepared
    int64_t cold;  // the first time, each new statement prepared on its own
    std::function<void()> run;
  } cases[] = {
      {"a read by key", 1, 2,
       [&] {
         Clear(records.MSP);
         records.MSP.N_PRESTAMO = "P1";
         ASSERT_EQ(db().FetchByKey(Table::MSP, Key::MSPLLAVE), 0) << db().ErrorText();
       }},
      // The BEGIN goes with the locked read; the journal entry and the
      // write-back are sent ahead and answered with the COMMIT. The first
      // time, the write-back's preparation waits for the entry's answer.
      {"a unit: locked read, entry, write-back, commit", 2, 6,
       [&] {
         ASSERT_EQ(db().BeginUnit(), "");
         LockP1();
         Entry();
         records.MSP.ACUM_PAG += 1;
         db().PutRow(Table::MSP);
         ASSERT_EQ(db().EndUnit(true), "");
       }},
      // A read after writes sent ahead is sent behind them and answered
      // with them: one wait, not one per write. The first time, the read's
      // preparation answers the writes, the read runs on its own, and so
      // does the COMMIT.
      {"a unit that reads after its writes", 3, 5,
       [&] {
         ASSERT_EQ(db().BeginUnit(), "");
         LockP1();
         Entry();
         records.MSP.ACUM_PAG += 1;
         db().PutRow(Table::MSP);
         ReadEmployee();
         ASSERT_EQ(db().EndUnit(true), "");
       }},
      // The entry sent ahead is answered before the ROLLBACK is sent.
      {"a dropped unit", 3, 3,
       [&] {
         ASSERT_EQ(db().BeginUnit(), "");
         LockP1();
         Entry();
         ASSERT_EQ(db().EndUnit(false), "");
       }},
      {"a query and a statement of the backend", 2, 2,
       [&] {
         std::string error;
         backend->Query("SELECT 1", error);
         ASSERT_EQ(error, "");
         ASSERT_EQ(backend->Exec("SELECT 2"), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int64_t want : {c.cold, c.warm, c.warm}) {
      const int64_t before = postgres::RoundTrips();
      c.run();
      EXPECT_EQ(postgres::RoundTrips() - before, want);
    }
  }
  EXPECT_EQ(Value("SELECT ACUM_PAG FROM MSP WHERE N_PRESTAMO = 'P1'"), "16");
}

INSTANTIATE_TEST_SUITE_P(Backends, RoundTripsTest, ::testing::ValuesIn(ServerBackends()),
                         BackendName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RoundTripsTest);

}  // namespace
}  // namespace kvalt::testing
