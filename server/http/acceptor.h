#pragma once
// A listening socket and the one thread that accepts its connections and
// hands each to a libmicrohttpd daemon started without a listening socket
// of its own (MHD_USE_NO_LISTEN_SOCKET, with MHD_USE_ITC), after the
// connection watch has admitted it. The daemon's pool threads then wait on
// their own connections only: when every one of them also waited on the
// listening socket, each new connection woke them all, and they fought over
// the socket's lock to accept it (measured on 15 cores: two thirds of the
// server's CPU, and a sixth of the rate of 2 threads).

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "server/http/common.h"
#include "server/http/connection_watch.h"
#include "server/util/file.h"
#include "server/util/worker.h"

namespace regserver {

class Acceptor {
 public:
  // Binds `address` (reusing an address in TIME_WAIT; an IPv6 address for
  // IPv6 alone) and listens, with room for `backlog` connections not yet
  // accepted. Throws std::runtime_error with the system's text when the
  // socket cannot be made or bound.
  Acceptor(const ListenAddress& address, int backlog);
  // Stops as stop() does, then closes the socket.
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // The port bound (useful with port 0).
  uint16_t port() const { return port_; }

  // Starts the thread: each connection accepted is admitted by `watch`
  // (or closed at once) and handed to `daemon`; while the watch is full,
  // none is accepted. Both must outlive stop(). Call once. The daemon's
  // own limit of connections must never be reached (the watch keeps the
  // limit in all): libmicrohttpd 0.9.75 keeps a lock of a pool thread for
  // ever when it refuses a connection added from outside at that limit,
  // and the thread then serves nothing again.
  void start(MHD_Daemon* daemon, ConnectionWatch& watch);

  // Stops accepting, at once: the connections waiting to be accepted are
  // reset and new ones refused; those handed over are the daemon's. Waits
  // for the thread. Idempotent.
  void stop();

 private:
  void run();
  // Waits `how_long`, or less when stop() is asked.
  void pause(std::chrono::milliseconds how_long);

  UniqueFd socket_;
  uint16_t port_ = 0;
  MHD_Daemon* daemon_ = nullptr;
  ConnectionWatch* watch_ = nullptr;
  std::atomic<bool> stopping_{false};
  Worker worker_;  // last: it ends first
};

}  // namespace regserver
