// A folder of the running test's own under the system's temporary folder,
// for the files a test writes (databases, command output): empty at the
// start, named so that tests running at once never share one, and removed
// with the test's fixture.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace kvalt::testing {

// "kvalt-<kind>-<process id>-<test name>", emptied and made. A
// parameterised test's name holds a '/', which would make it a subfolder
// that removing the folder leaves behind.
inline std::filesystem::path FreshTestFolder(const std::string& kind) {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("kvalt-" + kind + "-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The test's folder as a member of its fixture: made with the fixture, and
// removed with it, once the fixture's TearDown has closed what it opened
// there.
class TestFolder : public std::filesystem::path {
 public:
  explicit TestFolder(const std::string& kind) : path(FreshTestFolder(kind)) {}
  ~TestFolder() {
    std::error_code ec;
    std::filesystem::remove_all(*this, ec);
    if (ec) ADD_FAILURE() << "cannot remove " << string() << ": " << ec.message();
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
};

}  // namespace kvalt::testing
