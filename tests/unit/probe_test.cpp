/*
 * Runs the Internet probe and the socket layer over in-memory fakes that log their calls, so that
 * the order of steps can be compared as plain text. A ProbeRun holds a machine registry for the
 * "INET" setting and a fake platform for the autodial value, the layer and the sockets. A test
 * fills in the script first, then calls Probe(), then looks at the answer, the log and the counts
 * of open keys and sockets. The logs and the state of the layer carry over between probes of the
 * same run, so the tests that need a fresh start build a new one for each case.
 */
#include "submit/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "frame/exceptions.h"
#include "frame/socket_layer.h"
#include "tests/unit/fake_registry.h"

namespace {

constexpr uint32_t kRegBinary = 3;
const ProbeTarget kTarget{"register.test", 80};

struct RegValue {
  uint32_t type;
  std::vector<uint8_t> bytes;
  bool operator==(const RegValue& o) const {
    return type == o.type && bytes == o.bytes;
  }
};

// Lays the number out low byte first, as the registry stores a double word. Dword(0x01000000)
// gives 00 00 00 01, so its first byte is zero although the value is not.
RegValue Dword(uint32_t v) {
  return {kRegDword,
          {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}

// Keeps absent, empty and zero values distinct in comparisons: Dword(1) gives "type=4 01 00 00
// 00", an empty binary value just "type=3".
std::string Describe(const std::optional<RegValue>& value) {
  if (!value) return "absent";
  std::string out = "type=" + std::to_string(value->type);
  for (uint8_t b : value->bytes) {
    // A blank, two digits and the terminator fill the four chars exactly.
    char hex[4];
    std::snprintf(hex, sizeof(hex), " %02x", b);
    out += hex;
  }
  return out;
}

// Each entry ends with a newline, so an empty log gives the empty string and a mismatch is printed
// one call per line.
std::string Joined(const std::vector<std::string>& log) {
  std::string out;
  for (const std::string& line : log) out += line + "\n";
  return out;
}

// WSAStartup and WSACleanup, scripted: each Startup takes the next result.
class FakeLayerCalls : public SocketLayerCalls {
 public:
  struct Result {
    int error;         // 0: started
    // The major version is in the low byte and the minor in the high byte: 0x0001 is 1.0, 0x0101
    // is 1.1 and 0x0002 is 2.0.
    uint16_t offered;  // the version the layer offers
  };
  std::vector<Result> results;  // past the end: started, offering 1.1
  std::vector<std::string> log;

  int Startup(uint16_t version, uint16_t* offered) override {
    char line[32];
    std::snprintf(line, sizeof(line), "startup %04x", version);
    log.push_back(line);
    const Result r = next_ < results.size() ? results[next_] : Result{0, 0x0101};
    ++next_;
    // On an error the caller's variable keeps its old content, so the layer must look at the
    // result before the version.
    if (r.error == 0) *offered = r.offered;
    return r.error;
  }
  void Cleanup() override { log.push_back("cleanup"); }

 private:
  size_t next_ = 0;
};

// How the socket steps of one probe go.
enum class SocketOutcome {
  kConnects,
  kRefused,
  kCreateFails,
  kCreateRaises,  // the hidden window cannot be created
  kConnectRaises  // the wake-up timer cannot be set
};

const char* OutcomeName(SocketOutcome outcome) {
  switch (outcome) {
    case SocketOutcome::kConnects: return "connects";
    case SocketOutcome::kRefused: return "refused";
    case SocketOutcome::kCreateFails: return "socket cannot be created";
    case SocketOutcome::kCreateRaises: return "no notification window";
    case SocketOutcome::kConnectRaises: return "no wake-up timer";
  }
  // Without a default label above, a compiler can warn when an enumerator is added but given no
  // name.
  return "?";
}

// The probe's platform in memory: the current user's "Internet Settings"
// key with at most the one value, a socket layer over FakeLayerCalls, and
// sockets that go as scripted. Every call is logged in order.
class FakeProbePlatform : public ProbePlatform {
 public:
  std::vector<std::string> log;
  FakeLayerCalls layer_calls;
  // Must stay declared after layer_calls: members are destroyed in reverse order, and the layer's
  // destructor may still call Cleanup on that object.
  SocketLayer layer{layer_calls};
  bool key_opens = true;
  std::optional<RegValue> autodial;  // "EnableAutodial"
  SocketOutcome outcome = SocketOutcome::kConnects;
  // A snapshot of the autodial value taken inside Connect. The initial text differs from anything
  // Describe returns, so a connect that never happened cannot pass for an absent value.
  std::string autodial_at_connect = "connect not reached";
  int open_keys = 0;
  int open_sockets = 0;

  // Forwards to a real SocketLayer, so this log shows each request to start while layer_calls.log
  // shows only those that reached Startup.
  bool StartSocketLayer() override {
    log.push_back("start socket layer");
    return layer.Start();
  }

  RegStatus OpenUserKey(const char* path, Key* key) override {
    log.push_back(std::string("open key ") + path);
    if (!key_opens || std::string(path) != kAutodialKeyPath) {
      return kRegFileNotFound;
    }
    // Counted on success only, since a failed open hands out no key to close. A count back at 0
    // shows that opens and closes pair up.
    ++open_keys;
    *key = this;
    return kRegSuccess;
  }

  // On entry *size is the room in the buffer, on return the size of the value, both in bytes.
  // Eight stored bytes read into a four-byte buffer give kRegMoreData with *size set to 8. An
  // absent value leaves all outputs as they were.
  RegStatus QueryValue(Key, const char* name, uint32_t* type, uint8_t* data,
                       uint32_t* size) override {
    log.push_back(std::string("query ") + name);
    if (!autodial || std::string(name) != kAutodialValueName) {
      return kRegFileNotFound;
    }
    *type = autodial->type;
    const uint32_t needed = static_cast<uint32_t>(autodial->bytes.size());
    if (needed > *size) {
      // Windows leaves the buffer undefined: make it visibly so.
      std::fill(data, data + *size, uint8_t{0xbd});
      *size = needed;
      return kRegMoreData;
    }
    // An empty value copies nothing and still succeeds with size 0, so the caller's buffer keeps
    // what it held before the call.
    std::copy(autodial->bytes.begin(), autodial->bytes.end(), data);
    *size = needed;
    return kRegSuccess;
  }

  // Replaces type and bytes together, so a restore that changed either one would show when the
  // value is compared with the one before the probe.
  RegStatus SetValue(Key, const char* name, uint32_t type,
                     const uint8_t* data, uint32_t size) override {
    RegValue value{type, std::vector<uint8_t>(data, data + size)};
    log.push_back(std::string("set ") + name + " " + Describe(value));
    autodial = value;
    return kRegSuccess;
  }

  RegStatus CloseKey(Key) override {
    log.push_back("close key");
    --open_keys;
    return kRegSuccess;
  }

  // The call is logged before the outcome is decided, so failed creations appear in the log too.
  // The scripted exception comes before the check of the layer and is thrown whether or not the
  // layer has started.
  std::unique_ptr<ProbeSocket> CreateSocket() override {
    log.push_back("create socket");
    if (outcome == SocketOutcome::kCreateRaises) throw CResourceException();
    // Without a started layer no socket can be made, as on Windows.
    if (outcome == SocketOutcome::kCreateFails || !layer.started()) {
      return nullptr;
    }
    return std::make_unique<Socket>(*this);
  }

 private:
  // Holds a reference to its platform, which must therefore outlive it. The destructor closes a
  // socket that was left open, for instance when Connect throws and the stack unwinds.
  class Socket : public ProbeSocket {
   public:
    explicit Socket(FakeProbePlatform& p) : p_(p) { ++p_.open_sockets; }
    ~Socket() override { Close(); }
    bool Connect(const char* host, uint16_t port) override {
      p_.log.push_back("connect " + std::string(host) + ":" +
                       std::to_string(port));
      // Taken before the outcome is played out, so the snapshot is there even when the connect
      // throws.
      p_.autodial_at_connect = Describe(p_.autodial);
      if (p_.outcome == SocketOutcome::kConnectRaises) {
        throw CResourceException();
      }
      return p_.outcome == SocketOutcome::kConnects;
    }
    void Close() override {
      // The destructor calls Close again after an explicit one. The flag keeps that to one
      // decrement and one log line per socket.
      if (!open_) return;
      open_ = false;
      --p_.open_sockets;
      p_.log.push_back("close socket");
    }

   private:
    FakeProbePlatform& p_;
    bool open_ = true;
  };
};

// One probe over a fake platform and a fake machine registry for "INET".
struct ProbeRun {
  FakeRegistry machine;
  FakeProbePlatform platform;
  // Tells a raised error from a plain failure, as Probe() answers false for both. It is not reset
  // between probes.
  bool raised = false;

  void SetInet(const std::string& text) {
    machine.PutText(kShimmerPath, "INET", text);
  }
  // Builds a new ProfileStore over the same registry for each call, so a second probe on this run
  // reads "INET" afresh but meets the same platform.
  bool Probe() {
    ProfileStore profile(machine);
    try {
      return ProbeInternet(kTarget, platform, profile);
    } catch (const CResourceException&) {
      raised = true;
      return false;
    }
  }
};

TEST(Probe, StepsRunInOrderForEachOutcome) {
  // The steps shared by all five outcomes. "INET" is not stored here, so its default lets the
  // probe run, and reading it leaves no line because it goes through the other registry.
  const std::string start =
      "start socket layer\n"
      "open key Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
      "Settings\n"
      "query EnableAutodial\n"
      "set EnableAutodial type=4 00 00 00 00\n"
      "create socket\n";
  const std::string restore = "set EnableAutodial type=4 01 00 00 00\n";
  struct Case {
    const char* what;
    SocketOutcome outcome;
    bool answer;
    bool raises;
    std::string log;
  } cases[] = {
      // a connection is closed only after the setting is back and the key
      // closed
      {"connects", SocketOutcome::kConnects, true, false,
       start + "connect register.test:80\n" + restore +
           "close key\nclose socket\n"},
      // a failed connection is closed at once
      {"refused", SocketOutcome::kRefused, false, false,
       start + "connect register.test:80\nclose socket\n" + restore +
           "close key\n"},
      {"socket cannot be created", SocketOutcome::kCreateFails, false, false,
       start + restore + "close key\n"},
      // the error leaves only after the setting is back and the key closed
      {"no notification window", SocketOutcome::kCreateRaises, false, true,
       start + restore + "close key\n"},
      {"no wake-up timer", SocketOutcome::kConnectRaises, false, true,
       start + "connect register.test:80\n" + restore +
           "close key\nclose socket\n"},
  };
  for (const Case& c : cases) {
    ProbeRun run;
    run.platform.autodial = Dword(1);
    run.platform.outcome = c.outcome;
    EXPECT_EQ(run.Probe(), c.answer) << c.what;
    EXPECT_EQ(run.raised, c.raises) << c.what;
    EXPECT_EQ(Joined(run.platform.log), c.log) << c.what;
  }
}

// Only an upper-case "O" or "L" in first place settles the answer without a probe. The length
// limit counts the terminator: 254 characters need 255 bytes and fit, while 255 characters need
// 256, so the default "0" is used and the leading "L" no longer matters.
TEST(Probe, ConnectionSettingDecidesByItsFirstByte) {
  enum Expect { kFalseUntouched, kTrueUntouched, kProbes };
  struct Case {
    const char* what;
    std::optional<std::string> inet;  // nullopt: no value stored
    Expect expect;
  } cases[] = {
      {"absent: default \"0\"", std::nullopt, kProbes},
      {"empty: reads as the default", "", kProbes},
      {"digit zero", "0", kProbes},
      {"capital O", "O", kFalseUntouched},
      {"capital L", "L", kTrueUntouched},
      {"lower-case o", "o", kProbes},
      {"lower-case l", "l", kProbes},
      {"Offline: first byte only", "Offline", kFalseUntouched},
      {"Lan: first byte only", "Lan", kTrueUntouched},
      {"leading blank", " L", kProbes},
      {"L in 254 characters fits the 255-byte read", "L" + std::string(253, 'x'),
       kTrueUntouched},
      {"L in 255 characters is too long: the default",
       "L" + std::string(254, 'x'), kProbes},
  };
  for (const Case& c : cases) {
    ProbeRun run;
    if (c.inet) run.SetInet(*c.inet);
    run.platform.autodial = Dword(1);
    // A probe that runs is refused, so its answer differs from "L"'s.
    run.platform.outcome = SocketOutcome::kRefused;
    const bool answer = run.Probe();
    switch (c.expect) {
      case kFalseUntouched:
      case kTrueUntouched:
        EXPECT_EQ(answer, c.expect == kTrueUntouched) << c.what;
        // An empty log shows that neither the socket layer nor the autodial key was touched, not
        // merely that the setting ended up unchanged.
        EXPECT_EQ(Joined(run.platform.log), "") << c.what;
        break;
      case kProbes:
        EXPECT_FALSE(answer) << c.what;
        EXPECT_NE(Joined(run.platform.log).find("connect register.test:80"),
                  std::string::npos)
            << c.what << "\n" << Joined(run.platform.log);
        break;
    }
    // Holds on each path: the value was either never written or put back.
    EXPECT_EQ(Describe(run.platform.autodial), Describe(Dword(1))) << c.what;
  }
}

// Crosses nine states of the stored value with five socket outcomes, 45 runs in all, because the
// restore has to work on returns and on exceptions alike.
TEST(Probe, AutodialIsOffOnlyWhileConnectingAndRestoredOnEveryWayOut) {
  struct Case {
    const char* what;
    std::optional<RegValue> before;
    bool key_opens;
    bool switched;  // written zero, then put back
  } cases[] = {
      // never created
      {"absent", std::nullopt, true, false},
      {"zero", Dword(0), true, false},
      {"one", Dword(1), true, true},
      // the whole double word counts, not its first byte
      {"non-zero high byte", Dword(0x01000000), true, true},
      // another type and size: zeroed and restored byte for byte
      {"two-byte binary", RegValue{kRegBinary, {0x00, 0x07}}, true, true},
      {"text \"1\"", RegValue{kRegSz, {'1', 0}}, true, true},
      {"empty binary: the field stays zero", RegValue{kRegBinary, {}}, true,
       false},
      // larger than the four-byte field: cannot be read, left alone
      {"eight bytes", RegValue{kRegBinary, {1, 2, 3, 4, 5, 6, 7, 8}}, true,
       false},
      // the probe goes on without the setting
      {"key cannot be opened", Dword(1), false, false},
  };
  const SocketOutcome outcomes[] = {
      SocketOutcome::kConnects, SocketOutcome::kRefused,
      SocketOutcome::kCreateFails, SocketOutcome::kCreateRaises,
      SocketOutcome::kConnectRaises};
  for (const Case& c : cases) {
    for (SocketOutcome outcome : outcomes) {
      const std::string what =
          std::string(c.what) + ", " + OutcomeName(outcome);
      ProbeRun run;
      run.platform.autodial = c.before;
      run.platform.key_opens = c.key_opens;
      run.platform.outcome = outcome;
      const bool answer = run.Probe();
      EXPECT_EQ(answer, outcome == SocketOutcome::kConnects) << what;
      EXPECT_EQ(Describe(run.platform.autodial), Describe(c.before)) << what;
      const std::string log = Joined(run.platform.log);
      size_t sets = 0;
      for (const std::string& line : run.platform.log) {
        // With a start position of 0, rfind can match only at the beginning of the line, which
        // makes this a prefix test.
        if (line.rfind("set ", 0) == 0) ++sets;
      }
      // Two writes are the zero and the old value. A value that is already zero, or that cannot be
      // read, must see no write at all.
      EXPECT_EQ(sets, c.switched ? 2u : 0u) << what << "\n" << log;
      // When the socket cannot be created Connect is not called, so there is no snapshot to
      // compare.
      const bool reached = outcome == SocketOutcome::kConnects ||
                           outcome == SocketOutcome::kRefused ||
                           outcome == SocketOutcome::kConnectRaises;
      if (reached) {
        std::optional<RegValue> during = c.before;
        if (c.switched) {
          // The zeros keep the type and length of the old value: the binary 00 07 becomes 00 00,
          // not a four-byte number.
          during->bytes.assign(c.before->bytes.size(), 0);
        }
        EXPECT_EQ(run.platform.autodial_at_connect, Describe(during)) << what;
      }
      // Both counts must be back at 0 after the exceptions too, when no explicit close may have
      // run for the socket.
      EXPECT_EQ(run.platform.open_keys, 0) << what;
      EXPECT_EQ(run.platform.open_sockets, 0) << what;
    }
  }
}

// A failed start does not end the probe: autodial is still switched off and put back. The answer
// is false because CreateSocket returns null while the layer is not started, although the scripted
// outcome is a connection.
TEST(Probe, AFailedLayerStartUpGoesOnAndAnswersFalse) {
  ProbeRun run;
  run.platform.autodial = Dword(1);
  run.platform.layer_calls.results = {{10091, 0}};  // WSASYSNOTREADY
  EXPECT_FALSE(run.Probe());
  EXPECT_EQ(Joined(run.platform.log),
            "start socket layer\n"
            "open key Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
            "Settings\n"
            "query EnableAutodial\n"
            "set EnableAutodial type=4 00 00 00 00\n"
            "create socket\n"
            "set EnableAutodial type=4 01 00 00 00\n"
            "close key\n");
}

// Both probes share one SocketLayer, so the second start returns without calling Startup. No
// "cleanup" line appears because the layer is still alive when the log is read.
TEST(Probe, TwoProbesStartTheLayerOnceAfterASuccess) {
  ProbeRun run;
  EXPECT_TRUE(run.Probe());
  EXPECT_TRUE(run.Probe());
  EXPECT_EQ(Joined(run.platform.layer_calls.log), "startup 0101\n");
}

// Startup and Cleanup have to balance: a failed Startup needs no Cleanup, a started layer gets one
// on destruction, and a layer refused for its version gets one straight away.
TEST(SocketLayer, StartsOnceAfterASuccessAndAgainAfterAFailure) {
  struct Case {
    const char* what;
    std::vector<FakeLayerCalls::Result> results;
    std::vector<bool> answers;  // of successive Start calls
    std::string calls;          // after those calls
    std::string at_end;         // what destruction adds
  } cases[] = {
      {"started: later calls return at once", {{0, 0x0101}},
       {true, true, true}, "startup 0101\n", "cleanup\n"},
      {"failed, then started", {{10091, 0}, {0, 0x0101}},
       {false, true, true}, "startup 0101\nstartup 0101\n", "cleanup\n"},
      {"never started: nothing to shut down", {{10091, 0}, {10067, 0}},
       {false, false}, "startup 0101\nstartup 0101\n", ""},
      // a layer offering only 1.0 is released at once and tried again
      {"other version offered", {{0, 0x0001}, {0, 0x0101}},
       {false, true}, "startup 0101\ncleanup\nstartup 0101\n", "cleanup\n"},
  };
  for (const Case& c : cases) {
    FakeLayerCalls calls;
    calls.results = c.results;
    {
      // The inner block destroys the layer while calls is still alive, so that what the destructor
      // logs can be checked afterwards.
      SocketLayer layer(calls);
      for (size_t i = 0; i < c.answers.size(); ++i) {
        EXPECT_EQ(layer.Start(), c.answers[i]) << c.what << ", call " << i;
      }
      // Compared before destruction, so that a cleanup made too early is not taken for the final
      // one.
      EXPECT_EQ(Joined(calls.log), c.calls) << c.what;
    }
    EXPECT_EQ(Joined(calls.log), c.calls + c.at_end) << c.what;
  }
}

// The error starts at 0 and each failure replaces it. The second Startup itself succeeds but
// offers 2.0 instead of 1.1, so the layer reports an error of its own rather than the 0 it was
// given.
TEST(SocketLayer, KeepsTheErrorOfTheLastFailure) {
  FakeLayerCalls calls;
  calls.results = {{10091, 0}, {0, 0x0002}};
  SocketLayer layer(calls);
  EXPECT_EQ(layer.last_error(), 0);
  layer.Start();
  EXPECT_EQ(layer.last_error(), 10091);
  layer.Start();
  EXPECT_EQ(layer.last_error(), kSocketLayerVersionNotSupported);
}

}  // namespace
