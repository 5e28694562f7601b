#pragma once
// Watches the HTTP connections from their acceptance until their request
// head (request line and headers) is complete: a connection that has not
// sent its whole head within the limit is cut (its socket shut down, which
// the HTTP library then closes), however slowly it trickles bytes in. Also
// gives freed memory back to the system after a surge of connections, may
// keep the limits of connections in all and from one address
// (ConnectionLimits) for a listener that accepts on its own (Acceptor),
// and counts what it sees.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/http/connection_limits.h"
#include "server/util/worker.h"

namespace regserver {

// What the watch has seen of a listener's connections.
struct ConnectionStats {
  size_t open = 0;
  uint64_t accepted = 0;   // since start
  uint64_t refused = 0;    // past the per-address limit (when the watch keeps the limits)
  uint64_t timed_out = 0;  // closed for want of their whole head within the limit
};

class ConnectionWatch {
 public:
  // With `limits`, the watch keeps them (full(), admit()); without, the
  // HTTP library keeps its own, if any.
  explicit ConnectionWatch(std::chrono::milliseconds head_limit,
                           std::unique_ptr<ConnectionLimits> limits = nullptr);
  // Stops the watch thread.
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // Whether the limit in all is reached: none is to be accepted now
  // (never, unless the watch keeps the limits).
  bool full();
  // On the accepting thread, for a connection accepted on socket `fd` from
  // `peer`, before the HTTP library has it: whether it may stay (always,
  // unless the watch keeps the limits).
  bool admit(int fd, const sockaddr* peer);
  // The library refused a connection admitted on `fd` (and closed it).
  void abandon(int fd);
  // A connection from `peer` was started on socket `fd` (on the library's
  // thread that serves it). Returns its token, to be passed to the two
  // calls below.
  void* opened(int fd, const sockaddr* peer);
  // Its request head is complete: its deadline no longer applies.
  void head_read(void* token);
  // It is being closed (its socket still open): forgotten, token freed.
  void closed(void* token, const sockaddr* peer);

  // Connections open now, and the counts so far.
  ConnectionStats stats();

 private:
  struct Node;
  void unlink(Node* n);
  // A node for a new connection, and back for reuse; under worker_'s lock.
  Node* take_node();
  void give_back(Node* n);
  void run();

  const std::chrono::milliseconds head_limit_;
  const std::unique_ptr<ConnectionLimits> limits_;  // null: not kept here
  // Under worker_'s lock:
  Node* head_ = nullptr;  // oldest deadline first
  Node* tail_ = nullptr;
  size_t open_ = 0, peak_ = 0;
  uint64_t accepted_ = 0, timed_out_ = 0;
  // Nodes come from blocks kept for reuse (as many as were ever watched at
  // once, 48 bytes each), not from an allocation a connection: such small
  // allocations on the library's threads would lie between the
  // connections' buffers, which could then not be joined and given back to
  // the system after a surge.
  std::vector<std::unique_ptr<Node[]>> blocks_;
  Node* spare_ = nullptr;  // the free nodes, linked through next
  Worker worker_;  // last: it ends first
};

}  // namespace regserver
