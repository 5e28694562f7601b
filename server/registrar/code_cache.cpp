#include "server/registrar/code_cache.h"

namespace regserver {

CodeCache::CodeCache(size_t capacity)
    : per_shard_(capacity == 0 ? 0 : (capacity + kShards - 1) / kShards) {}

std::optional<std::string> CodeCache::find(const Identity& id) {
  Shard& s = shard_of(id);
  std::lock_guard lock(s.mutex);
  auto it = s.map.find(id);
  if (it == s.map.end()) {
    s.misses.store(s.misses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return std::nullopt;
  }
  s.hits.store(s.hits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  it->second.used = true;
  return std::string(it->second.code.data(), kCodeLength);
}

void CodeCache::put(const Identity& id, const std::string& code) {
  if (per_shard_ == 0 || code.size() != kCodeLength) return;
  Shard& s = shard_of(id);
  std::lock_guard lock(s.mutex);
  Entry e;
  std::memcpy(e.code.data(), code.data(), kCodeLength);
  auto [it, fresh] = s.map.try_emplace(id, e);
  if (!fresh) {
    it->second = e;
    return;
  }
  s.order.push_back(id);
  // Bounded passes: every entry passed over loses its mark, so the second
  // round always finds one to drop.
  while (s.map.size() > per_shard_) {
    Identity oldest = s.order.front();
    s.order.pop_front();
    auto victim = s.map.find(oldest);
    if (victim == s.map.end()) continue;  // forgotten since
    if (victim->second.used) {
      victim->second.used = false;
      s.order.push_back(oldest);
    } else {
      s.map.erase(victim);
    }
  }
}

void CodeCache::forget(const Identity& id) {
  Shard& s = shard_of(id);
  std::lock_guard lock(s.mutex);
  // Its place in `order` stays, and is passed over when reached.
  s.map.erase(id);
}

size_t CodeCache::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    n += s.map.size();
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
