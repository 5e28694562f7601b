#pragma once
// The public HTTP side: the registration GET, and the health paths for a
// load balancer or a monitor, on libmicrohttpd's thread pool in its epoll
// mode, fed by an acceptor thread of its own, with the connection limits (in
// all and per client address) and time-outs. The maker's console has a
// listener of its own (AdminServer).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "server/http/acceptor.h"
#include "server/http/connection_watch.h"
#include "server/core/settings.h"
#include "server/registrar/writer.h"
#include "server/util/metrics.h"

struct MHD_Daemon;

namespace regserver {

struct HttpContext;

// The registration path, and the health paths: the process answers; the
// writer can be relied on (Writer::not_ready()).
constexpr std::string_view kRegistrationPath = "/ls/lsreg.asp";
constexpr std::string_view kHealthPath = "/healthz";
constexpr std::string_view kReadyPath = "/readyz";

class HttpServer {
 public:
  // Binds settings.listen:settings.port and starts serving; `writer` and
  // `metrics` (where the port's families are added) must outlive the
  // server. Raises the process's limit of open files
  // to what the connection limit needs, as far as the system allows (the
  // connection limit is lowered, with a warning, when it does not). Throws
  // std::runtime_error (with the errno text) when the address is bad or
  // cannot be bound.
  HttpServer(const Settings& settings, Writer& writer, MetricsRegistry& metrics);
  // Closes every connection and the listening socket. Call only once no
  // request is waiting for the writer (after its stop()).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound (useful with port 0).
  uint16_t port() const;

  // Stops listening: new connections are refused at once; open ones are
  // still served.
  void stop_listening();

  // Waits until no connection is open, or `limit` has passed. Returns true
  // when none is open.
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  const Settings& settings_;
  std::unique_ptr<ConnectionWatch> watch_;
  std::unique_ptr<HttpContext> context_;
  std::unique_ptr<Acceptor> acceptor_;
  MHD_Daemon* daemon_ = nullptr;
  MetricsRegistry::Source metrics_;
};

}  // namespace regserver
