#include "server/http/acceptor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "server/util/log.h"

namespace regserver {
namespace {

// How long the thread pauses when the system has no room for another
// socket, and when the limit of connections in all is reached (the
// connections wait in the backlog meanwhile).
constexpr auto kOutOfRoomPause = std::chrono::milliseconds(10);
constexpr auto kFullPause = std::chrono::milliseconds(5);

std::runtime_error system_error(const char* what, int err) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(err));
}

// accept()'s errors that are a connection's own (Linux passes a pending
// network error of the new connection on): the next one is accepted at once.
bool connection_error(int err) {
  switch (err) {
    case EAGAIN: case EINTR: case ECONNABORTED: case EPERM: case EPROTO: case ENOPROTOOPT:
    case ENETDOWN: case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH: case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

}  // namespace

Acceptor::Acceptor(const ListenAddress& address, int backlog) {
  const int family = address.v6 ? AF_INET6 : AF_INET;
  socket_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_) throw system_error("cannot make a socket", errno);
  const int on = 1;
  // A restart binds again while the last run's connections are in TIME_WAIT.
  if (setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    throw system_error("cannot set SO_REUSEADDR", errno);
  if (address.v6 && setsockopt(socket_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    throw system_error("cannot set IPV6_V6ONLY", errno);
  const socklen_t size = address.v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address.addr), size) != 0)
    throw system_error("cannot bind", errno);
  if (listen(socket_.get(), backlog) != 0) throw system_error("cannot listen", errno);
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  if (getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0)
    throw system_error("cannot read the bound address", errno);
  port_ = ntohs(address.v6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                           : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

Acceptor::~Acceptor() { stop(); }

void Acceptor::start(MHD_Daemon* daemon, ConnectionWatch& watch) {
  daemon_ = daemon;
  watch_ = &watch;
  worker_.start("acceptor", [this] { run(); });
}

void Acceptor::stop() {
  if (!stopping_.exchange(true)) {
    // Ends the socket's listening state (Linux): the accept under way
    // returns, and what waits in the backlog is reset.
    ::shutdown(socket_.get(), SHUT_RDWR);
  }
  worker_.stop();
}

void Acceptor::pause(std::chrono::milliseconds how_long) {
  Worker::Lock lock = worker_.lock();
  worker_.wait(lock, [] { return false; }, Worker::Clock::now() + how_long);
}

void Acceptor::run() {
  bool out_of_room = false;  // said once a spell
  for (;;) {
    if (stopping_) return;
    if (watch_->full()) {
      pause(kFullPause);
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = accept4(socket_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (stopping_) return;
      if (connection_error(err)) continue;
      if (!out_of_room)
        log(LogLevel::kWarning, "cannot accept connections ({}); trying again",
            LogText::error(std::strerror(err)));
      out_of_room = true;
      pause(kOutOfRoomPause);
      continue;
    }
    out_of_room = false;
    const auto* addr = reinterpret_cast<const sockaddr*>(&peer);
    if (!watch_->admit(fd, addr)) {
      ::close(fd);
      continue;
    }
    // The library closes the socket itself when it refuses it (out of
    // memory).
    if (MHD_add_connection(daemon_, fd, addr, peer_size) != MHD_YES) watch_->abandon(fd);
  }
}

}  // namespace regserver
