#pragma once
// A bounded cache of recent registration codes by identity, shared by the
// HTTP threads (look-ups) and the writer (insertions).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/core/registration.h"

namespace regserver {

struct IdentityHash {
  size_t operator()(const Identity& id) const {
    size_t h;
    static_assert(sizeof h <= sizeof id);
    std::memcpy(&h, id.data(), sizeof h);  // the identity is already a uniform hash
    return h;
  }
};

class CodeCache {
 public:
  // Holds at most `capacity` codes (0: none).
  explicit CodeCache(size_t capacity);
  CodeCache(const CodeCache&) = delete;
  CodeCache& operator=(const CodeCache&) = delete;

  // The code cached for `id`, or nullopt. Marks the entry as used.
  std::optional<std::string> find(const Identity& id);

  // Caches `code` for `id`. When full, the oldest entry not used since it was
  // last passed over goes (second chance). A code not of the usual 19
  // characters is not cached.
  void put(const Identity& id, const std::string& code);

  // Drops the code cached for `id`, if any (its registration was deleted:
  // a later sighting must be looked up).
  void forget(const Identity& id);

  size_t size() const;

  // Look-ups so far that found a code, and that did not.
  struct Lookups {
    uint64_t hits = 0, misses = 0;
  };
  Lookups lookups() const;

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kCodeLength = 19;  // XXXX-XXXX-XXXX-XXXX
  struct Entry {
    std::array<char, kCodeLength> code;
    bool used = false;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<Identity, Entry, IdentityHash> map;
    std::deque<Identity> order;  // oldest first; may name forgotten ones
    // Counted under the mutex, read without it.
    std::atomic<uint64_t> hits{0}, misses{0};
  };
  Shard& shard_of(const Identity& id) { return shards_[id[31] % kShards]; }

  size_t per_shard_;
  std::array<Shard, kShards> shards_;
};

}  // namespace regserver
