// The demo payroll: a realistic payroll with one period ready to close,
// generated from a seed so that the same seed always gives the same tables.
// It serves for trying the close by hand and as the benchmarks' data.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/command_api.h"
#include "host/host_rows.h"

namespace kvalt {

struct DemoRequest {
  std::string db;         // --db target: a SQLite file or a server's database, created when missing
  int64_t loans = 2000;   // loans of all payrolls together
  uint64_t seed = 1;
};

// The period the demo leaves to close, as the close command takes it.
struct DemoPeriod {
  std::string process = "CIERRE01";
  std::string payroll_type = "01";
  std::string payroll_class = "01";
  std::string year = "2026";
  std::string month = "12";
  std::string period = "1";

  // The request that closes (or reverses) this period, run by `user`.
  CloseRequest Request(const std::string& user, bool reverse = false) const {
    return {process, payroll_type, payroll_class, year, month, period, user, "N", reverse};
  }
};

struct DemoResult {
  DemoPeriod period;
  std::map<std::string, int64_t> rows;  // rows written, by table
  // The database as the user may give it again to --db: the file, or the
  // connection string without its secrets, whose keywords are left out.
  std::string target;
  std::vector<std::string> target_left_out;
};

// Creates the tables and fills them in one transaction, on SQLite or
// PostgreSQL alike. The database must
// not hold a payroll yet. Returns an error text, empty on success.
KVALT_COMMAND_API std::string MakeDemo(const DemoRequest& request, DemoResult& result);

}  // namespace kvalt
