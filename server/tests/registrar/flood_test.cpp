// Floods of idle and half-sent connections from many loopback addresses
// (127.0.1.x): a registration from another address is still answered while
// they are held, one address cannot take more than its share, the head
// time-out clears them, and the server's memory comes back afterwards.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/support/backend.h"
#include "server/tests/support/http_client.h"
#include "server/tests/support/server_process.h"

// Under AddressSanitizer freed memory is held in quarantine: the memory
// check below means nothing there.
#if defined(__SANITIZE_ADDRESS__)
#define TANDREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANDREL_ASAN 1
#endif
#endif

namespace regserver::test {
namespace {

constexpr int kAddresses = 60;      // 127.0.1.1 ... 127.0.1.60
constexpr int kIdlePerAddress = 50;  // 3,000 that never send a byte
constexpr int kStalledPerAddress = 9;  // 540 that send half a request line and stall
constexpr int kPerAddressLimit = 64;   // the server's default

// Resident memory of a process, in KiB; 0 when unknown.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::string registration(const std::string& fname) {
  return "/ls/lsreg.asp?fname=" + fname +
         "&lname=Flood&zip=1&email=f%40example.invalid&country=Norway&sex=Male&age="
         "&uname=Unregistered&reg=0&ml=0&update=0&ver=97&os=2000";
}

bool is_code(const HttpReply& r) {
  static const std::regex kAnswer("[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}\\$");
  return r.status == 200 && std::regex_match(r.body, kAnswer);
}

TEST(Flood, HeldConnectionsDelayNoRegistrationAndAreClearedAfterTheHeadTimeout) {
  // Thousands of sockets in this process too.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const size_t needed = kAddresses * (kIdlePerAddress + kStalledPerAddress) + 200 + 100;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < needed)
    GTEST_SKIP() << "open-file limit " << lim.rlim_cur << " below " << needed;

  auto db = make_backend();
  ASSERT_TRUE(db);
  if (db->name().rfind("SQLite", 0) != 0) GTEST_SKIP() << "the HTTP side is the same on every store";
  std::vector<std::string> args = db->server_args();  // default limits and time-outs
  ServerProcess server(args);
  ASSERT_NE(server.port(), 0);
  const uint16_t port = server.port();

  // Warm up, then note the memory.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(is_code(http_get(port, registration("warm" + std::to_string(i)))));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = rss_kib(server.pid());

  const auto flood_start = std::chrono::steady_clock::now();
  std::vector<int> held;
  int refused_connects = 0;
  for (int a = 1; a <= kAddresses; ++a) {
    const std::string source = "127.0.1." + std::to_string(a);
    for (int i = 0; i < kIdlePerAddress + kStalledPerAddress; ++i) {
      int fd = connect_from(source.c_str(), port);
      if (fd < 0) {
        ++refused_connects;
        continue;
      }
      if (i >= kIdlePerAddress) send(fd, "GET /ls/lsreg.asp?fna", 21, MSG_NOSIGNAL);
      held.push_back(fd);
    }
  }
  // One greedy address: only its share is kept.
  std::vector<int> greedy;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_from("127.0.2.1", port);
    if (fd >= 0) greedy.push_back(fd);
  }
  const double opening =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  std::printf("opened %zu flood connections in %.2f s (%d refused)\n", held.size(), opening,
              refused_connects);
  EXPECT_EQ(refused_connects, 0);

  // Registrations from another address are answered at once meanwhile (a
  // server at its limit would leave them queued until time-outs, seconds).
  const long during = rss_kib(server.pid());
  double slowest = 0;
  for (int i = 0; i < 30; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    HttpReply r = http_get(port, registration(i % 2 ? "warm1" : "flood" + std::to_string(i)));
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                              begin).count());
    EXPECT_TRUE(is_code(r)) << "status " << r.status << " " << r.body;
  }
  const double since_start =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  std::printf("slowest registration while held: %.1f ms; RSS %ld KiB before, %ld KiB held\n",
              slowest * 1000, before, during);
  EXPECT_LT(since_start, 5.0) << "the flood outlived the head time-out before it was measured";
  EXPECT_LT(slowest, 1.0) << "a registration waited behind the flood";

  // The greedy address's connections past its share were closed at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int greedy_kept = 0;
  for (int fd : greedy) greedy_kept += closed_by_server(fd, 0) ? 0 : 1;
  EXPECT_LE(greedy_kept, kPerAddressLimit) << "one address holds " << greedy_kept;
  EXPECT_GT(greedy_kept, 0);

  // The head time-out (5 s) clears every held connection.
  int still_open = 0;
  for (int fd : held)
    if (!closed_by_server(fd, 8000)) ++still_open;
  EXPECT_EQ(still_open, 0) << "of " << held.size() << " held connections";
  for (int fd : held) close(fd);
  for (int fd : greedy) close(fd);

  // Still serving; memory back near where it was.
  EXPECT_TRUE(is_code(http_get(port, registration("after"))));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const long after = rss_kib(server.pid());
  std::printf("RSS after: %ld KiB\n", after);
#if !defined(TANDREL_ASAN)
  EXPECT_LT(after, before + 8 * 1024) << "KiB: before " << before << ", held " << during;
#endif
  EXPECT_EQ(server.stop(), 0);
}

// At --max-connections, a further connection waits in the kernel's queue
// and is served as soon as one closes; round after round, since the places
// connections hold come back, in all and for their address.
TEST(Flood, AtTheLimitInAllANewConnectionWaitsAndIsServedOnceOneCloses) {
  auto db = make_backend();
  ASSERT_TRUE(db);
  if (db->name().rfind("SQLite", 0) != 0) GTEST_SKIP() << "the HTTP side is the same on every store";
  std::vector<std::string> args = db->server_args();
  for (const char* a : {"--threads=2", "--max-connections=4", "--max-per-address=5"}) args.push_back(a);
  ServerProcess server(args);
  ASSERT_NE(server.port(), 0);
  for (int round = 0; round < 3; ++round) {
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) held.push_back(connect_from("127.0.3.1", server.port()));
    auto waiting = std::async(std::launch::async, [&] {
      return http_get(server.port(), registration("waiting" + std::to_string(round)));
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "round " << round << ": served past the limit";
    int kept = 0;
    for (int fd : held) kept += fd >= 0 && !closed_by_server(fd, 0) ? 1 : 0;
    EXPECT_EQ(kept, 4) << "round " << round;
    close(held.back());
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "round " << round << ": not served once a connection closed";
    EXPECT_TRUE(is_code(waiting.get())) << "round " << round;
    held.pop_back();
    for (int fd : held) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace regserver::test
