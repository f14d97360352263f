// A second process that holds a lock on a test's database for a while,
// as another program would: the sqlite3 shell or psql, started beside the
// run under test.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kvalt::testing {

// A second process takes the write lock and keeps it for `hold` seconds
// while the close runs: the sqlite3 shell in a transaction of its own, or
// psql taking `pg_lock` (by default locking the journal table against
// writes, reads going on).
class LockHolder {
 public:
  LockHolder(bool postgres, const std::string& db, const std::filesystem::path& dir, double hold,
             const std::string& pg_lock = "LOCK TABLE PCID IN EXCLUSIVE MODE") {
    const std::filesystem::path script = dir / "hold.sql", marker = dir / "held";
    std::filesystem::remove(marker);
    std::ofstream out(script);
    if (postgres)
      out << "BEGIN;\n" << pg_lock << ";\n\\! touch " << marker.string()
          << "\nSELECT pg_sleep(" << hold << ");\nCOMMIT;\n";
    else
      out << "CREATE TABLE IF NOT EXISTS KV_OTHER (X);\nBEGIN IMMEDIATE;\n"
             "INSERT INTO KV_OTHER VALUES (1);\n.shell touch "
          << marker.string() << "\n.shell sleep " << hold << "\nCOMMIT;\n";
    out.close();
    const std::string cmd = (postgres ? "psql -q -X \"" + db + "\" -f " : "sqlite3 " + db + " < ") +
                            script.string() + " >/dev/null 2>&1";
    thread_ = std::thread([cmd] { (void)std::system(cmd.c_str()); });
    for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    held_ = std::filesystem::exists(marker);
  }
  ~LockHolder() { thread_.join(); }
  bool held() const { return held_; }

 private:
  std::thread thread_;
  bool held_ = false;
};

}  // namespace kvalt::testing
