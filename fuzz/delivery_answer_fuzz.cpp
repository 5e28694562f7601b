// The registration server's answer as delivery takes it: whatever the
// server sends (any bytes, any length, any status, read in pieces of any
// size), "Registered" holds the text before the first "$" of the first read
// of at most 255 bytes, up to its first NUL; nothing is stored on any status
// but 200; and the parsing never reads outside the bytes it was given.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "submit/delivery.h"
#include "tests/unit/fake_internet.h"
#include "tests/unit/fake_registry.h"

namespace {

// The result as the rule states it, worked out without the code under test.
std::string ExpectedResult(const std::string& read) {
  std::string text = read.substr(0, read.find('\0'));
  const size_t dollar = text.find('$');
  return dollar == std::string::npos ? std::string() : text.substr(0, dollar);
}

// RegistrationResult over exactly count bytes of heap, so that a read past
// them is caught by the address sanitizer.
void CheckParsing(const std::string& bytes) {
  std::unique_ptr<char[]> exact(new char[bytes.size()]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  FUZZ_CHECK_TEXT_EQ(RegistrationResult(exact.get(), bytes.size()),
                     ExpectedResult(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  InternetScript script;
  const uint8_t how = in.ConsumeIntegral<uint8_t>();
  script.status = (how & 0x80) ? in.ConsumeIntegral<uint32_t>() : 200;
  script.status_readable = (how & 0x40) == 0;
  if ((how & 0x07) == 1) script.send_error = 12029;
  if ((how & 0x07) == 2) script.read_error = 12030;
  const bool save_pending = (how & 0x08) != 0;
  script.read_delivers = (how & 0x10) ? in.ConsumeIntegralInRange<size_t>(0, 300)
                                      : SIZE_MAX;
  script.body = in.ConsumeRemainingBytesAsString();

  CheckParsing(script.body);

  const std::string body = script.body;
  const size_t delivers = script.read_delivers;
  const bool answered = script.status_readable && script.status == 200 &&
                        script.send_error == 0 && script.read_error == 0;
  FakeRegistry registry;
  FakeInternet internet(std::move(script));
  ProfileStore profile(registry);
  DeliverSurveyRequest("/ls/lsreg.asp?fname=a", save_pending,
                       DeliveryTarget{"register.test", 80}, internet, profile);

  FUZZ_CHECK(registry.open_handles == 0,
             std::to_string(registry.open_handles) + " keys left open");
  FUZZ_CHECK(registry.Has(kShimmerPath, "Registered3") == save_pending,
             "pending request stored: " +
                 std::to_string(registry.Has(kShimmerPath, "Registered3")));
  FUZZ_CHECK(registry.Has(kShimmerPath, "Registered") == answered,
             "result stored: " +
                 std::to_string(registry.Has(kShimmerPath, "Registered")) +
                 ", answered: " + std::to_string(answered));
  if (answered) {
    // One read of at most 255 bytes: a "$" further on is never seen.
    const std::string first_read =
        body.substr(0, std::min<size_t>({255, delivers}));
    FUZZ_CHECK_TEXT_EQ(registry.Raw(kShimmerPath, "Registered"),
                       ExpectedResult(first_read) + std::string(1, '\0'));
  }
  return 0;
}
