// The server as a whole: the real binary over loopback HTTP, against a real
// SQLite file or a real PostgreSQL database (see server_test_main.cpp).

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <chrono>
#include <map>
#include <random>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/core/code.h"
#include "server/store/open.h"
#include "server/store/store.h"
#include "server/tests/support/answers.h"
#include "server/tests/support/backend.h"
#include "server/tests/support/server_fixture.h"
#include "server/tests/support/http_client.h"
#include "server/tests/support/server_process.h"

namespace regserver::test {
namespace {

const char kToken[] = "test-token-7f3a91";

class ServerTest : public ServerFixture {
 protected:
  ServerTest() : ServerFixture(kToken) {}
};

TEST_F(ServerTest, StoresRegistrationOnceWithItsCodeAndExactBytes) {
  // Texts in the sender's code page (bytes >= 0x80), characters that would
  // break the query if not encoded, an empty age and an empty os tag.
  Answers a;
  a.fname = "Jos\xE9 Mar\xED" "a";
  a.lname = "O'Neil & Sons = 100% #1?";
  a.email = "jm+test@example.invalid";
  a.age = "";
  a.os = "";
  a.uname = "Ambervault Owner";
  a.reg = "AV";
  auto server = start();
  HttpReply r = http_get(server->port(), request_of(a));
  std::string code = code_of(r);
  ASSERT_FALSE(code.empty()) << "status " << r.status << " body '" << r.body << "'";
  EXPECT_NE(r.headers.find("Content-Type: text/plain"), std::string::npos) << r.headers;
  stop(*server);

  auto rows = db_->rows();
  ASSERT_EQ(rows.size(), 1u);
  const StoredRow& s = rows[0];
  EXPECT_EQ(s.code, code);
  EXPECT_EQ(s.fname, a.fname);
  EXPECT_EQ(s.lname, a.lname);
  EXPECT_EQ(s.zip, a.zip);
  EXPECT_EQ(s.email, a.email);
  EXPECT_EQ(s.country, a.country);
  EXPECT_EQ(s.sex, a.sex);
  EXPECT_EQ(s.age, "");
  EXPECT_EQ(s.uname, a.uname);
  EXPECT_EQ(s.reg, a.reg);
  EXPECT_EQ(s.ml, 1);
  EXPECT_EQ(s.updates, 0);
  EXPECT_EQ(s.ver, "97");
  EXPECT_EQ(s.os, "");
  EXPECT_EQ(s.resends, 0);
  EXPECT_EQ(s.first_seen, s.last_seen);
  EXPECT_GT(s.first_seen, 1700000000);
}

TEST_F(ServerTest, RequestResentHundredTimesIsOneRowWithOneCode) {
  Answers a;
  auto server = start();
  const std::string first = code_of(http_get(server->port(), request_of(a)));
  ASSERT_FALSE(first.empty());
  int different = 0;
  for (int i = 0; i < 100; ++i) {
    HttpReply r = http_get(server->port(), request_of(a));
    if (code_of(r) != first) {
      ++different;
      ADD_FAILURE() << "resend " << i << ": status " << r.status << " body '" << r.body
                    << "', expected " << first;
    }
  }
  EXPECT_EQ(different, 0);
  stop(*server);  // resend counts are written by then

  auto rows = db_->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].code, first);
  EXPECT_EQ(rows[0].resends, 100);
  EXPECT_GE(rows[0].last_seen, rows[0].first_seen);
}

TEST_F(ServerTest, SameNewRegistrationSentConcurrentlyGetsOneCode) {
  Answers a;
  a.fname = "Concurrent";
  auto server = start();
  constexpr int kClients = 8;
  std::vector<std::string> codes(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] { codes[i] = code_of(http_get(server->port(), request_of(a))); });
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_FALSE(codes[i].empty()) << "client " << i;
    EXPECT_EQ(codes[i], codes[0]) << "client " << i;
  }
  stop(*server);
  auto rows = db_->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].code, codes[0]);
  EXPECT_EQ(rows[0].resends, kClients - 1);
}

TEST_F(ServerTest, AnyDifferenceMakesAnotherRegistration) {
  auto server = start();
  Answers base;
  Answers flag = base;
  flag.ml = "0";
  Answers os = base;
  os.os = "98";
  Answers spaced = base;
  spaced.lname += " ";
  std::vector<std::string> codes;
  for (const Answers* a : {&base, &flag, &os, &spaced}) {
    codes.push_back(code_of(http_get(server->port(), request_of(*a))));
    EXPECT_FALSE(codes.back().empty());
  }
  stop(*server);
  std::set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_EQ(db_->rows().size(), 4u);
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndStoreNothing) {
  const std::string good = request_of(Answers{});
  auto replace = [&good](const std::string& from, const std::string& to) {
    std::string q = good;
    size_t at = q.find(from);
    return at == std::string::npos ? q : q.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::string target;
  };
  const Case cases[] = {
      {"no query at all", "/ls/lsreg.asp"},
      {"empty query", "/ls/lsreg.asp?"},
      {"a parameter missing", replace("&os=2000", "")},
      {"a parameter repeated", good + "&os=2000"},
      {"an unknown parameter", good + "&extra=1"},
      {"a parameter without '='", replace("&os=2000", "&os")},
      {"an empty pair", replace("&ml=", "&&ml=")},
      {"'%' at the end", replace("fname=Ada", "fname=Ada%")},
      {"'%' with one digit", replace("fname=Ada", "fname=Ada%4")},
      {"'%' with a non-hex digit", replace("fname=Ada", "fname=Ada%G1")},
      {"newsletter flag not 0/1", replace("&ml=1", "&ml=2")},
      {"update flag empty", replace("&update=0", "&update=")},
      {"another version", replace("&ver=97", "&ver=98")},
      {"an empty first name", replace("fname=Ada", "fname=")},
      {"an empty e-mail", replace("email=ada%40example.invalid", "email=")},
      {"a 256-byte last name", replace("lname=Lovelace", "lname=" + std::string(256, 'x'))},
      {"a 256-byte uname (768 encoded)",
       replace("uname=Unregistered", "uname=" + encode(std::string(256, '\xE9')))},
      {"a 65-byte country", replace("country=United%20Kingdom", "country=" + std::string(65, 'c'))},
      {"a 17-byte os tag", replace("&os=2000", "&os=" + std::string(17, '9'))},
      // The program never sends a NUL byte: %00 anywhere is malformed.
      {"%00 inside a last name", replace("lname=Lovelace", "lname=L%00ee")},
      {"%00 as a whole age", replace("age=36", "age=%00")},
      {"%00 in an empty-able os tag", replace("&os=2000", "&os=%00")},
      {"%00 in the version", replace("&ver=97", "&ver=97%00")},
  };
  auto server = start();
  for (const Case& c : cases) {
    HttpReply r = http_get(server->port(), c.target);
    EXPECT_EQ(r.status, 400) << c.what << ": body '" << r.body << "'";
    EXPECT_EQ(r.body.find('$'), std::string::npos) << c.what << ": body '" << r.body << "'";
  }
  // The longest accepted values are taken.
  Answers longest;
  longest.lname = std::string(255, '\xFF');
  longest.country = std::string(64, 'c');
  longest.os = std::string(16, '9');
  HttpReply ok = http_get(server->port(), request_of(longest));
  EXPECT_EQ(ok.status, 200) << ok.body;
  stop(*server);
  auto rows = db_->rows();
  ASSERT_EQ(rows.size(), 1u) << "only the well-formed registration is stored";
  EXPECT_EQ(rows[0].lname, longest.lname);
}

TEST_F(ServerTest, PathsAndMethods) {
  auto server = start();
  const std::string good = request_of(Answers{});
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n", 404},
      {"GET /ls/other.asp?fname=a HTTP/1.0\r\n", 404},
      {"GET /ls/lsreg.aspx" + good.substr(13) + " HTTP/1.0\r\n", 404},
      {"GET /LS/LSREG.ASP" + good.substr(13) + " HTTP/1.0\r\n", 404},
      {"POST " + good + " HTTP/1.0\r\nContent-Length: 0\r\n", 405},
      {"PUT " + good + " HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 405},
      // The console has a listener of its own: nothing of it here.
      {"GET /admin HTTP/1.0\r\n", 404},
      {"GET /admin/registrations.csv HTTP/1.0\r\nAuthorization: Bearer test-token-7f3a91\r\n", 404},
      {"DELETE /admin HTTP/1.0\r\n", 404},
      {"HEAD " + good + " HTTP/1.0\r\n", 405},
      // The absolute form names the same resource.
      {"GET http://register.invalid" + good + " HTTP/1.0\r\n", 200},
      {"GET http://register.invalid/other HTTP/1.0\r\n", 404},
  };
  for (const Case& c : cases) {
    HttpReply r = http_exchange(server->port(), c.head);
    EXPECT_EQ(r.status, c.status) << c.head.substr(0, 60);
    if (c.status == 405) {
      EXPECT_NE(r.headers.find("Allow: GET"), std::string::npos) << r.headers;
    }
  }
  stop(*server);
  EXPECT_EQ(db_->rows().size(), 1u) << "only the absolute-form GET stores";
}

TEST_F(ServerTest, MakersViewAndExportNeedTheToken) {
  auto server = start();
  Answers a;
  a.fname = "Quote\"and,comma";
  const std::string code = code_of(http_get(server->port(), request_of(a)));
  ASSERT_FALSE(code.empty());

  const std::string basic_right = "Authorization: Basic " +
                                  std::string("bWFrZXI6dGVzdC10b2tlbi03ZjNhOTE=") + "\r\n";  // maker:test-token-7f3a91
  const std::string basic_wrong = "Authorization: Basic bWFrZXI6d3Jvbmc=\r\n";  // maker:wrong
  struct Case {
    const char* what;
    const char* path;
    std::string auth;
    int status;
    const char* expect;  // text the body must contain
  };
  const Case cases[] = {
      {"page, no token", "/admin", "", 401, ""},
      {"export, no token", "/admin/registrations.csv", "", 401, ""},
      {"page, wrong bearer", "/admin", "Authorization: Bearer wrong\r\n", 401, ""},
      {"page, token prefix", "/admin", "Authorization: Bearer test-token\r\n", 401, ""},
      {"export, wrong basic", "/admin/registrations.csv", basic_wrong, 401, ""},
      {"page, token in the query does not count", "/admin?token=test-token-7f3a91", "", 401, ""},
      {"page, bearer", "/admin", std::string("Authorization: Bearer ") + kToken + "\r\n", 200,
       "Quote&quot;and,comma Lovelace"},
      {"page, basic", "/admin", basic_right, 200, "United Kingdom"},
      // The scheme's letter case does not matter.
      {"page, bearer in lower case", "/admin", std::string("Authorization: bearer ") + kToken + "\r\n",
       200, "United Kingdom"},
      {"page, basic in capitals", "/admin",
       "Authorization: BASIC bWFrZXI6dGVzdC10b2tlbi03ZjNhOTE=\r\n", 200, "United Kingdom"},
      {"page, lower-case basic, wrong", "/admin", "Authorization: basic bWFrZXI6d3Jvbmc=\r\n", 401, ""},
      {"export, bearer", "/admin/registrations.csv",
       std::string("Authorization: Bearer ") + kToken + "\r\n", 200, "\"Quote\"\"and,comma\""},
  };
  ASSERT_NE(server->console_port(), 0) << "no console";
  for (const Case& c : cases) {
    HttpReply r = http_get(server->console_port(), c.path, c.auth);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_NE(r.body.find(c.expect), std::string::npos) << c.what << ": " << r.body.substr(0, 200);
    if (c.status == 401) {
      EXPECT_NE(r.headers.find("WWW-Authenticate: Basic"), std::string::npos) << c.what;
      EXPECT_EQ(r.body.find("Lovelace"), std::string::npos) << c.what;
    }
  }
  HttpReply csv = http_get(server->console_port(), "/admin/registrations.csv",
                           std::string("Authorization: Bearer ") + kToken + "\r\n");
  EXPECT_EQ(csv.body.find("code,first_seen"), 0u) << csv.body;
  EXPECT_NE(csv.body.find(code + ","), std::string::npos) << csv.body;
  stop(*server);

  // Without a configured token there is no console at all.
  std::vector<std::string> args = db_->server_args();
  ServerProcess no_token(args);
  ASSERT_NE(no_token.port(), 0);
  EXPECT_EQ(no_token.console_port(), 0) << no_token.console_url();
  for (const char* path : {"/admin", "/admin/registrations.csv"}) {
    HttpReply r = http_get(no_token.port(), path, "Authorization: Bearer \r\n");
    EXPECT_EQ(r.status, 404) << path;
  }
  stop(no_token);
}

TEST_F(ServerTest, DumpPrintsStoredRegistrationsAsCsv) {
  auto server = start();
  const std::string code = code_of(http_get(server->port(), request_of(Answers{})));
  ASSERT_FALSE(code.empty());
  stop(*server);
  std::vector<std::string> args = db_->server_args();
  args.push_back("--dump");
  int status = 0;
  std::string out = run_server_command(args, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.find("code,first_seen,last_seen,resends,fname,lname,zip,email"), 0u) << out;
  EXPECT_NE(out.find(code + ","), std::string::npos) << out;
  EXPECT_NE(out.find(",Ada,Lovelace,12345,ada@example.invalid,United Kingdom,Female,36,"
                     "Unregistered,0,1,0,97,2000\r\n"),
            std::string::npos)
      << out;
}

// Retention: a registration not seen for --expire-after-days (back-dated
// in the store) is deleted by --expire, and by the server at its start,
// without a tombstone; one seen since stays. A later resend is stored anew
// with a new code; the figures count what is left.
TEST_F(ServerTest, ExpiryDeletesTheLongUnseenFromTheCommandLineAndAtStart) {
  Answers by_command, at_start, kept;
  by_command.fname = "Expired";
  at_start.fname = "Daily";
  kept.fname = "Kept";
  std::map<std::string, std::string> code;  // fname -> code
  {
    auto server = start();
    for (const Answers& a : {by_command, at_start, kept}) {
      code[a.fname] = code_of(http_get(server->port(), request_of(a)));
      ASSERT_FALSE(code[a.fname].empty()) << a.fname;
    }
    stop(*server);
  }
  const int64_t long_ago = static_cast<int64_t>(std::time(nullptr)) - 31 * 86400;
  auto back_date = [&](const std::string& fname) {
    db_->exec("UPDATE registrations SET last_seen = " + std::to_string(long_ago) +
              " WHERE code = '" + code[fname] + "'");
  };
  auto names = [&] {
    std::set<std::string> out;
    for (const StoredRow& r : db_->rows()) out.insert(r.fname);
    return out;
  };

  back_date(by_command.fname);
  std::vector<std::string> args = db_->server_args();
  args.push_back("--expire");
  args.push_back("--expire-after-days=30");
  int status = 0;
  EXPECT_EQ(run_server_command(args, &status), "expired 1 registrations not seen for 30 days\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(names(), (std::set<std::string>{"Daily", "Kept"}));
  EXPECT_EQ(run_server_command(args, &status), "expired 0 registrations not seen for 30 days\n");

  back_date(at_start.fname);
  auto server = start({"--expire-after-days=30"});
  for (int i = 0; i < 100 && names().count("Daily"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(names(), (std::set<std::string>{"Kept"}));
  EXPECT_EQ(db_->number("SELECT count(*) FROM erased"), 0) << "no tombstone";

  for (const Answers& a : {by_command, at_start, kept}) {
    const std::string again = code_of(http_get(server->port(), request_of(a)));
    ASSERT_FALSE(again.empty()) << a.fname;
    if (a.fname == "Kept") {
      EXPECT_EQ(again, code[a.fname]);
    } else {
      EXPECT_NE(again, code[a.fname]) << a.fname << " is stored anew, with a new code";
    }
  }
  stop(*server);
  EXPECT_EQ(names(), (std::set<std::string>{"Daily", "Expired", "Kept"}));
  const Summary sum = open_store_reader(db_->target())->summarize(0, long_ago / 86400 + 400);
  EXPECT_EQ(sum.registrations, 3);
  EXPECT_EQ(sum.resends, 1) << "the resend of the one kept";
}

TEST_F(ServerTest, OversizedRequestHeadIsRefusedAndServerCarriesOn) {
  auto server = start({"--request-bytes=16384"});
  HttpReply big = http_get(server->port(), "/ls/lsreg.asp?fname=" + std::string(100000, 'a'));
  EXPECT_TRUE(big.status == 414 || big.status == 431 || big.status == 0)
      << "status " << big.status;
  HttpReply many_headers = http_get(server->port(), request_of(Answers{}),
                                    std::string(200, 'x') + ": " + std::string(20000, 'y') + "\r\n");
  EXPECT_NE(many_headers.status, 200) << "status " << many_headers.status;
  EXPECT_FALSE(code_of(http_get(server->port(), request_of(Answers{}))).empty());
  stop(*server);
}

// A client must send its whole request head within the head time-out, be it
// silent or trickling a byte at a time.
TEST_F(ServerTest, SlowClientsAreCutOffAtTheHeadTimeout) {
  auto server = start({"--header-timeout=1"});
  const auto begin = std::chrono::steady_clock::now();
  // Silent after half a head: cut after a second of silence.
  HttpReply r = http_exchange(server->port(), "GET /ls/lsreg.asp?fname=a HTTP/1.0\r\nX-Slow: 1");
  const double silent =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(silent, 15.0) << "connection held " << silent << " s";

  // Never silent for long, but never done: cut at the deadline all the same.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto trickle_begin = std::chrono::steady_clock::now();
  const std::string head = "GET /ls/lsreg.asp?fname=" + std::string(200, 'a');
  double held = 0;
  for (char c : head) {
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    held = std::chrono::duration<double>(std::chrono::steady_clock::now() - trickle_begin).count();
    if (held > 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  close(fd);
  EXPECT_LT(held, 5.0) << "a trickling client held its connection " << held << " s";

  EXPECT_FALSE(code_of(http_get(server->port(), request_of(Answers{}))).empty());
  stop(*server);
}

// Registrations answered with 200 survive a kill -9 mid-stream, with their
// codes, and a restarted server gives the same codes again.
TEST_F(ServerTest, AcknowledgedRegistrationsSurviveKill9) {
  auto server = start();
  const uint16_t port = server->port();
  std::mutex mutex;
  std::map<std::string, std::string> acknowledged;  // fname -> code
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        Answers a;
        a.fname = "crash-" + std::to_string(t) + "-" + std::to_string(i);
        HttpReply r = http_get(port, request_of(a));
        if (r.status == 0) break;  // server gone
        std::string code = code_of(r);
        if (code.empty()) continue;
        std::lock_guard lock(mutex);
        acknowledged[a.fname] = code;
        ++answered;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answered < 300 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server->kill_hard();  // mid-stream: clients are still sending
  done = true;
  for (auto& c : clients) c.join();
  std::printf("acknowledged before kill -9: %zu\n", acknowledged.size());
  ASSERT_GE(acknowledged.size(), 300u);

  std::map<std::string, std::string> stored;
  for (const StoredRow& r : db_->rows()) stored[r.fname] = r.code;
  size_t missing = 0;
  for (const auto& [fname, code] : acknowledged) {
    auto it = stored.find(fname);
    if (it == stored.end() || it->second != code) {
      if (++missing <= 5)
        ADD_FAILURE() << fname << " acknowledged with " << code << ", stored: "
                      << (it == stored.end() ? "nothing" : it->second);
    }
  }
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged, " << stored.size()
                         << " stored";

  auto restarted = start();
  int checked = 0;
  for (const auto& [fname, code] : acknowledged) {
    if (++checked > 20) break;
    Answers a;
    a.fname = fname;
    EXPECT_EQ(code_of(http_get(restarted->port(), request_of(a))), code) << fname;
  }
  stop(*restarted);
}

// A registration whose commit cannot happen in time gets 503 and is not
// answered twice; once the database is free again its resend is stored once.
TEST_F(ServerTest, CommitWaitTimeOutAnswers503AndALaterResendIsStoredOnce) {
  auto server = start({"--commit-wait=700ms"});
  ASSERT_FALSE(code_of(http_get(server->port(), request_of(Answers{}))).empty());  // table made
  Answers a;
  a.fname = "Waiting";
  {
    auto lock = db_->lock_writes();
    ASSERT_TRUE(lock);
    const auto begin = std::chrono::steady_clock::now();
    HttpReply r = http_get(server->port(), request_of(a));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body.find('$'), std::string::npos) << r.body;
    EXPECT_LT(waited, 5.0) << "the answer waited for the lock, not for the time-out";
  }
  const std::string code = code_of(http_get(server->port(), request_of(a)));
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(code_of(http_get(server->port(), request_of(a))), code);
  stop(*server);
  int stored = 0;
  for (const StoredRow& r : db_->rows())
    if (r.fname == "Waiting") {
      ++stored;
      EXPECT_EQ(r.code, code);
    }
  EXPECT_EQ(stored, 1);
}

// Whether a connection to 127.0.0.1:port is refused (nothing listens).
bool connection_refused(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                       errno == ECONNREFUSED;
  close(fd);
  return refused;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A stop while the database takes no write: new connections are refused at
// once (not queued), the registration waiting for its commit hears "not in
// time" within the stop's bound, and the server exits non-zero, saying in
// one line what it could not write (the resends it had answered).
TEST_F(ServerTest, StopIsBoundedAndSaysWhatItCouldNotWrite) {
  const std::string log = "/tmp/tandrel-stop-" + std::to_string(getpid()) + ".log";
  std::remove(log.c_str());
  auto server = start({"--stop-wait=1", "--commit-wait=60", "--statement-timeout=60"}, log);
  const uint16_t port = server->port();
  Answers known;
  ASSERT_FALSE(code_of(http_get(port, request_of(known))).empty());
  auto lock = db_->lock_writes();
  ASSERT_TRUE(lock);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(code_of(http_get(port, request_of(known))).empty());
  Answers fresh;
  fresh.fname = "Waiting for the disk";
  HttpReply waiting;
  std::thread sender([&] { waiting = http_get(port, request_of(fresh)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // queued behind the lock

  const auto begin = std::chrono::steady_clock::now();
  server->terminate();
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() - begin < std::chrono::seconds(5)) {
    refused = connection_refused(port);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double refused_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_TRUE(refused) << "new connections are still taken after TERM";
  sender.join();
  const int status = server->wait(std::chrono::seconds(30));
  const double stopped_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("stop: refusing connections after %.3f s, exited after %.1f s (stop-wait 1 s)\n",
              refused_after, stopped_after);
  EXPECT_EQ(waiting.status, 503) << waiting.body;
  ASSERT_NE(status, -1) << "still running 30 s after TERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "exit status " << status;
  EXPECT_LT(stopped_after, 15.0);
  const std::string said = file_text(log);
  EXPECT_NE(said.find("stopped without writing everything: 1 registrations answered \"not in"
                      " time\", 3 resends of 1 registrations not counted"),
            std::string::npos)
      << said;
  std::remove(log.c_str());
  // The answered registration is there; the refused one may be too (its
  // statement was under way: PostgreSQL finishes it once the lock goes),
  // once at most, and its resend would find it.
  lock.reset();
  std::map<std::string, int> stored;
  for (const StoredRow& r : db_->rows()) ++stored[r.fname];
  EXPECT_EQ(stored[known.fname], 1);
  EXPECT_LE(stored[fresh.fname], 1);
}

// Without a cache every resend goes to the store's index; the answers and
// the counts are the same.
TEST_F(ServerTest, ResendsOfRegistrationsNotInTheCacheAreLookedUp) {
  auto server = start({"--cache-max=0"});
  Answers a;
  const std::string code = code_of(http_get(server->port(), request_of(a)));
  ASSERT_FALSE(code.empty());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(code_of(http_get(server->port(), request_of(a))), code);
  stop(*server);
  // A fresh server knows no code at all: the first resend is looked up too.
  auto again = start({"--cache-max=0"});
  EXPECT_EQ(code_of(http_get(again->port(), request_of(a))), code);
  stop(*again);
  auto rows = db_->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].resends, 21);
}

// An export larger than the server's stream buffer arrives whole, in the
// order stored, while registrations are still answered.
TEST_F(ServerTest, LargeExportIsStreamedWhole) {
  constexpr int kRows = 4000;  // about 800 KB of CSV
  store_directly(kRows, [](int i, Registration& reg) {
    reg.fname = "Export" + std::to_string(i);
    reg.lname = std::string(120, 'x');
    reg.zip = "1";
    reg.email = "e@example.invalid";
    return int64_t{1700000000} + i;
  });
  auto server = start();
  std::atomic<int> answered{0};
  std::thread registrations([&] {
    for (int i = 0; i < 20; ++i) {
      Answers a;
      a.fname = "During" + std::to_string(i);
      if (!code_of(http_get(server->port(), request_of(a))).empty()) ++answered;
    }
  });
  HttpReply csv = http_get(server->console_port(), "/admin/registrations.csv?raw=1",
                           std::string("Authorization: Bearer ") + kToken + "\r\n");
  registrations.join();
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(answered, 20);
  size_t lines = 0;
  for (size_t at = 0; (at = csv.body.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_GE(lines, 1u + kRows) << "header and every stored row";
  EXPECT_EQ(csv.body.substr(csv.body.size() - 2), "\r\n") << "ends with a whole line";
  EXPECT_LT(csv.body.find(",Export0,"), csv.body.find(",Export3999,"));
  stop(*server);
}

// Two servers on one database behave as one: the same new registration sent
// to both at once is one row with one code, and resends spread at random
// over both add up exactly. One of them keeps no codes and looks every
// resend up, on several threads at once.
TEST_F(ServerTest, TwoInstancesOnOneDatabaseBehaveAsOne) {
  auto a = start({"--cache-max=0", "--lookup-threads=3"});
  auto b = start();
  const uint16_t ports[2] = {a->port(), b->port()};

  Answers same;
  same.fname = "Twice";
  constexpr int kSame = 8;
  std::vector<std::string> codes(kSame);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kSame; ++i)
      clients.emplace_back([&, i] { codes[i] = code_of(http_get(ports[i % 2], request_of(same))); });
    for (auto& t : clients) t.join();
  }
  for (int i = 0; i < kSame; ++i) EXPECT_EQ(codes[i], codes[0]) << "client " << i;
  ASSERT_FALSE(codes[0].empty());

  // Resends of a handful of registrations, new at first, from several
  // clients, each request to a random instance.
  constexpr int kRegistrations = 12, kClients = 6, kPerClient = 400;
  std::mutex mutex;
  std::map<std::string, int> answers;  // fname -> 200 answers
  std::map<std::string, std::set<std::string>> codes_of;
  std::map<int, int> other_status;
  {
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
      clients.emplace_back([&, t] {
        std::mt19937 random(1234 + t);
        for (int i = 0; i < kPerClient; ++i) {
          Answers x;
          x.fname = "Spread" + std::to_string(random() % kRegistrations);
          HttpReply r = http_get(ports[random() % 2], request_of(x));
          const std::string code = code_of(r);
          std::lock_guard lock(mutex);
          if (code.empty()) {
            ++other_status[r.status];
            continue;
          }
          ++answers[x.fname];
          codes_of[x.fname].insert(code);
        }
      });
    for (auto& t : clients) t.join();
  }
  EXPECT_TRUE(other_status.empty()) << "answers other than 200, e.g. status "
                                    << other_status.begin()->first << " ("
                                    << other_status.begin()->second << " times)";
  stop(*a);
  stop(*b);  // both have written their counts by now

  std::map<std::string, StoredRow> stored;
  for (const StoredRow& r : db_->rows()) {
    EXPECT_EQ(stored.count(r.fname), 0u) << r.fname << " stored twice";
    stored[r.fname] = r;
  }
  ASSERT_EQ(stored.size(), 1u + kRegistrations);
  EXPECT_EQ(stored["Twice"].code, codes[0]);
  EXPECT_EQ(stored["Twice"].resends, kSame - 1);
  for (const auto& [fname, n] : answers) {
    EXPECT_EQ(codes_of[fname].size(), 1u) << fname << " got several codes";
    EXPECT_EQ(*codes_of[fname].begin(), stored[fname].code) << fname;
    EXPECT_EQ(stored[fname].resends, n - 1) << fname << ": " << n << " answers";
  }
}

}  // namespace
}  // namespace regserver::test
