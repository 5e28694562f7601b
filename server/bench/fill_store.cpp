// tandrel-bench-fill: stores registrations straight through the store's own
// batch path (not HTTP), for the benchmark's large-store figures.
//   tandrel-bench-fill (--sqlite=PATH | --postgres=URL) --count=N [--first=F] [--days=D]
// Stores registrations F (0) to N-1. Registration i has first name
// "bulk<i>", age i % 100 and the benchmark's other values (see
// registrations.lua, mode "spread"), first seen over the last D (30) days.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

#include "server/core/code.h"
#include "server/core/settings.h"
#include "server/store/open.h"
#include "server/store/store.h"

using namespace regserver;

namespace {

Registration bulk_registration(size_t i) {
  Registration r;
  r.fname = "bulk" + std::to_string(i);
  r.lname = "Bench";
  r.zip = "12345";
  r.email = "bench@example.invalid";
  r.country = i % 3 ? "United States" : "Norway";
  r.sex = "Rather Not Say";
  r.age = std::to_string(i % 100);
  r.uname = "Unregistered";
  r.reg = "0";
  r.ml = true;
  r.ver = "97";
  r.os = i % 4 ? "2000" : "98";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  DatabaseTarget target = default_settings().database;  // the server's time-out and reserve
  target.sqlite_path.clear();
  size_t count = 0, first = 0;
  int64_t days = 30;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sqlite=", 9) == 0) target.sqlite_path = argv[i] + 9;
    else if (std::strncmp(argv[i], "--postgres=", 11) == 0) target.postgres_url = argv[i] + 11;
    else if (std::strncmp(argv[i], "--count=", 8) == 0) count = std::strtoull(argv[i] + 8, nullptr, 10);
    else if (std::strncmp(argv[i], "--first=", 8) == 0) first = std::strtoull(argv[i] + 8, nullptr, 10);
    else if (std::strncmp(argv[i], "--days=", 7) == 0) days = std::strtoll(argv[i] + 7, nullptr, 10);
    else usage = true;
  }
  if (usage || first >= count || days < 1 ||
      (target.sqlite_path.empty() && target.postgres_url.empty())) {
    std::fprintf(stderr, "usage: tandrel-bench-fill (--sqlite=PATH | --postgres=URL) --count=N"
                         " [--first=F < N] [--days=D >= 1]\n");
    return 2;
  }
  const auto begin = std::chrono::steady_clock::now();
  try {
    // In identity order overall, so that the identity index grows at its
    // end instead of being rewritten page by page.
    std::vector<Identity> ids(count);
    for (size_t i = first; i < count; ++i) ids[i] = identity_of(bulk_registration(i));
    std::vector<size_t> order(count - first);
    std::iota(order.begin(), order.end(), first);
    std::sort(order.begin(), order.end(),
              [&ids](size_t a, size_t b) { return identity_less(ids[a], ids[b]); });

    auto store = open_store_writer(target);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    constexpr size_t kBatch = 50000;
    for (size_t at = 0; at < order.size(); at += kBatch) {
      std::vector<Sighting> batch;
      for (size_t k = at; k < std::min(order.size(), at + kBatch); ++k) {
        const size_t i = order[k];
        Sighting s;
        s.reg = bulk_registration(i);
        s.id = ids[i];
        s.new_code = new_registration_code();
        s.seen = now - static_cast<int64_t>((i * 7919) % static_cast<size_t>(days * 86400));
        batch.push_back(std::move(s));
      }
      store->record(batch, {});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tandrel-bench-fill: %s\n", e.what());
    return 1;
  }
  std::printf("stored %zu registrations in %.1f s\n", count - first,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  return 0;
}
