#pragma once
// A bounded cache of recent registration codes by identity, shared by the
// HTTP threads (look-ups) and the writer (insertions).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  enum : uint8_t { kEmpty = 0, kKept, kUsed };  // kUsed: found since last passed over
  // One place of a shard's table (open addressing, linear probing): 52
  // bytes a code, where a node of a hash map and its place in a queue took
  // about 120.
  struct Slot {
    Identity id;
    std::array<char, kCodeLength> code;
    uint8_t state = kEmpty;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::vector<Slot> slots;  // made at the first put
    size_t count = 0;         // slots that hold a code
    size_t hand = 0;          // the next slot the eviction passes over
    // Counted under the mutex, read without it.
    std::atomic<uint64_t> hits{0}, misses{0};
  };
  Shard& shard_of(const Identity& id) { return shards_[id[31] % kShards]; }
  // The slot where `id`'s search begins, in a table of `n`.
  static size_t home(const Identity& id, size_t n);
  // The slot holding `id`, or the empty one where its search ends (the
  // table is never full). `s.slots` made.
  static size_t slot_of(const Shard& s, const Identity& id);
  // Empties slot `i`, moving the slots after it back where their searches
  // need them.
  static void erase(Shard& s, size_t i);
  // Drops one code: the first the hand reaches that was not found since it
  // was last passed over (those it passes lose their mark).
  static void evict(Shard& s);

  size_t per_shard_;
  size_t slots_per_shard_;  // per_shard_ and a fifth of it free
  std::array<Shard, kShards> shards_;
};

}  // namespace regserver
