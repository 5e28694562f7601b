// BuildSurveyQuery under Google Benchmark: the request text for the sample
// answers of the main job, and for the largest answers the form can give.
//
// Largest: each of the five edit fields holds what a person can type into an
// edit control without a set limit (32,767 characters) and every character
// is one that percent-encoding triples; the lists hold their longest items;
// "Path" and "Path2" hold the longest text the builder reads (254
// characters), again all encoded. The settings are served from memory, so
// the figure is the builder's own cost, not the registry's.

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>

#include "settings/profile_store.h"
#include "submit/survey_query.h"

namespace {

// The longest text a person can type into an edit control whose limit was
// never set.
constexpr size_t kEditControlLimit = 32767;
// The longest installation value the builder reads (a 255-byte buffer).
constexpr size_t kInstalledValueChars = 254;

// Settings from memory: one text value per name, under any key.
class MemoryRegistry : public MachineRegistry {
 public:
  explicit MemoryRegistry(std::map<std::string, std::string> values)
      : values_(std::move(values)) {}

  RegStatus CreateKey(const char*, Key* key) override {
    *key = this;
    return kRegSuccess;
  }
  RegStatus QueryValue(Key, const char* name, uint32_t* type, uint8_t* data,
                       uint32_t* size) override {
    const auto found = values_.find(name);
    if (found == values_.end()) return kRegFileNotFound;
    const uint32_t needed = static_cast<uint32_t>(found->second.size() + 1);
    if (type != nullptr) *type = kRegSz;
    if (data != nullptr && needed > *size) {
      *size = needed;
      return kRegMoreData;
    }
    if (data != nullptr) std::memcpy(data, found->second.c_str(), needed);
    *size = needed;
    return kRegSuccess;
  }
  RegStatus SetValue(Key, const char*, uint32_t, const uint8_t*,
                     uint32_t) override {
    return kRegAccessDenied;  // the builder writes nothing
  }
  RegStatus CloseKey(Key) override { return kRegSuccess; }

 private:
  std::map<std::string, std::string> values_;
};

// A current Windows version: platform NT, major version 10.
class CurrentWindows : public WindowsVersionSource {
 public:
  bool QueryVersionEx(uint32_t* platform_id, uint32_t* major) override {
    *platform_id = kVerPlatformWin32Nt;
    *major = 10;
    return true;
  }
  uint32_t QueryVersion() override { return 0x4A61000Au; }
};

void RunBuilder(benchmark::State& state, const SurveyAnswers& answers,
                MemoryRegistry& registry) {
  const ProfileStore profile(registry);
  CurrentWindows version;
  size_t length = 0;
  for (auto _ : state) {
    const std::optional<std::string> text =
        BuildSurveyQuery(answers, profile, version);
    benchmark::DoNotOptimize(text);
    length = text->size();
  }
  state.counters["request_chars"] = static_cast<double>(length);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(length));
}

void BM_BuildSurveyQuery_Sample(benchmark::State& state) {
  SurveyAnswers answers;
  answers.first_name = "Ada";
  answers.last_name = "Lovelace";
  answers.email = "ada@example.invalid";
  answers.zip_code = "02139";
  answers.age = "36";
  answers.country = "United Kingdom";
  answers.sex = "Male";
  answers.newsletter = true;
  MemoryRegistry registry({});
  RunBuilder(state, answers, registry);
}

void BM_BuildSurveyQuery_Largest(benchmark::State& state) {
  // A space is encoded as three characters, like every byte outside the
  // unreserved set.
  const std::string field(kEditControlLimit, ' ');
  SurveyAnswers answers;
  answers.first_name = field;
  answers.last_name = field;
  answers.email = field;
  answers.zip_code = field;
  answers.age = field;
  answers.country = "Other Far East Country";
  answers.sex = "Rather Not Say";
  answers.newsletter = true;
  answers.updates = true;
  const std::string installed(kInstalledValueChars, '&');
  MemoryRegistry registry({{"Path", installed}, {"Path2", installed}});
  RunBuilder(state, answers, registry);
}

}  // namespace

BENCHMARK(BM_BuildSurveyQuery_Sample);
BENCHMARK(BM_BuildSurveyQuery_Largest)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
