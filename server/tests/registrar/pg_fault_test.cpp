// The server on PostgreSQL when the database crashes: an answer means the
// registration (or the resend it counts) is on disk. A throwaway cluster of
// the test's own, whose log writer waits 10 s between flushes, so that a
// commit nobody flushed stays unflushed long enough to be lost.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/support/answers.h"
#include "server/tests/support/backend.h"
#include "server/tests/support/server_fixture.h"
#include "server/tests/support/server_process.h"

namespace regserver::test {
namespace {

using namespace std::chrono_literals;

std::string g_cluster;  // the cluster's directory, for pg_cluster.sh

bool cluster(const char* command) {
  const std::string line = std::string(PG_CLUSTER_SCRIPT " ") + command + " " + g_cluster;
  return std::system(line.c_str()) == 0;
}

class PgFaultTest : public ServerFixture {
 protected:
  PgFaultTest() : ServerFixture("pg-fault-token") {}

  // The first value of `sql` in this test's database, as text.
  std::string value(const std::string& sql) {
    const std::string url = db_->server_args()[0].substr(std::string("--postgres=").size());
    PGconn* c = PQconnectdb(url.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0
                          ? PQgetvalue(r, 0, 0)
                          : "error: " + std::string(PQerrorMessage(c));
    PQclear(r);
    PQfinish(c);
    return out;
  }

  // Whether the log is on disk as far as it was written.
  std::string flushed() {
    return value("SELECT pg_current_wal_flush_lsn() >= pg_current_wal_insert_lsn()");
  }

  void load_through_crashes(const std::vector<std::string>& flags);
};

// When an answer comes, its commit is on disk: the log is flushed as far as
// it was written (nothing else writes to this cluster meanwhile). The same
// for a counted resend, once the count is visible.
TEST_F(PgFaultTest, AnAnswerComesAfterItsCommitIsOnDisk) {
  auto server = start();
  for (int i = 0; i < 10; ++i) {
    Answers a;
    a.fname = "flushed-" + std::to_string(i);
    ASSERT_FALSE(code_of(http_get(server->port(), request_of(a))).empty());
    EXPECT_EQ(flushed(), "t") << "answered before its commit was flushed (registration " << i << ")";
  }
  Answers again;
  again.fname = "flushed-0";
  ASSERT_FALSE(code_of(http_get(server->port(), request_of(again))).empty());  // from the cache
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (value("SELECT resends FROM registrations WHERE fname = 'flushed-0'::bytea") != "1" &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(flushed(), "t") << "a counted resend became visible before it was flushed";
  stop(*server);
}

// A registration that another instance committed and nobody has flushed
// yet, found by this server's look-up (its cache off): the answer waits for
// a flush, so the crash that follows it loses nothing. The server flushed
// before (a first registration of its own), so a stale flush must not
// vouch for the newer commit.
TEST_F(PgFaultTest, AnotherInstancesCommitIsAnsweredOnlyOnceOnDisk) {
  auto server = start({"--cache-max=0"});
  ASSERT_FALSE(code_of(http_get(server->port(), request_of(Answers{}))).empty());

  Answers theirs;
  theirs.fname = "theirs";
  const Expected<Registration> reg = registration_of(theirs);
  ASSERT_TRUE(reg);
  Sighting s;
  s.reg = *reg;
  s.id = identity_of(s.reg);
  s.seen = 1000;
  s.new_code = "THEI-RSTH-EIRS-THEI";
  {
    auto other = open_store_writer(db_->target());  // commits without waiting for the disk
    ASSERT_EQ(other->record({s}, {}).at(0), s.new_code);
  }
  ASSERT_EQ(flushed(), "f") << "the other instance's commit is on disk already: nothing to show";

  EXPECT_EQ(code_of(http_get(server->port(), request_of(theirs))), s.new_code);
  ASSERT_TRUE(cluster("crash"));
  ASSERT_TRUE(cluster("up"));
  EXPECT_EQ(value("SELECT code FROM registrations WHERE fname = 'theirs'::bytea"), s.new_code)
      << "answered with a code the crash then lost";
  stop(*server);
}

// Immediate stops of the database during a load of new registrations and
// resends, the server started with `flags`: every registration answered
// with a code is stored with it, and every answered resend is counted.
void PgFaultTest::load_through_crashes(const std::vector<std::string>& flags) {
  auto server = start(flags);
  const uint16_t port = server->port();
  struct Sent {
    std::string code;
    int answered = 0;  // 200s, the first included
  };
  std::mutex mutex;
  std::map<std::string, Sent> sent;  // by first name
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 random(t);
      std::vector<std::string> mine;
      for (int i = 0; !done; ++i) {
        Answers a;
        a.fname = mine.empty() || random() % 10 < 7
                      ? "load-" + std::to_string(t) + "-" + std::to_string(i)
                      : mine[random() % mine.size()];
        const std::string code = code_of(http_get(port, request_of(a)));
        if (code.empty()) continue;  // 503: nothing promised
        std::lock_guard lock(mutex);
        Sent& s = sent[a.fname];
        if (s.answered++ == 0) {
          s.code = code;
          mine.push_back(a.fname);
        }
        EXPECT_EQ(s.code, code) << a.fname << " answered with two codes";
      }
    });
  }
  for (int crash = 0; crash < 4; ++crash) {
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(cluster("crash"));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(cluster("up"));
  }
  std::this_thread::sleep_for(2s);
  done = true;
  for (auto& c : clients) c.join();
  stop(*server);  // counts waiting in memory are written: exits 0

  std::map<std::string, StoredRow> stored;
  for (const StoredRow& r : db_->rows()) stored[r.fname] = r;
  int registrations = 0, resends = 0, lost = 0, uncounted = 0;
  for (const auto& [fname, s] : sent) {
    ++registrations;
    resends += s.answered - 1;
    auto it = stored.find(fname);
    if (it == stored.end() || it->second.code != s.code) {
      if (++lost <= 5) ADD_FAILURE() << fname << " answered " << s.code << ", not stored so";
      continue;
    }
    // A first answer may follow a 503 whose commit was kept: counted as a
    // resend too. Never fewer.
    if (it->second.resends < s.answered - 1 && ++uncounted <= 5)
      ADD_FAILURE() << fname << ": " << s.answered - 1 << " resends answered, "
                    << it->second.resends << " counted";
  }
  std::printf("answered %d registrations and %d resends across 4 immediate stops\n",
              registrations, resends);
  EXPECT_GT(registrations, 100);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(uncounted, 0);
}

TEST_F(PgFaultTest, ImmediateStopsDuringALoadLoseNoAnsweredRegistrationOrResend) {
  load_through_crashes({"--commit-wait=2"});
}

// The same with every resend looked up in the database (no cache), most
// answered on the strength of an earlier flush, across the database's runs.
TEST_F(PgFaultTest, ImmediateStopsLoseNothingWhenEveryResendIsLookedUp) {
  load_through_crashes({"--commit-wait=2", "--cache-max=0"});
}

// Once the database is back after a crash, the next new registration is
// answered with its code (the writer and its flush connect again and show
// their commits durable), without a wave of "not in time".
TEST_F(PgFaultTest, AfterARestartTheNextRegistrationIsAnswered) {
  auto server = start();
  ASSERT_FALSE(code_of(http_get(server->port(), request_of(Answers{}))).empty());
  ASSERT_TRUE(cluster("crash"));
  ASSERT_TRUE(cluster("up"));
  const auto begin = std::chrono::steady_clock::now();
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    Answers a;
    a.fname = "after-" + std::to_string(i);
    const HttpReply r = http_get(server->port(), request_of(a));
    if (i == 0)
      std::printf("first registration after the restart: %d in %.0f ms\n", r.status,
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                      .count());
    if (code_of(r).empty()) ++refused;
  }
  EXPECT_EQ(refused, 0) << "registrations answered \"not in time\" after the database came back";
  stop(*server);
}

}  // namespace
}  // namespace regserver::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string line;
  if (FILE* p = popen(PG_CLUSTER_SCRIPT " start -c wal_writer_delay=10s -c autovacuum=off"
                                        " -c wal_level=minimal -c max_wal_senders=0",
                      "r")) {
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) line += buf;
    if (pclose(p) != 0) line.clear();
  }
  const size_t space = line.find(' ');
  if (space == std::string::npos) {
    std::fprintf(stderr, "FAILED: the test PostgreSQL cluster could not be started\n");
    return 1;
  }
  regserver::test::g_cluster = line.substr(0, space);
  std::string url = line.substr(space + 1);
  while (!url.empty() && url.back() == '\n') url.pop_back();
  regserver::test::set_backend_kind("postgres", url);
  const int result = RUN_ALL_TESTS();
  const std::string stop = std::string(PG_CLUSTER_SCRIPT " stop ") + regserver::test::g_cluster;
  if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "stopping the cluster failed\n");
  return result;
}
