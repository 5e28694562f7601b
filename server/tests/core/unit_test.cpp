// The server's pure parts: decoding, query checks, identities, codes, CSV,
// HTML escaping and the pages (the settings: settings_test.cpp).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <regex>
#include <set>

#include "server/console/desk.h"
#include "server/console/charts.h"
#include "server/console/html.h"
#include "server/registrar/code_cache.h"
#include "server/core/code.h"
#include "server/core/time.h"
#include "server/console/pages.h"
#include "server/console/params.h"
#include "server/console/csv.h"
#include "server/http/common.h"
#include "server/console/person_json.h"
#include "server/core/percent.h"
#include "server/core/text.h"
#include "server/core/registration.h"
#include "server/tests/support/http_client.h"

namespace regserver {
namespace {

TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", std::string()},
      {"plain-._~09AZaz", std::string("plain-._~09AZaz")},
      {"%20", std::string(" ")},                    // space is %20 ...
      {"a+b", std::string("a+b")},                  // ... and "+" stays "+"
      {"%2B%26%3D%25%23%3F", std::string("+&=%#?")},
      {"%e9%E9", std::string("\xE9\xE9")},          // either case of hex
      {"%00x", std::string("\0x", 2)},              // any byte value
      {"%FF", std::string("\xFF")},
      {"%", std::nullopt},                          // "%" at the end
      {"ab%4", std::nullopt},                       // one digit
      {"%G0", std::nullopt},                        // not hex
      {"%0G", std::nullopt},
      {"%%41", std::nullopt},
      {"%-1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = percent_decode(c.in);
    EXPECT_EQ(got.has_value(), c.out.has_value()) << "'" << c.in << "'";
    if (got && c.out) {
      EXPECT_EQ(*got, *c.out) << "'" << c.in << "'";
    }
  }
}

TEST(PercentDecode, UndoesTheProgramsEncodingForEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  auto back = percent_decode(test::encode(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

// Form fields (the console's forms and links) are decoded leniently: "+"
// is a blank and an escape that is not one stays as it stands.
TEST(PercentCoding, FormFieldsDecodeLeniently) {
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"a+b", "a b"},
      {"+%2B+", " + "},        // an encoded plus is a plus
      {"%41%2b", "A+"},        // either case of hex
      {"%e9", "\xE9"},
      {"%00", std::string("\0", 1)},
      {"%", "%"},              // "%" at the end
      {"100%", "100%"},
      {"%4", "%4"},            // one digit
      {"%zz1", "%zz1"},        // not hex
      {"%%41", "%A"},          // a lone "%", then an escape
  };
  for (const Case& c : cases) EXPECT_EQ(form_decode(c.in), c.out) << "'" << c.in << "'";
}

// Encoding keeps A-Z a-z 0-9 - . _ ~ and escapes every other byte; both
// decoders give every byte back.
TEST(PercentCoding, EncodeEveryByteAndDecodeItBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string encoded = percent_encode(all);
  EXPECT_EQ(encoded.find_first_not_of(
                "%0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._~"),
            std::string::npos);
  EXPECT_EQ(percent_decode(encoded).value_or(""), all);
  EXPECT_EQ(form_decode(encoded), all);
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode("a b+c/\xE9"), "a%20b%2Bc%2F%E9");
  EXPECT_EQ(hex_encode(std::string("\x00\x01\x7f\xab\xff", 5)), "00017fabff");
  EXPECT_EQ(hex_encode(""), "");
}

// Days as the console's forms give them: only a day the calendar has, from
// 1970 on, in exactly "YYYY-MM-DD".
TEST(Time, DaysAndTimes) {
  struct Case {
    const char* text;
    std::optional<int64_t> day;
  };
  const Case cases[] = {
      {"1970-01-01", 0},
      {"2024-10-04", 20000},
      {"2024-02-29", 19782},      // a leap year
      {"2000-02-29", 11016},      // divisible by 400
      {"9999-12-31", 2932896},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"1969-12-31", std::nullopt},
      {"2024-1-04", std::nullopt},
      {"2024-10-4x", std::nullopt},
      {"2024/10/04", std::nullopt},
      {"+024-10-04", std::nullopt},
      {"2024-10-04 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_day(c.text), c.day) << c.text;
    if (c.day) {
      EXPECT_EQ(day_text(*c.day), c.text);
    }
  }
  EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso_time(20000 * 86400 + 3661), "2024-10-04T01:01:01Z");
  // Times as iso_time writes them (the erasure journal's) read back; any
  // other form refused.
  const std::pair<const char*, std::optional<int64_t>> times[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-10-04T01:01:01Z", 20000 * 86400 + 3661},
      {"2024-02-29T23:59:59Z", 19782 * 86400 + 86399},
      {"2024-10-04T24:00:00Z", std::nullopt},
      {"2024-10-04T01:60:00Z", std::nullopt},
      {"2024-10-04T01:01:01", std::nullopt},    // no zone
      {"2024-10-04 01:01:01Z", std::nullopt},
      {"2024-10-04T01:01:01+00:00", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-10-04T1:01:01Z ", std::nullopt},
  };
  for (const auto& [text, unix] : times) {
    EXPECT_EQ(parse_iso_time(text), unix) << text;
    if (unix) {
      EXPECT_EQ(iso_time(*unix), text);
    }
  }
}

// What the maker types to erase a person's data (--erase, the console's
// form): an e-mail address as typed, or a code in its stored form.
TEST(Codes, CodeOrEmailAsTyped) {
  struct Case {
    const char* typed;
    const char* code;   // nullptr: refused
    const char* email;
  };
  const Case cases[] = {
      {"8ega-4pnb-qrmt-9fth", "8EGA-4PNB-QRMT-9FTH", ""},
      {" 8EGA4PNB QRMT9FTH ", "8EGA-4PNB-QRMT-9FTH", ""},
      {"Ada@Example.invalid", "", "Ada@Example.invalid"},  // as typed: the store folds A-Z
      {"8EGA-4PNB-QRMT-9FTH@x", "", "8EGA-4PNB-QRMT-9FTH@x"},
      {"", nullptr, nullptr},
      {"8EGA-4PNB-QRMT", nullptr, nullptr},
      {"8EGA-4PNB-QRMT-9FTHX", nullptr, nullptr},
      {"8EGA-4PNB-QRMT-9FT$", nullptr, nullptr},
      {"Ada Lovelace", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const Expected<CodeOrEmail> got = code_or_email(c.typed);
    ASSERT_EQ(got.ok(), c.code != nullptr) << "'" << c.typed << "'";
    if (!got) {
      EXPECT_EQ(got.error().code, ErrorCode::kBadInput);
      EXPECT_EQ(got.error().text, "not a registration code or an e-mail address");
      continue;
    }
    EXPECT_EQ(got->code, c.code) << "'" << c.typed << "'";
    EXPECT_EQ(got->email, c.email) << "'" << c.typed << "'";
  }
}

const char kGood[] =
    "fname=Ada&lname=Lovelace&zip=1&email=a%40b&country=Other%20Far%20East%20Country"
    "&sex=Rather%20Not%20Say&age=&uname=Unregistered&reg=0&ml=1&update=0&ver=97&os=NT4";

TEST(ParseRegistration, TakesTheProgramsQuery) {
  auto parsed = parse_registration(kGood);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const Registration& r = *parsed;
  EXPECT_EQ(r.fname, "Ada");
  EXPECT_EQ(r.email, "a@b");
  EXPECT_EQ(r.country, "Other Far East Country");
  EXPECT_EQ(r.sex, "Rather Not Say");
  EXPECT_EQ(r.age, "");
  EXPECT_TRUE(r.ml);
  EXPECT_FALSE(r.update);
  EXPECT_EQ(r.os, "NT4");
}

TEST(ParseRegistration, OrderOfParametersDoesNotMatter) {
  auto parsed = parse_registration(
      "os=&ver=97&update=1&ml=0&reg=AV&uname=x&age=1&sex=M&country=C&email=e&zip=z&lname=l"
      "&fname=f");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_TRUE(parsed->update);
}

TEST(ParseRegistration, RefusesMalformedQueries) {
  const std::string good = kGood;
  auto with = [&good](const std::string& from, const std::string& to) {
    std::string q = good;
    return q.replace(q.find(from), from.size(), to);
  };
  struct Case {
    std::string query;
    const char* reason;  // part of the expected reason
  };
  const Case cases[] = {
      {"", "without '='"},
      {good + "&", "without '='"},                       // trailing empty pair
      {with("&os=NT4", ""), "os missing"},
      {good + "&ml=1", "ml repeated"},
      {good + "&x=1", "unknown"},
      {with("fname=", "FNAME="), "unknown"},              // names are case-sensitive
      {with("fname=Ada", "fname=Ada%2"), "percent"},
      {with("fname=Ada", "fname="), "fname is empty"},
      {with("lname=Lovelace", "lname="), "lname is empty"},
      {with("zip=1", "zip="), "zip is empty"},
      {with("email=a%40b", "email="), "email is empty"},
      {with("ml=1", "ml=true"), "ml is not 0 or 1"},
      {with("update=0", "update=00"), "update is not 0 or 1"},
      {with("ver=97", "ver=097"), "version"},
      {with("age=", "age=" + std::string(256, '1')), "age is too long"},
      {with("sex=Rather%20Not%20Say", "sex=" + std::string(65, 's')), "sex is too long"},
      {with("os=NT4", "os=" + std::string(17, 'o')), "os is too long"},
      {with("fname=Ada", "fname=A%00da"), "fname holds a nul byte"},
      {with("age=", "age=%00"), "age holds a nul byte"},
      {with("os=NT4", "os=%00"), "os holds a nul byte"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_registration(c.query);
    ASSERT_FALSE(parsed.ok()) << c.query.substr(0, 80);
    EXPECT_EQ(parsed.error().code, ErrorCode::kBadInput) << c.query.substr(0, 80);
    EXPECT_NE(parsed.error().text.find(c.reason), std::string::npos)
        << "query '" << c.query.substr(0, 80) << "' gave '" << parsed.error().text << "'";
  }
}

TEST(ParseRegistration, ReasonsNeverQuoteValues) {
  auto parsed = parse_registration(std::string(kGood) + "&secret%40value=1");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().text.find("secret"), std::string::npos) << parsed.error().text;
}

TEST(Identity, SameFieldsSameIdentityAnyChangeAnother) {
  Registration base;
  base.fname = "a";
  base.lname = "b";
  base.ver = "97";
  std::set<Identity> seen{identity_of(base)};
  EXPECT_EQ(identity_of(base), identity_of(Registration(base)));
  // Moving a byte from one field to the next must not give the same identity.
  Registration shifted = base;
  shifted.fname = "ab";
  shifted.lname = "";
  Registration flag = base;
  flag.ml = true;
  Registration upd = base;
  upd.update = true;
  Registration os = base;
  os.os = "95";
  for (const Registration* r : {&shifted, &flag, &upd, &os})
    EXPECT_TRUE(seen.insert(identity_of(*r)).second) << "identity repeated";
}

// Stored rows are found again by their identity: these bytes must never
// change, or every stored code would be lost to its sender.
TEST(Identity, KnownRegistrationsKeepTheirBytes) {
  auto hex = [](const Identity& id) {
    return hex_encode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  };
  auto parsed = parse_registration(
      "fname=Ada&lname=Lovelace&zip=12345&email=ada%40example.invalid&country=United%20Kingdom"
      "&sex=Female&age=36&uname=Unregistered&reg=0&ml=1&update=0&ver=97&os=2000");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(hex(identity_of(*parsed)),
            "84882991da036f86064f41d37b5386293a629c57690da99f5d0f98165197269e");
  parsed = parse_registration(
      "fname=Jos%E9&lname=O%26N&zip=1&email=j%40x&country=Other%20Far%20East%20Country"
      "&sex=Rather%20Not%20Say&age=&uname=Ambervault%20Owner&reg=AV&ml=0&update=1&ver=97&os=");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(hex(identity_of(*parsed)),
            "b7fe19503d6f455226ccc7e80d6cf5caa43c7972c1b0dde7901decbb4ad58796");
}

TEST(RegistrationCode, FormatAndNoRepeats) {
  static const std::regex kFormat("[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){3}");
  std::set<std::string> codes;
  for (int i = 0; i < 1000; ++i) {
    std::string c = new_registration_code();
    EXPECT_TRUE(std::regex_match(c, kFormat)) << c;
    EXPECT_EQ(c.find('$'), std::string::npos) << c;
    codes.insert(c);
  }
  EXPECT_EQ(codes.size(), 1000u);
}

Identity numbered_identity(uint32_t n) {
  Registration r;
  r.fname = "cache" + std::to_string(n);
  return identity_of(r);
}

TEST(CodeCache, StaysWithinItsBoundAndKeepsWhatIsUsed) {
  CodeCache cache(1600);
  const Identity hot = numbered_identity(0);
  cache.put(hot, "HHHH-HHHH-HHHH-HHHH");
  for (uint32_t n = 1; n <= 20000; ++n) {
    cache.put(numbered_identity(n), "AAAA-BBBB-CCCC-DDDD");
    if (n % 100 == 0) {
      ASSERT_TRUE(cache.find(hot).has_value()) << "used entry dropped at " << n;
    }
  }
  EXPECT_LE(cache.size(), 1600u);
  EXPECT_EQ(cache.find(hot).value_or(""), "HHHH-HHHH-HHHH-HHHH");
  EXPECT_FALSE(cache.find(numbered_identity(1)).has_value()) << "an old unused entry stayed";
  EXPECT_TRUE(cache.find(numbered_identity(20000)).has_value());
  CodeCache none(0);
  none.put(hot, "HHHH-HHHH-HHHH-HHHH");
  EXPECT_FALSE(none.find(hot).has_value());
}

// A forgotten code is found no more, even when put again and forgotten
// again meanwhile; the cache stays within its bound as it fills past the
// places the forgotten ones left.
TEST(CodeCache, ForgetsACodeAndStaysWithinItsBound) {
  CodeCache cache(1600);
  for (uint32_t n = 0; n < 100; ++n) cache.put(numbered_identity(n), "AAAA-BBBB-CCCC-DDDD");
  for (uint32_t n = 0; n < 100; n += 2) cache.forget(numbered_identity(n));
  cache.forget(numbered_identity(50000));  // never cached
  for (uint32_t n = 0; n < 100; n += 4) cache.put(numbered_identity(n), "EEEE-FFFF-GGGG-HHHH");
  for (uint32_t n = 0; n < 100; n += 8) cache.forget(numbered_identity(n));
  for (uint32_t n = 0; n < 100; ++n) {
    const std::optional<std::string> code = cache.find(numbered_identity(n));
    const char* expected = n % 8 == 0 ? nullptr
                           : n % 4 == 0 ? "EEEE-FFFF-GGGG-HHHH"
                           : n % 2 == 0 ? nullptr
                                        : "AAAA-BBBB-CCCC-DDDD";
    EXPECT_EQ(code.has_value(), expected != nullptr) << n;
    if (code && expected) {
      EXPECT_EQ(*code, expected) << n;
    }
  }
  for (uint32_t n = 100; n < 20000; ++n) cache.put(numbered_identity(n), "AAAA-BBBB-CCCC-DDDD");
  EXPECT_LE(cache.size(), 1600u);
  EXPECT_TRUE(cache.find(numbered_identity(19999)).has_value());
}

// Random puts, forgets and finds against a plain map of what was put last:
// a code found is always the one put last for its identity, a forgotten one
// is never found, the bound holds, and what was put just now is there (the
// table's moves, on eviction and forgetting, keep every code findable).
TEST(CodeCache, FindsOnlyTheLastCodePutUnderChurn) {
  CodeCache cache(160);  // 10 a shard
  std::map<uint32_t, std::string> last;  // identity number -> code put last ("" forgotten)
  std::mt19937 random(7);
  for (int step = 0; step < 200000; ++step) {
    const uint32_t n = random() % 600;
    const Identity id = numbered_identity(n);
    switch (random() % 4) {
      case 0: {
        cache.forget(id);
        last[n] = "";
        break;
      }
      case 1: {
        std::string code = "AAAA-BBBB-CCCC-" + std::to_string(1000 + step % 9000);
        cache.put(id, code);
        ASSERT_EQ(cache.find(id).value_or("none"), code) << "step " << step << ": put just now";
        last[n] = code;
        break;
      }
      default: {
        const std::optional<std::string> found = cache.find(id);
        if (!found) break;  // evicted, or never put
        auto it = last.find(n);
        ASSERT_TRUE(it != last.end() && !it->second.empty())
            << "step " << step << ": " << n << " found, never put or forgotten";
        ASSERT_EQ(*found, it->second) << "step " << step << ": " << n;
      }
    }
    if (step % 1000 == 0) {
      ASSERT_LE(cache.size(), 160u) << "step " << step;
    }
  }
}

// The export's stream: a producer much faster than a small buffer, a reader
// that is told to wait and woken; every byte arrives in order; a reader that
// goes away stops the producer.
TEST(ByteStream, CarriesEveryByteThroughASmallBufferAndStopsWhenCancelled) {
  std::mutex mutex;
  std::condition_variable woken;
  bool wake = false;
  ByteStream stream(4096, [&] {
    std::lock_guard lock(mutex);
    wake = true;
    woken.notify_one();
  });
  std::string sent;
  for (int i = 0; i < 20000; ++i) sent += "line " + std::to_string(i) + "\r\n";
  std::thread producer([&] {
    for (size_t at = 0; at < sent.size(); at += 1000)
      ASSERT_TRUE(stream.write(std::string_view(sent).substr(at, 1000)));
    stream.finish(true);
  });
  std::string got;
  char buf[3000];
  for (;;) {
    const ByteStream::Read read = stream.read(buf, sizeof buf);
    if (read.state == ByteStream::Read::State::kWait) {
      std::unique_lock lock(mutex);
      woken.wait(lock, [&] { return wake; });
      wake = false;
      continue;
    }
    if (read.state == ByteStream::Read::State::kEnd) break;
    ASSERT_EQ(read.state, ByteStream::Read::State::kBytes);
    ASSERT_GT(read.bytes, 0u);
    got.append(buf, read.bytes);
  }
  producer.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(stream.read(buf, sizeof buf).state, ByteStream::Read::State::kEnd) << "and stays ended";

  // A producer that fails: what it wrote is read, then the break.
  ByteStream broken(64, [] {});
  ASSERT_TRUE(broken.write("half"));
  broken.finish(false);
  ByteStream::Read read = broken.read(buf, sizeof buf);
  EXPECT_EQ(read.state, ByteStream::Read::State::kBytes);
  EXPECT_EQ(std::string(buf, read.bytes), "half");
  EXPECT_EQ(broken.read(buf, sizeof buf).state, ByteStream::Read::State::kBroken);

  ByteStream abandoned(16, [] {});
  std::atomic<bool> stopped{false};
  std::thread blocked([&] {
    while (abandoned.write("0123456789")) {
    }
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped);
  abandoned.cancel();
  blocked.join();
  EXPECT_TRUE(stopped);
}

TEST(Csv, FieldsAreQuotedOnlyWhenNeeded) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"Jos\xE9", "Jos\xE9"},  // bytes unchanged
  };
  for (const Case& c : cases) {
    std::string out;
    append_csv_field(out, c.in);
    EXPECT_EQ(out, c.out) << "'" << c.in << "'";
  }
}

TEST(Csv, LineHasAColumnForEveryHeader) {
  StoredRegistration s;
  s.code = "AAAA-BBBB-CCCC-DDDD";
  s.reg.fname = "x,y";
  s.reg.ml = true;
  s.reg.ver = "97";
  s.first_seen = 86400;
  s.last_seen = 86401;
  s.resends = 3;
  EXPECT_EQ(csv_line(s),
            "AAAA-BBBB-CCCC-DDDD,1970-01-02T00:00:00Z,1970-01-02T00:00:01Z,3,\"x,y\",,,,,,,,,"
            "1,0,97,\r\n");
  const std::string header = csv_header();
  EXPECT_EQ(std::count(header.begin(), header.end(), ','), 16);
}

TEST(Html, EscapesMarkupAndControlBytes) {
  EXPECT_EQ(html_escape("<b>\"O'Neil\" & co</b>"),
            "&lt;b&gt;&quot;O&#39;Neil&quot; &amp; co&lt;/b&gt;");
  EXPECT_EQ(html_escape(std::string("a\0b\x1f\x7f\xE9", 6)), "a?b??\xE9");
}

TEST(Html, FiguresDrawEveryChartAndEscapeStoredTexts) {
  Summary sum;
  sum.registrations = 4;
  sum.newsletter = 1;
  sum.updates = 3;
  sum.per_day = {{20000, 3}, {20001, 1}};
  sum.resends_per_day = {{20001, 7}};
  sum.by_country = {{"<script>", 3}, {"Norway", 1}};
  sum.by_os = {{"2000", 3}, {"", 1}};
  sum.by_sex = {{"Female", 4}};
  sum.by_age = {{"36", 2}, {"", 1}, {"x", 1}};
  ConsoleQuery q;
  const std::string page =
      render_figures_page(PageContext{"windows-1252", "t"}, q, sum, 19972, 20001);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
  EXPECT_NE(page.find("(none)"), std::string::npos);  // empty os tag
  EXPECT_NE(page.find("25%"), std::string::npos);     // newsletter 1 of 4
  EXPECT_NE(page.find("75%"), std::string::npos);     // updates 3 of 4
  EXPECT_NE(page.find("2024-10-04: 3"), std::string::npos);  // day 20000
  EXPECT_NE(page.find("2024-10-05: 7"), std::string::npos);  // resends on day 20001
  EXPECT_NE(page.find("35-44: 2"), std::string::npos);
  EXPECT_NE(page.find("not given: 1"), std::string::npos);
  EXPECT_NE(page.find("charset=\"windows-1252\""), std::string::npos);
  // A country leads to the list of its registrations, over the same days.
  EXPECT_NE(page.find("href=\"/admin?from=2024-09-06&amp;to=2024-10-05&amp;country=Norway\""),
            std::string::npos);
  size_t svgs = 0;
  for (size_t at = 0; (at = page.find("<svg", at)) != std::string::npos; ++at) ++svgs;
  EXPECT_EQ(svgs, 8u) << "per day, resends, country, os, age, sex, two rates";
}

TEST(Html, FiguresWithoutRegistrationsShowZeroRates) {
  const std::string page =
      render_figures_page(PageContext{"windows-1252", "t"}, ConsoleQuery{}, Summary{}, 20000, 20001);
  EXPECT_NE(page.find("0%"), std::string::npos);
  EXPECT_NE(page.find("No registrations in these days."), std::string::npos);
}

TEST(Html, AgeBands) {
  const auto bands = age_bands({{"17", 1}, {"18", 2}, {"24", 1}, {"25", 4}, {"64", 1}, {"65", 1},
                                {"120", 1}, {"", 3}, {"thirty", 1}, {"1000", 1}, {"-5", 1}});
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"under 18", 1}, {"18-24", 3}, {"25-34", 4}, {"55-64", 1}, {"65 and over", 2},
      {"not given", 3}, {"not a number", 3}};
  EXPECT_EQ(bands, expected);
}

TEST(Html, ListPageEscapesEverythingAndPagesBothWays) {
  ListPage p;
  p.query.filter.search = "\"><b>";
  ListedRegistration row;
  row.id = 7;
  row.r.code = "AAAA-BBBB-CCCC-DDDD";
  row.r.reg.fname = "<img src=x>";
  row.r.reg.email = "a&b@x";
  row.r.first_seen = 86400 * 2;
  p.rows = {row};
  p.has_next = true;
  const std::string page = render_list_page(PageContext{"windows-1252", "csrf-123"}, p);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("value=\"&quot;&gt;&lt;b&gt;\""), std::string::npos);
  EXPECT_NE(page.find("a&amp;b@x"), std::string::npos);
  EXPECT_NE(page.find("href=\"/admin/registrations/7\""), std::string::npos);
  EXPECT_NE(page.find("name=\"after\" value=\"172800.7\""), std::string::npos);
  EXPECT_EQ(page.find("name=\"before\""), std::string::npos) << "no page before the first";
  EXPECT_NE(page.find("name=\"csrf\" value=\"csrf-123\""), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find(" style="), std::string::npos) << "inline styles break the CSP";
}

// One registration's page: every field with its label and parameter, in
// the table's order, the texts escaped, the flags in words.
TEST(Html, DetailPageShowsEveryField) {
  ListedRegistration row;
  row.id = 3;
  row.r.code = "AAAA-BBBB-CCCC-DDDD";
  row.r.reg.fname = "<i>Ada</i>";
  row.r.reg.os = "NT4";
  row.r.reg.ml = true;
  const std::string page = render_detail_page(PageContext{"windows-1252", "t"}, row, 86400);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_NE(page.find("<dt>First name <span class=\"param\">fname</span></dt><dd>&lt;i&gt;Ada"
                      "&lt;/i&gt;</dd>"),
            std::string::npos);
  EXPECT_NE(page.find("<dt>Newsletter <span class=\"param\">ml</span></dt><dd>wanted</dd>"),
            std::string::npos);
  EXPECT_NE(page.find("<dt>Update notices <span class=\"param\">update</span></dt><dd>not wanted"
                      "</dd>"),
            std::string::npos);
  EXPECT_NE(page.find("<dt>Windows version <span class=\"param\">os</span></dt><dd>NT4</dd>"),
            std::string::npos);
  size_t at = 0;
  for (const Field& f : kFields) {
    const size_t found = page.find(std::string("<span class=\"param\">") + f.name + "</span>", at);
    ASSERT_NE(found, std::string::npos) << f.name << " missing or out of order";
    at = found;
  }
}

// After an erasure: the codes, and why the database's own files are not
// cleared yet when they are not (escaped).
TEST(Html, ErasureDoneSaysWhatIsLeft) {
  Erasure erased;
  erased.codes = {"AAAA-BBBB-CCCC-DDDD"};
  const PageContext ctx{"windows-1252", "t"};
  const std::string done = render_erase_done(ctx, erased, {});
  EXPECT_NE(done.find("Erased 1 registration: AAAA-BBBB-CCCC-DDDD."), std::string::npos);
  EXPECT_EQ(done.find("class=\"problem\""), std::string::npos);
  const std::string left =
      render_erase_done(ctx, erased, Error{ErrorCode::kNotNow, "the <database> was busy"});
  EXPECT_NE(left.find("could not be cleared yet (the &lt;database&gt; was busy)"),
            std::string::npos);
}

// A spreadsheet may split a cell's text on any separator it uses (comma,
// semicolon, tab) or at a line break; every part that would then begin a
// formula gets an apostrophe where that cell would begin.
TEST(Csv, FormulaCellsGetAnApostropheUnlessRaw) {
  struct Case {
    std::string in;
    std::string safe;  // as a spreadsheet-safe cell
  };
  const Case cases[] = {
      // Each byte that begins a formula, at the start of the text.
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"\rcmd", "\"'\rcmd\""},  // CR begins a formula (and splits: "cmd" begins none)
      // Spaces and no-break spaces (A0 in windows-1252, C2 A0 in UTF-8) before it.
      {" =1", "' =1"},
      {"  \xA0 -1", "'  \xA0 -1"},
      {"\xC2\xA0=1", "'\xC2\xA0=1"},
      {"\xC2=1", "\xC2=1"},  // a lone C2 is a letter (windows-1252 "\xC2"), not a space
      // After each separator a spreadsheet may split on, the cell it would begin.
      {";=HYPERLINK(\"http://x.invalid\");", "\";'=HYPERLINK(\"\"http://x.invalid\"\");\""},
      {"a;=1", "a;'=1"},
      {"a,+1", "\"a,'+1\""},
      {"a\t@A1", "a\t'@A1"},
      {"a\n=1", "\"a\n'=1\""},
      {"\n=1", "\"\n'=1\""},  // a leading line break hides nothing
      {"a\r\n-1", "\"a\r\n'-1\""},
      {"a; \xA0=1", "a;' \xA0=1"},  // after the separator, spaces skipped as at the start
      {"a\t\t=1", "a\t'\t'=1"},    // a tab that begins a part is itself a formula's start
      {"=1;=2,=3", "\"'=1;'=2,'=3\""},  // every part, the first too
      // Left as they are.
      {"a=1", "a=1"},          // "=" inside a part
      {"a; b=1", "a; b=1"},    // a part that begins with a letter
      {"a:=1", "a:=1"},        // ":" is no separator
      {"O'Neil-Smith", "O'Neil-Smith"},
      {"a;", "a;"},            // an empty last part
      {"", ""},
      {"Jos\xE9", "Jos\xE9"},
  };
  for (const Case& c : cases) {
    std::string safe, raw;
    append_csv_field(safe, c.in, CsvCells::kSpreadsheetSafe);
    append_csv_field(raw, c.in, CsvCells::kRaw);
    EXPECT_EQ(safe, c.safe) << "'" << c.in << "'";
    std::string expected_raw;
    append_csv_field(expected_raw, c.in);
    EXPECT_EQ(raw, expected_raw) << "raw is the byte-faithful default: '" << c.in << "'";
    EXPECT_EQ(raw.find('\''), c.in.find('\'')) << "raw adds no apostrophe: '" << c.in << "'";
  }
  StoredRegistration s;
  s.reg.email = "=x@y";
  s.reg.fname = "-F";
  s.reg.lname = "L";
  s.reg.country = "@C";
  EXPECT_EQ(contact_csv_line(s, CsvCells::kSpreadsheetSafe), "'=x@y,'-F,L,'@C\r\n");
  EXPECT_EQ(contact_csv_line(s, CsvCells::kRaw), "=x@y,-F,L,@C\r\n");
  EXPECT_EQ(contact_csv_header(), "email,fname,lname,country\r\n");
}

TEST(Authorization, SchemeInAnyLetterCaseAndTheSecretItPresents) {
  struct Case {
    const char* header;
    std::optional<std::string> secret;
  };
  const Case cases[] = {
      {"Bearer tok", "tok"},
      {"bearer tok", "tok"},            // the scheme is case-insensitive
      {"BEARER tok", "tok"},
      {"Bearer   tok", "tok"},          // 1*SP before the credentials
      {"Bearer tok en", "tok en"},      // the rest is the token, as sent
      {"Bearer ", ""},                  // an empty token (never the configured one)
      {"Basic bWFrZXI6dG9r", "tok"},    // maker:tok
      {"basic bWFrZXI6dG9r", "tok"},
      {"bAsIc bTp0b2s=", "tok"},        // m:tok, one padding byte
      {"Basic OnRvaw==", "tok"},        // :tok, no user name, two padding bytes
      {"Basic bWFrZXI6YTpi", "a:b"},    // maker:a:b: the password may hold colons
      {"Basic bTo=", ""},               // m: with an empty password
      {"Basic dG9r", std::nullopt},     // "tok": no colon, no password
      {"Basic bWFrZXI6dG9", std::nullopt},  // not whole base64 quads
      {"Basic !!!!", std::nullopt},     // not base64
      {"Digest tok", std::nullopt},     // another scheme
      {"Bearertok", std::nullopt},      // no space after the scheme
      {"Bearer", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> got = presented_secret(c.header);
    EXPECT_EQ(got, c.secret) << "'" << c.header << "' gave " << (got ? "'" + *got + "'" : "nothing");
  }
}

TEST(Json, OneRegistrationInUtf8) {
  StoredRegistration s;
  s.code = "AAAA-BBBB-CCCC-DDDD";
  s.reg.fname = "Zo\xEB \"Q\"";
  s.reg.lname = "back\\slash\x81";  // 0x81 has no character in windows-1252
  s.reg.ml = true;
  s.first_seen = s.last_seen = 0;
  const std::string json = registration_json(s, "windows-1252");
  EXPECT_NE(json.find("\"fname\": \"Zo\xC3\xAB \\\"Q\\\"\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"lname\": \"back\\\\slash\xEF\xBF\xBD\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"ml\": true, \"update\": false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"first_seen\": \"1970-01-01T00:00:00Z\""), std::string::npos) << json;
}

TEST(ConsoleParams, FormFieldsAndTheirMeaning) {
  const FormFields f = parse_form(
      "q=Ada+Love%40x&from=2024-10-04&to=2024-10-05&country=United+Kingdom&ml=1&update=0"
      "&sort=resends&order=asc&after=17.42&q=second&raw=1&bad%zz=1");
  EXPECT_EQ(f.at("q"), "Ada Love@x") << "'+' is a blank, the first of a name counts";
  EXPECT_EQ(f.count("bad%zz"), 1u) << "a malformed escape stays as it is";
  const ConsoleQuery q = parse_console_query(f);
  EXPECT_EQ(q.problem, "");
  EXPECT_EQ(q.filter.search, "Ada Love@x");
  EXPECT_EQ(q.filter.from, 20000 * 86400);
  EXPECT_EQ(q.filter.until, 20002 * 86400) << "the last day is included";
  EXPECT_EQ(q.filter.country.value_or(""), "United Kingdom");
  EXPECT_EQ(q.filter.ml, std::optional<bool>(true));
  EXPECT_EQ(q.filter.update, std::optional<bool>(false));
  EXPECT_FALSE(q.filter.os.has_value());
  EXPECT_EQ(q.request.sort, SortKey::kResends);
  EXPECT_TRUE(q.request.ascending);
  ASSERT_TRUE(q.request.after.has_value());
  EXPECT_EQ(q.request.after->key, 17);
  EXPECT_EQ(q.request.after->id, 42);
  EXPECT_TRUE(q.raw);
  // Links keep the filter but never the search text.
  EXPECT_EQ(console_link_query(q),
            "?from=2024-10-04&to=2024-10-05&country=United%20Kingdom&ml=1&update=0&sort=resends"
            "&order=asc");
  EXPECT_EQ(date_range_query(q), "?from=2024-10-04&to=2024-10-05");

  struct Bad {
    const char* form;
    const char* problem;
  };
  const Bad bad[] = {{"from=2024-02-30", "first day"}, {"to=24-10-05", "last day"},
                     {"ml=yes", "ml"},                 {"sort=name", "sort"},
                     {"after=1", "position"},          {"before=x.1", "position"}};
  for (const Bad& b : bad)
    EXPECT_NE(parse_console_query(parse_form(b.form)).problem.find(b.problem), std::string::npos)
        << b.form;
}

TEST(ConsoleParams, CodesAsTyped) {
  EXPECT_EQ(normalize_code("8ega-4pnb-qrmt-9fth"), "8EGA-4PNB-QRMT-9FTH");
  EXPECT_EQ(normalize_code("8EGA4PNB QRMT9FTH"), "8EGA-4PNB-QRMT-9FTH");
  EXPECT_EQ(normalize_code("8EGA-4PNB-QRMT"), "");
  EXPECT_EQ(normalize_code("8EGA-4PNB-QRMT-9FT$"), "");
  EXPECT_EQ(fold_lower("AbC\xC9@X"), "abc\xC9@x") << "A-Z alone";
}

}  // namespace
}  // namespace regserver
