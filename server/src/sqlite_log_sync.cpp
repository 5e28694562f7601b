#include "server/src/sqlite_log_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace regserver {
namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw StoreError("errno " + std::to_string(err), "SQLite log: " + what + ": " + std::strerror(err),
                   false);
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

SqliteLogSync::SqliteLogSync(std::string db_path) : log_path_(std::move(db_path) + "-wal") {}

SqliteLogSync::~SqliteLogSync() {
  if (fd_ >= 0) ::close(fd_);
}

void SqliteLogSync::sync() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    // The log lives as long as the writer's connection: one descriptor of
    // it serves every later flush. Its name is made durable once.
    const int fd = ::open(log_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno, "cannot open " + log_path_);
    const int dir = ::open(directory_of(log_path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) {
      const int err = errno;
      if (dir >= 0) ::close(dir);
      ::close(fd);
      fail(err, "cannot flush the directory of " + log_path_);
    }
    ::close(dir);
    fd_ = fd;
  }
  if (::fdatasync(fd_) != 0) fail(errno, "cannot flush " + log_path_);
}

}  // namespace regserver
