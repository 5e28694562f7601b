#pragma once
// The limits of open connections kept by the public port's acceptor: in
// all, and from one client address (the TCP peer). At the limit in all the
// acceptor takes no more for a while (they wait in the kernel's queue); a
// connection past its address's share is closed as soon as it is accepted,
// before the HTTP library gives it any memory, and counted. (The library's
// own per-address limit refuses silently, so refusals could not be
// counted.) A connection holds its places from its admission until it
// closes, whichever thread starts and closes it.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "server/util/metrics.h"

namespace regserver {

// A peer's address as bytes: IPv4 (an IPv4-mapped IPv6 address too) in the
// first four, or IPv6.
struct PeerAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
  bool operator==(const PeerAddress& other) const {
    return v4 == other.v4 && bytes == other.bytes;
  }
};

// The address of `addr` (AF_INET or AF_INET6); nullopt for another family.
std::optional<PeerAddress> peer_address(const sockaddr* addr);

class ConnectionLimits {
 public:
  // At most `in_all` connections at once, and at most `per_address` (0: no
  // such limit) from one address.
  ConnectionLimits(unsigned in_all, unsigned per_address);
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // Whether `in_all` connections are admitted or open: none is to be
  // accepted now.
  bool full();

  // For a connection accepted on socket `fd` from `addr`, on the accepting
  // thread: whether it may stay (its address has room); if so, its places
  // are held for it until started() names the same socket. Places still
  // held when their socket's number is admitted again were never taken up
  // (the library closed the connection before starting it), and are given
  // back then.
  bool admit(int fd, const sockaddr* addr);
  // The connection admitted on `fd` was refused after all (the library
  // closed it): its places are given back.
  void abandon(int fd);
  // The connection on socket `fd` from `addr` has started (on any thread):
  // the places admit() held are its own until closed(); one started
  // without an admission is counted now.
  void started(int fd, const sockaddr* addr);
  // A started connection from `addr` is closing.
  void closed(const sockaddr* addr);

  // Connections refused so far for their address's share.
  uint64_t refused() const { return refused_.value(); }

 private:
  struct Hash {
    size_t operator()(const PeerAddress& a) const;
  };
  // Counts one more connection from `a` (none: not an IP peer), and one
  // fewer; mutex_ held.
  void take(const std::optional<PeerAddress>& a);
  void release(const std::optional<PeerAddress>& a);

  const unsigned in_all_, per_address_;
  std::mutex mutex_;
  unsigned open_ = 0;  // held or started
  std::unordered_map<PeerAddress, unsigned, Hash> by_address_;  // every entry above zero
  // Admitted, not yet started, by socket: the address each holds a place of.
  std::unordered_map<int, std::optional<PeerAddress>> held_;
  Counter refused_;
};

}  // namespace regserver
