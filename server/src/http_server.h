#pragma once
// The HTTP side: the registration GET, the maker's page and CSV export, on
// libmicrohttpd's thread pool.

#include <chrono>
#include <cstdint>
#include <memory>

#include "server/src/settings.h"
#include "server/src/writer.h"

struct MHD_Daemon;

namespace regserver {

struct HttpContext;

// Paths served.
constexpr const char* kRegistrationPath = "/ls/lsreg.asp";
constexpr const char* kAdminPath = "/admin";
constexpr const char* kExportPath = "/admin/registrations.csv";

class HttpServer {
 public:
  // Binds settings.listen:settings.port and starts serving; `writer` must
  // outlive the server. Throws std::runtime_error (with the errno text) when
  // the address is bad or cannot be bound.
  HttpServer(const Settings& settings, Writer& writer);
  // Closes every connection and the listening socket. Call only once no
  // registration is waiting for the writer (after Writer::stop()).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound (useful with port 0).
  uint16_t port() const;

  // Stops accepting new connections; open ones are still served.
  void quiesce();

  // Waits until no connection is open, or `limit` has passed. Returns true
  // when none is open.
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  const Settings& settings_;
  Writer& writer_;
  std::unique_ptr<HttpContext> context_;
  MHD_Daemon* daemon_ = nullptr;
  int quiesced_socket_ = -1;
};

}  // namespace regserver
