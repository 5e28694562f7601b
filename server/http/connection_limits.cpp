#include "server/http/connection_limits.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace regserver {
std::optional<PeerAddress> peer_address(const sockaddr* addr) {
  if (!addr) return std::nullopt;
  PeerAddress p;
  if (addr->sa_family == AF_INET) {
    std::memcpy(p.bytes.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    p.v4 = true;
    return p;
  }
  if (addr->sa_family != AF_INET6) return std::nullopt;
  const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  std::memcpy(p.bytes.data(), &a6, 16);
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memmove(p.bytes.data(), p.bytes.data() + 12, 4);
    std::fill(p.bytes.begin() + 4, p.bytes.end(), 0);
    p.v4 = true;
  }
  return p;
}

size_t ConnectionLimits::Hash::operator()(const PeerAddress& a) const {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : a.bytes) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h ^ (a.v4 ? 1u : 0u));
}

ConnectionLimits::ConnectionLimits(unsigned in_all, unsigned per_address)
    : in_all_(in_all), per_address_(per_address) {}

void ConnectionLimits::take(const std::optional<PeerAddress>& a) {
  ++open_;
  if (a) ++by_address_[*a];
}

void ConnectionLimits::release(const std::optional<PeerAddress>& a) {
  if (open_ > 0) --open_;
  if (!a) return;
  auto it = by_address_.find(*a);
  if (it == by_address_.end()) return;
  if (--it->second == 0) by_address_.erase(it);
}

bool ConnectionLimits::full() {
  std::lock_guard lock(mutex_);
  return open_ >= in_all_;
}

bool ConnectionLimits::admit(int fd, const sockaddr* addr) {
  const std::optional<PeerAddress> a = peer_address(addr);
  std::lock_guard lock(mutex_);
  // The socket's number is free again: places still held for it were
  // never taken up.
  auto stale = held_.find(fd);
  if (stale != held_.end()) {
    release(stale->second);
    held_.erase(stale);
  }
  if (a && per_address_ > 0) {
    auto it = by_address_.find(*a);
    if (it != by_address_.end() && it->second >= per_address_) {
      refused_.add();
      return false;
    }
  }
  take(a);
  held_.emplace(fd, a);
  return true;
}

void ConnectionLimits::abandon(int fd) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(fd);
  if (it == held_.end()) return;
  release(it->second);
  held_.erase(it);
}

void ConnectionLimits::started(int fd, const sockaddr* addr) {
  const std::optional<PeerAddress> a = peer_address(addr);
  std::lock_guard lock(mutex_);
  auto it = held_.find(fd);
  if (it != held_.end() && it->second == a) {
    held_.erase(it);  // the held places are now the connection's
    return;
  }
  take(a);  // started without an admission: counted now
}

void ConnectionLimits::closed(const sockaddr* addr) {
  const std::optional<PeerAddress> a = peer_address(addr);
  std::lock_guard lock(mutex_);
  release(a);
}

}  // namespace regserver
