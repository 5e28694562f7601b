#include "server/registrar/code_cache.h"

namespace regserver {

CodeCache::CodeCache(size_t capacity)
    : per_shard_(capacity == 0 ? 0 : (capacity + kShards - 1) / kShards),
      slots_per_shard_(per_shard_ + per_shard_ / 4 + 1) {}

size_t CodeCache::home(const Identity& id, size_t n) {
  uint64_t h;
  std::memcpy(&h, id.data(), sizeof h);  // the identity is already a uniform hash
  return static_cast<size_t>((static_cast<unsigned __int128>(h) * n) >> 64);
}

size_t CodeCache::slot_of(const Shard& s, const Identity& id) {
  const size_t n = s.slots.size();
  size_t i = home(id, n);
  while (s.slots[i].state != kEmpty && s.slots[i].id != id) i = i + 1 == n ? 0 : i + 1;
  return i;
}

void CodeCache::erase(Shard& s, size_t i) {
  const size_t n = s.slots.size();
  for (size_t j = i;;) {
    j = j + 1 == n ? 0 : j + 1;
    if (s.slots[j].state == kEmpty) break;
    // The code at j may fill the hole at i unless its search begins after
    // i (cyclically, up to j): it would no longer be found.
    const size_t k = home(s.slots[j].id, n);
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    s.slots[i] = s.slots[j];
    i = j;
  }
  s.slots[i].state = kEmpty;
  --s.count;
}

void CodeCache::evict(Shard& s) {
  // Bounded passes: every slot passed over loses its mark, so the second
  // round always finds one to drop.
  for (;;) {
    Slot& slot = s.slots[s.hand];
    if (slot.state == kKept) {
      erase(s, s.hand);  // the hand stays: the slot now holds the next one
      return;
    }
    if (slot.state == kUsed) slot.state = kKept;
    s.hand = s.hand + 1 == s.slots.size() ? 0 : s.hand + 1;
  }
}

std::optional<std::string> CodeCache::find(const Identity& id) {
  Shard& s = shard_of(id);
  std::lock_guard lock(s.mutex);
  Slot* slot = nullptr;
  if (!s.slots.empty()) {
    Slot& candidate = s.slots[slot_of(s, id)];
    if (candidate.state != kEmpty) slot = &candidate;
  }
  if (!slot) {
    s.misses.store(s.misses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return std::nullopt;
  }
  s.hits.store(s.hits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  slot->state = kUsed;
  return std::string(slot->code.data(), kCodeLength);
}

void CodeCache::put(const Identity& id, const std::string& code) {
  if (per_shard_ == 0 || code.size() != kCodeLength) return;
  Shard& s = shard_of(id);
  std::lock_guard lock(s.mutex);
  if (s.slots.empty()) s.slots.resize(slots_per_shard_);
  size_t i = slot_of(s, id);
  if (s.slots[i].state == kEmpty && s.count == per_shard_) {
    evict(s);
    i = slot_of(s, id);  // the eviction may have moved slots
  }
  Slot& slot = s.slots[i];
  if (slot.state == kEmpty) ++s.count;
  slot.id = id;
  std::memcpy(slot.code.data(), code.data(), kCodeLength);
  slot.state = kKept;
}

void CodeCache::forget(const Identity& id) {
  Shard& s = shard_of(id);
  std::lock_guard lock(s.mutex);
  if (s.slots.empty()) return;
  const size_t i = slot_of(s, id);
  if (s.slots[i].state != kEmpty) erase(s, i);
}

size_t CodeCache::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    n += s.count;
  }
  return n;
}

CodeCache::Lookups CodeCache::lookups() const {
  Lookups n;
  for (const Shard& s : shards_) {
    n.hits += s.hits.load(std::memory_order_relaxed);
    n.misses += s.misses.load(std::memory_order_relaxed);
  }
  return n;
}

}  // namespace regserver
