#pragma once
// A directory of a test's own under /tmp, removed with all it holds when
// the test is done with it.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace regserver::test {

class TempDir {
 public:
  // Named /tmp/<prefix>.XXXXXX; path() is "" when it could not be made.
  explicit TempDir(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + ".XXXXXX";
    if (::mkdtemp(name.data())) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace regserver::test
