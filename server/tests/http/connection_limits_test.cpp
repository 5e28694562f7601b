// The connection limits as the acceptor keeps them: in all and per address,
// places held from admission to start, freed at close; refusals counted;
// places whose connection never started given back.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <thread>

#include "server/http/connection_limits.h"

namespace regserver {
namespace {

sockaddr_storage v4(const char* text) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, text, &a->sin_addr);
  return s;
}

sockaddr_storage v6(const char* text) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&s);
  a->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a->sin6_addr);
  return s;
}

const sockaddr* sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

// One connection on socket `fd`, admitted by the acceptor and started by
// the HTTP library. Returns whether it was admitted.
bool connect(ConnectionLimits& limit, int fd, const sockaddr_storage& peer) {
  if (!limit.admit(fd, sa(peer))) return false;
  limit.started(fd, sa(peer));
  return true;
}

TEST(ConnectionLimits, HoldsEachAddressToItsShareAndCountsRefusals) {
  ConnectionLimits limit(100, 2);
  const sockaddr_storage a = v4("192.0.2.1"), b = v4("192.0.2.2");
  EXPECT_TRUE(connect(limit, 10, a));
  EXPECT_TRUE(connect(limit, 11, a));
  EXPECT_FALSE(connect(limit, 12, a));
  EXPECT_FALSE(connect(limit, 12, a));
  EXPECT_TRUE(connect(limit, 12, b)) << "another address has its own share";
  EXPECT_EQ(limit.refused(), 2u);
  limit.closed(sa(a));
  EXPECT_TRUE(connect(limit, 10, a)) << "a closed connection frees its place";
  EXPECT_FALSE(connect(limit, 13, a));
  // An IPv4-mapped peer (a dual-stack listener) is the same address.
  EXPECT_FALSE(connect(limit, 13, v6("::ffff:192.0.2.1")));
  EXPECT_EQ(limit.refused(), 4u);
}

// The acceptor admits on its thread; the library starts the connection on
// one of its own, later, and may refuse or drop it before it starts.
TEST(ConnectionLimits, APlaceIsHeldFromAdmissionToStartWhateverThreadStartsIt) {
  const sockaddr_storage a = v4("192.0.2.1"), b = v4("192.0.2.2");
  {
    ConnectionLimits limit(100, 1);
    ASSERT_TRUE(limit.admit(7, sa(a)));
    EXPECT_FALSE(limit.admit(8, sa(a))) << "held before it starts";
    std::thread([&] { limit.started(7, sa(a)); }).join();
    EXPECT_FALSE(limit.admit(8, sa(a))) << "started: the same place, still one";
    limit.closed(sa(a));
    EXPECT_TRUE(limit.admit(8, sa(a)));
  }
  {
    ConnectionLimits limit(100, 1);
    ASSERT_TRUE(limit.admit(7, sa(a)));
    limit.abandon(7);  // the library refused it
    EXPECT_TRUE(connect(limit, 7, a)) << "an abandoned place is given back";
  }
  {
    ConnectionLimits limit(100, 1);
    ASSERT_TRUE(limit.admit(7, sa(a)));  // the library then dropped it unstarted
    EXPECT_TRUE(connect(limit, 7, b)) << "its socket's number admitted again gives it back ...";
    EXPECT_TRUE(connect(limit, 8, a)) << "... so the address is not held to zero";
    EXPECT_EQ(limit.refused(), 0u);
  }
  {
    ConnectionLimits limit(100, 1);
    limit.started(9, sa(a));  // started without an admission: counted all the same
    EXPECT_FALSE(limit.admit(10, sa(a)));
  }
}

// The limit in all counts every address's connections, from admission to
// close, those started without an admission too.
TEST(ConnectionLimits, AreFullAtTheLimitInAllUntilAConnectionCloses) {
  ConnectionLimits limit(3, 2);
  const sockaddr_storage a = v4("192.0.2.1"), b = v4("192.0.2.2");
  EXPECT_FALSE(limit.full());
  ASSERT_TRUE(connect(limit, 1, a));
  ASSERT_TRUE(limit.admit(2, sa(b)));  // held, not yet started
  EXPECT_FALSE(limit.full());
  limit.started(3, sa(b));  // started without an admission
  EXPECT_TRUE(limit.full());
  limit.started(2, sa(b));
  EXPECT_TRUE(limit.full()) << "a started connection keeps the place it held";
  limit.closed(sa(a));
  EXPECT_FALSE(limit.full());
  ASSERT_TRUE(limit.admit(4, sa(a)));
  EXPECT_TRUE(limit.full());
  limit.abandon(4);
  EXPECT_FALSE(limit.full()) << "an abandoned connection gives its place back";
  EXPECT_EQ(limit.refused(), 0u) << "the limit in all refuses nobody: the acceptor waits";
}

// One thread admits while others start and close connections of the same
// address: the count ends where it began, and the share is never exceeded.
TEST(ConnectionLimits, ThreadsShareOneCount) {
  ConnectionLimits limit(100, 4);
  const sockaddr_storage a = v4("192.0.2.1");
  auto churn = [&](int fd) {
    for (int i = 0; i < 20000; ++i)
      if (connect(limit, fd, a)) limit.closed(sa(a));
  };
  std::thread t1(churn, 100), t2(churn, 101);
  t1.join();
  t2.join();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(connect(limit, i, a)) << i;
  EXPECT_FALSE(connect(limit, 4, a));
}

}  // namespace
}  // namespace regserver
