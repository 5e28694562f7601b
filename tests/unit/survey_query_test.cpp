#include "submit/survey_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "submit/percent_encoding.h"
#include "tests/unit/fake_registry.h"

namespace {

// Version readings of a chosen system; the extended query can be told to
// fail. Counts the calls.
class FakeVersion : public WindowsVersionSource {
 public:
  bool extended_fails = false;
  uint32_t platform_id = kVerPlatformWin32Nt;
  uint32_t major = 5;
  uint32_t packed = 0x0A280105;  // 5.1 build 2600
  int extended_calls = 0;
  int plain_calls = 0;

  bool QueryVersionEx(uint32_t* platform, uint32_t* major_out) override {
    ++extended_calls;
    if (extended_fails) return false;
    *platform = platform_id;
    *major_out = major;
    return true;
  }
  uint32_t QueryVersion() override {
    ++plain_calls;
    return packed;
  }
};

const std::string kPath = std::string(kInstalledPath) + "|Path";
const std::string kPath2 = std::string(kInstalledPath) + "|Path2";

// One build of the request with its own registry and version readings.
struct QueryRun {
  FakeRegistry registry;
  FakeVersion version;

  std::optional<std::string> Build(const SurveyAnswers& answers) {
    ProfileStore profile(registry);
    std::optional<std::string> text =
        BuildSurveyQuery(answers, profile, version);
    EXPECT_EQ(registry.open_handles, 0) << "a registry key was left open";
    EXPECT_EQ(registry.sets, 0) << "building the request wrote a setting";
    return text;
  }
  bool Queried(const std::string& path_and_name) const {
    return std::count(registry.queried.begin(), registry.queried.end(),
                      path_and_name) != 0;
  }
};

std::string Z(const std::string& s) { return s + std::string(1, '\0'); }

SurveyAnswers Ann() {
  SurveyAnswers a;
  a.first_name = "Ann";
  a.last_name = "Lee";
  a.email = "ann@example.org";
  a.zip_code = "12345";
  a.age = "34";
  a.country = "Germany";
  a.sex = "Female";
  return a;
}

const std::string kAnnHead =
    "/ls/lsreg.asp?fname=Ann&lname=Lee&zip=12345&email=ann%40example.org"
    "&country=Germany&sex=Female&age=34";
const std::string kTail = "&ml=0&update=0&ver=97&os=2000";

struct TextCase {
  const char* what;
  SurveyAnswers answers;
  std::optional<std::string> path;   // raw bytes stored as "Path"
  std::optional<std::string> path2;  // raw bytes stored as "Path2"
  std::string expected;
  bool path2_read;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.what; }

class SurveyQueryText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SurveyQueryText, IsExactly) {
  const TextCase& c = GetParam();
  QueryRun run;
  if (c.path) run.registry.PutRaw(kInstalledPath, "Path", *c.path);
  if (c.path2) run.registry.PutRaw(kInstalledPath, "Path2", *c.path2);
  EXPECT_EQ(run.Build(c.answers), c.expected);
  EXPECT_TRUE(run.Queried(kPath));
  EXPECT_EQ(run.Queried(kPath2), c.path2_read);
}

SurveyAnswers With(SurveyAnswers a, std::string SurveyAnswers::*field,
                   std::string value) {
  a.*field = std::move(value);
  return a;
}
SurveyAnswers WithFlags(bool newsletter, bool updates) {
  SurveyAnswers a = Ann();
  a.newsletter = newsletter;
  a.updates = updates;
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SurveyQueryText,
    ::testing::Values(
        // nothing installed: both defaults
        TextCase{"no installation values", Ann(), std::nullopt, std::nullopt,
                 kAnnHead + "&uname=Unregistered&reg=0" + kTail, true},
        TextCase{"both installation values", Ann(), Z("Jane Doe"),
                 Z("LS5-1234"), kAnnHead + "&uname=Jane%20Doe&reg=LS5-1234" +
                 kTail, true},
        TextCase{"Path2 without Path", Ann(), std::nullopt, Z("77"),
                 kAnnHead + "&uname=Unregistered&reg=77" + kTail, true},
        // stored empty texts read as their defaults
        TextCase{"empty installation values", Ann(), Z(""), Z(""),
                 kAnnHead + "&uname=Unregistered&reg=0" + kTail, true},
        // the licensed name: substitutes sent, Path2 never read
        TextCase{"Ambervault User", Ann(), Z("Ambervault User"),
                 Z("must not be read"), kAnnHead +
                 "&uname=Ambervault%20Owner&reg=AV" + kTail, false},
        TextCase{"Ambervault User, no Path2", Ann(), Z("Ambervault User"),
                 std::nullopt, kAnnHead + "&uname=Ambervault%20Owner&reg=AV" +
                 kTail, false},
        // the stored text ends at its first NUL: still the licensed name
        TextCase{"Ambervault User then NUL and more", Ann(),
                 Z(std::string("Ambervault User\0x", 17)), Z("9"),
                 kAnnHead + "&uname=Ambervault%20Owner&reg=AV" + kTail, false},
        TextCase{"Ambervault User without terminator", Ann(),
                 std::string("Ambervault User"), Z("9"),
                 kAnnHead + "&uname=Ambervault%20Owner&reg=AV" + kTail, false},
        // the same words otherwise are an ordinary name
        TextCase{"lower case", Ann(), Z("ambervault user"), Z("9"), kAnnHead +
                 "&uname=ambervault%20user&reg=9" + kTail, true},
        TextCase{"upper case", Ann(), Z("AMBERVAULT USER"), Z("9"), kAnnHead +
                 "&uname=AMBERVAULT%20USER&reg=9" + kTail, true},
        TextCase{"one letter in other case", Ann(), Z("Ambervault user"),
                 Z("9"), kAnnHead + "&uname=Ambervault%20user&reg=9" + kTail,
                 true},
        TextCase{"trailing space", Ann(), Z("Ambervault User "), Z("9"),
                 kAnnHead + "&uname=Ambervault%20User%20&reg=9" + kTail,
                 true},
        TextCase{"leading space", Ann(), Z(" Ambervault User"), Z("9"),
                 kAnnHead + "&uname=%20Ambervault%20User&reg=9" + kTail,
                 true},
        TextCase{"prefix only", Ann(), Z("Ambervault Use"), Z("9"), kAnnHead +
                 "&uname=Ambervault%20Use&reg=9" + kTail, true},
        TextCase{"longer", Ann(), Z("Ambervault Users"), Z("9"), kAnnHead +
                 "&uname=Ambervault%20Users&reg=9" + kTail, true},
        TextCase{"the substitute itself stored", Ann(), Z("Ambervault Owner"),
                 Z("9"), kAnnHead + "&uname=Ambervault%20Owner&reg=9" + kTail,
                 true},
        // 255-byte capacity: 254 characters fit, 255 read as the default
        TextCase{"254-character values", Ann(), Z(std::string(254, 'p')),
                 Z(std::string(254, 'q')), kAnnHead + "&uname=" +
                 std::string(254, 'p') + "&reg=" + std::string(254, 'q') +
                 kTail, true},
        TextCase{"255-character values", Ann(), Z(std::string(255, 'p')),
                 Z(std::string(255, 'q')), kAnnHead +
                 "&uname=Unregistered&reg=0" + kTail, true},
        // installation values are encoded like answers
        TextCase{"reserved and code page bytes in Path", Ann(),
                 Z("M\xfcller & Co=1"), Z("a/b?c#d"), kAnnHead +
                 "&uname=M%FCller%20%26%20Co%3D1&reg=a%2Fb%3Fc%23d" + kTail,
                 true},
        // an empty age leaves its parameter empty
        TextCase{"empty age", With(Ann(), &SurveyAnswers::age, ""),
                 std::nullopt, std::nullopt,
                 "/ls/lsreg.asp?fname=Ann&lname=Lee&zip=12345"
                 "&email=ann%40example.org&country=Germany&sex=Female"
                 "&age=&uname=Unregistered&reg=0" + kTail, true},
        // a list without a selection is sent as an empty text
        TextCase{"lists without a selection",
                 With(With(Ann(), &SurveyAnswers::country, ""),
                      &SurveyAnswers::sex, ""),
                 std::nullopt, std::nullopt,
                 "/ls/lsreg.asp?fname=Ann&lname=Lee&zip=12345"
                 "&email=ann%40example.org&country=&sex=&age=34"
                 "&uname=Unregistered&reg=0" + kTail, true},
        TextCase{"list texts with spaces",
                 With(With(Ann(), &SurveyAnswers::country,
                           "Other Far East Country"),
                      &SurveyAnswers::sex, "Rather Not Say"),
                 std::nullopt, std::nullopt,
                 "/ls/lsreg.asp?fname=Ann&lname=Lee&zip=12345"
                 "&email=ann%40example.org&country=Other%20Far%20East%20Country"
                 "&sex=Rather%20Not%20Say&age=34&uname=Unregistered&reg=0" +
                 kTail, true},
        // the flags
        TextCase{"newsletter only", WithFlags(true, false), std::nullopt,
                 std::nullopt, kAnnHead +
                 "&uname=Unregistered&reg=0&ml=1&update=0&ver=97&os=2000",
                 true},
        TextCase{"updates only", WithFlags(false, true), std::nullopt,
                 std::nullopt, kAnnHead +
                 "&uname=Unregistered&reg=0&ml=0&update=1&ver=97&os=2000",
                 true},
        TextCase{"both flags", WithFlags(true, true), std::nullopt,
                 std::nullopt, kAnnHead +
                 "&uname=Unregistered&reg=0&ml=1&update=1&ver=97&os=2000",
                 true},
        // separators inside answers cannot add or reshape parameters
        TextCase{"reserved characters in every answer",
                 [] {
                   SurveyAnswers a;
                   a.first_name = "A&lname=x";
                   a.last_name = "B=C";
                   a.email = "a#b?c@d";
                   a.zip_code = "1%2";
                   a.age = "&os=NT4";
                   a.country = "+ +";
                   a.sex = "/";
                   return a;
                 }(),
                 std::nullopt, std::nullopt,
                 "/ls/lsreg.asp?fname=A%26lname%3Dx&lname=B%3DC&zip=1%252"
                 "&email=a%23b%3Fc%40d&country=%2B%20%2B&sex=%2F"
                 "&age=%26os%3DNT4&uname=Unregistered&reg=0" + kTail, true},
        TextCase{"code page bytes in an answer",
                 With(Ann(), &SurveyAnswers::first_name, "Jos\xe9"),
                 std::nullopt, std::nullopt,
                 "/ls/lsreg.asp?fname=Jos%E9&lname=Lee&zip=12345"
                 "&email=ann%40example.org&country=Germany&sex=Female&age=34"
                 "&uname=Unregistered&reg=0" + kTail, true}));

// Splits a request text into its parameters; fails the test when it does
// not start with the path.
std::vector<std::pair<std::string, std::string>> Parameters(
    const std::string& request) {
  const std::string path = "/ls/lsreg.asp?";
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_EQ(request.compare(0, path.size(), path), 0) << request;
  if (request.compare(0, path.size(), path) != 0) return out;
  size_t start = path.size();
  while (true) {
    const size_t end = std::min(request.find('&', start), request.size());
    const std::string item = request.substr(start, end - start);
    const size_t eq = item.find('=');
    out.emplace_back(item.substr(0, eq),
                     eq == std::string::npos ? "<no =>" : item.substr(eq + 1));
    if (end == request.size()) break;
    start = end + 1;
  }
  return out;
}

const std::vector<std::string> kNames = {
    "fname", "lname", "zip", "email", "country", "sex", "age",
    "uname", "reg",   "ml",  "update", "ver",  "os"};

// Checks that request has the thirteen parameters in order and that each
// value decodes to the expected bytes.
void ExpectParameters(const std::string& request,
                      const std::vector<std::string>& values,
                      const std::string& context) {
  const auto params = Parameters(request);
  ASSERT_EQ(params.size(), 13u) << context << "\n" << request;
  for (size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ(params[i].first, kNames[i]) << context << "\n" << request;
    EXPECT_EQ(PercentDecode(params[i].second), values[i])
        << context << " parameter " << kNames[i] << "\n" << request;
  }
}

TEST(SurveyQuery, EveryByteInsideAnswersAndInstallationValues) {
  std::string all;  // 0x01..0xFF
  for (int b = 1; b <= 0xFF; ++b) all += static_cast<char>(b);
  const std::string path = all.substr(0, 254);  // fits the 255-byte buffer
  const std::string path2 = all.substr(0x7F);    // 0x80..0xFF
  QueryRun run;
  run.registry.PutText(kInstalledPath, "Path", path);
  run.registry.PutText(kInstalledPath, "Path2", path2);
  const std::optional<std::string> request =
      run.Build(SurveyAnswers{all, all, all, all, all, all, all, true, true});
  ASSERT_TRUE(request.has_value());
  ExpectParameters(*request, {all, all, all, all, all, all, all, path, path2,
                              "1", "1", "97", "2000"},
                   "every byte");
}

// Random answers and installation values: the request always has thirteen
// parameters, and each value decodes to the bytes that went in.
TEST(SurveyQuery, RandomAnswersKeepTheirShapeAndBytes) {
  const std::string reserved = "&=%#?+/ ;:@!$'()*,[]\x7f\x80\xff";
  std::mt19937 random(20261214);
  auto number = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  // Mostly separators and code page bytes, some plain letters.
  auto text = [&](int max_length) {
    std::string s(number(0, max_length), 'x');
    for (char& c : s) {
      switch (number(0, 2)) {
        case 0: c = reserved[number(0, int(reserved.size()) - 1)]; break;
        case 1: c = static_cast<char>(number(1, 0xFF)); break;
        default: c = static_cast<char>('a' + number(0, 25)); break;
      }
    }
    return s;
  };
  // An installation value as stored, and what is sent for it.
  auto installed = [&](const char* def)
      -> std::pair<std::optional<std::string>, std::string> {
    switch (number(0, 5)) {
      case 0: return {std::nullopt, def};             // absent
      case 1: return {std::string(), def};            // empty
      case 2:                                         // too long
        return {std::string(255 + number(0, 20), 'L'), def};
      case 3: return {"Ambervault User", "Ambervault User"};
      default: {
        std::string s = text(254);
        return {s, s.empty() ? std::string(def) : s};
      }
    }
  };

  for (int i = 0; i < 2000; ++i) {
    SurveyAnswers a{text(40), text(40), text(40), text(40), text(40),
                    text(40), text(40), number(0, 1) == 1, number(0, 1) == 1};
    auto [path_stored, path_sent] = installed("Unregistered");
    auto [path2_stored, path2_sent] = installed("0");
    QueryRun run;
    if (path_stored) run.registry.PutText(kInstalledPath, "Path", *path_stored);
    if (path2_stored) {
      run.registry.PutText(kInstalledPath, "Path2", *path2_stored);
    }
    if (path_sent == "Ambervault User") {
      path_sent = "Ambervault Owner";
      path2_sent = "AV";
    }
    const std::optional<std::string> request = run.Build(a);
    ASSERT_TRUE(request.has_value()) << "iteration " << i;
    ExpectParameters(*request,
                     {a.first_name, a.last_name, a.zip_code, a.email,
                      a.country, a.sex, a.age, path_sent, path2_sent,
                      a.newsletter ? "1" : "0", a.updates ? "1" : "0", "97",
                      "2000"},
                     "iteration " + std::to_string(i));
    if (HasFatalFailure() || HasNonfatalFailure()) break;  // one report
  }
}

TEST(SurveyQuery, EndsWithTheTagOfTheVersionReadings) {
  struct Case {
    const char* what;
    uint32_t platform_id, major, packed;
    const char* ending;
  } cases[] = {
      // nothing after "&os="
      {"NT 3.51", 2, 3, 0x04213303, "&ver=97&os="},
      {"ME", 1, 4, 0xC0005A04, "&ver=97&os=98"},
      {"95", 1, 4, 0xC0000004, "&ver=97&os=95"},
      {"NT 4.0", 2, 4, 0x05650004, "&ver=97&os=NT4"},
      {"XP", 2, 5, 0x0A280105, "&ver=97&os=2000"},
      {"10", 2, 10, 0x4A65000A, "&ver=97&os=2000"},
  };
  for (const Case& c : cases) {
    QueryRun run;
    run.version.platform_id = c.platform_id;
    run.version.major = c.major;
    run.version.packed = c.packed;
    const std::optional<std::string> request = run.Build(Ann());
    ASSERT_TRUE(request.has_value()) << c.what;
    const std::string ending = c.ending;
    EXPECT_GE(request->size(), ending.size()) << c.what;
    EXPECT_EQ(request->substr(request->size() - ending.size()), ending)
        << c.what << ": " << *request;
  }
}

TEST(SurveyQuery, FailedExtendedVersionQueryGivesNoText) {
  QueryRun run;
  run.version.extended_fails = true;
  run.registry.PutText(kInstalledPath, "Path", "Jane");
  const std::optional<std::string> request = run.Build(Ann());
  EXPECT_FALSE(request.has_value()) << "got: " << request.value_or("");
  EXPECT_EQ(run.version.extended_calls, 1);
  // no tag is worked out
  EXPECT_EQ(run.version.plain_calls, 0);
}

TEST(OsTag, Table) {
  struct Case {
    const char* what;
    uint32_t platform_id, major, packed;
    const char* tag;
  } cases[] = {
      // real systems: platform, major from the extended query; packed word
      // as GetVersion gives it
      {"95", 1, 4, 0xC0000004, "95"},
      {"98", 1, 4, 0xC0000A04, "98"},
      {"ME", 1, 4, 0xC0005A04, "98"},
      {"NT 3.51", 2, 3, 0x04213303, ""},
      {"NT 4.0", 2, 4, 0x05650004, "NT4"},
      {"2000", 2, 5, 0x08930005, "2000"},
      {"XP", 2, 5, 0x0A280105, "2000"},
      {"Vista", 2, 6, 0x17700006, "2000"},
      {"7", 2, 6, 0x1DB10106, "2000"},
      {"8 (what later versions report without a manifest)", 2, 6,
       0x23F00206, "2000"},
      {"10", 2, 10, 0x4A65000A, "2000"},
      // the three tests are independent of each other
      {"major above 4 on platform 1, bit 31 clear", 1, 5, 0x00000005,
       "2000"},
      {"major above 4 on platform 1, bit 31 set", 1, 5, 0xC0000005,
       "200095"},
      {"bit 31, major 4, minor 10", 1, 4, 0x80000A04, "98"},
      {"bit 31, major 4, minor 9", 1, 4, 0x80000904, "95"},
      {"bit 31, major 4, minor 255", 1, 4, 0x8000FF04, "98"},
      {"bit 31 with major 3 (Win32s)", 0, 3, 0x80000003, ""},
      {"bit 31 with packed major 5", 1, 4, 0x80000005, "95"},
      {"bit 31 clear on platform 1", 1, 4, 0x00000A04, ""},
      {"bit 30 only", 1, 4, 0x40000A04, ""},
      {"NT 4 with bit 31 set", 2, 4, 0x80000004, "NT495"},
      // 95/98 rests on the packed word alone, not the extended major
      {"extended major 3, packed 4.10", 1, 3, 0xC0000A04, "98"},
      {"extended major 4, packed major 3", 1, 4, 0xC0000A03, ""},
      // NT4 needs both platform 2 and major exactly 4
      {"platform 1 major 4 without bit 31", 1, 4, 0x00000004, ""},
      {"platform 3 major 4", 3, 4, 0x00000004, ""},
      {"largest major", 2, 0xFFFFFFFF, 0, "2000"},
      {"all zero", 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildOsTag(c.platform_id, c.major, c.packed), c.tag)
        << c.what << " (platform " << c.platform_id << ", major " << c.major
        << ", packed 0x" << std::hex << c.packed << ")";
  }
}

}  // namespace
