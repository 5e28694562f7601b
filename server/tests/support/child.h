#pragma once
// A forked child's end, as a test that kills children sees it: what it
// wrote on its report pipe until it ended, and its wait status.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace regserver::test {

struct ChildEnd {
  std::string reported;
  int status = 0;
};

// Reads the pipe `report` (the child's end of it closed here already) until
// the child has closed it, closes it, and reaps the child `pid`.
inline ChildEnd wait_for_child(pid_t pid, int report) {
  ChildEnd end;
  char buf[256];
  for (ssize_t n; (n = ::read(report, buf, sizeof buf)) > 0;)
    end.reported.append(buf, static_cast<size_t>(n));
  ::close(report);
  ::waitpid(pid, &end.status, 0);
  return end;
}

}  // namespace regserver::test
