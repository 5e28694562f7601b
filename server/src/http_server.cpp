#include "server/src/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "server/src/charts.h"
#include "server/src/code.h"
#include "server/src/csv.h"

namespace regserver {

// What the callbacks reach.
struct HttpContext {
  const Settings& settings;
  Writer& writer;
};

namespace {

using Context = HttpContext;

// One request, from its request line to its end.
struct Exchange {
  std::string uri;  // raw, still percent-encoded
  enum class State { kNew, kWaiting, kAnswered } state = State::kNew;
  unsigned status = 0;
  std::string body;
};


enum MHD_Result respond(MHD_Connection* c, unsigned status, const std::string& body,
                        const char* type, const char* extra_name = nullptr,
                        const char* extra_value = nullptr) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (extra_name) MHD_add_response_header(r, extra_name, extra_value);
  enum MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

enum MHD_Result respond_text(MHD_Connection* c, unsigned status, const std::string& body) {
  return respond(c, status, body, "text/plain");
}

// Compares two secrets in time independent of where they differ.
bool same_secret(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1 || la != lb)
    return false;
  return CRYPTO_memcmp(da, db, la) == 0;
}

// True when the request carries the token, as "Authorization: Bearer TOKEN"
// or as the password of Basic authentication (any user name).
bool authorized(MHD_Connection* c, const std::string& token) {
  const char* header = MHD_lookup_connection_value(c, MHD_HEADER_KIND,
                                                   MHD_HTTP_HEADER_AUTHORIZATION);
  if (!header || token.empty()) return false;
  std::string_view h(header);
  if (h.substr(0, 7) == "Bearer ") return same_secret(h.substr(7), token);
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(c, &password);
  bool ok = password && same_secret(password, token);
  if (user) MHD_free(user);
  if (password) MHD_free(password);
  return ok;
}

enum MHD_Result handle_registration(Context& ctx, MHD_Connection* c, Exchange& ex,
                                    std::string_view query) {
  auto parsed = parse_registration(query);
  if (auto* err = std::get_if<QueryError>(&parsed))
    return respond_text(c, MHD_HTTP_BAD_REQUEST, "Bad request: " + err->reason + "\n");

  Sighting s;
  s.reg = std::move(std::get<Registration>(parsed));
  s.id = identity_of(s.reg);
  s.seen = static_cast<int64_t>(std::time(nullptr));

  if (auto code = ctx.writer.known_code(s.id)) {
    // Already committed: answer now; the resend is counted with a later batch.
    ctx.writer.note_resend(std::move(s));
    return respond_text(c, MHD_HTTP_OK, *code + "$");
  }

  // New (or not cached): answer once the registration is durably committed.
  s.new_code = new_registration_code();
  ex.state = Exchange::State::kWaiting;
  MHD_suspend_connection(c);
  Exchange* exp = &ex;
  bool queued = ctx.writer.submit(std::move(s), [exp, c](const std::string* code) {
    if (code) {
      exp->status = MHD_HTTP_OK;
      exp->body = *code + "$";
    } else {
      exp->status = MHD_HTTP_INTERNAL_SERVER_ERROR;
      exp->body = "Registration could not be stored; please retry later.\n";
    }
    exp->state = Exchange::State::kAnswered;
    MHD_resume_connection(c);
  });
  if (!queued) {
    ex.status = MHD_HTTP_SERVICE_UNAVAILABLE;
    ex.body = "Server busy; please retry later.\n";
    ex.state = Exchange::State::kAnswered;
    MHD_resume_connection(c);
  }
  return MHD_YES;
}

enum MHD_Result handle_admin(Context& ctx, MHD_Connection* c, bool csv) {
  if (ctx.settings.token.empty())
    return respond_text(c, MHD_HTTP_FORBIDDEN, "The maker's view is disabled: no token is set.\n");
  if (!authorized(c, ctx.settings.token))
    return respond(c, MHD_HTTP_UNAUTHORIZED, "A valid token is required.\n", "text/plain",
                   MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"registrations\"");
  try {
    auto store = open_store(ctx.settings.database, false);
    if (csv) {
      std::string out = csv_header();
      store->for_each_registration([&out](const StoredRegistration& r) { out += csv_line(r); });
      MHD_Response* r = MHD_create_response_from_buffer(out.size(), out.data(),
                                                        MHD_RESPMEM_MUST_COPY);
      if (!r) return MHD_NO;
      std::string type = "text/csv; charset=" + ctx.settings.charset;
      MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
      MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_DISPOSITION,
                              "attachment; filename=\"registrations.csv\"");
      MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
      enum MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
      MHD_destroy_response(r);
      return ok;
    }
    const int64_t today = static_cast<int64_t>(std::time(nullptr)) / 86400;
    Summary sum = store->summarize(today - kChartDays + 1);
    std::string type = "text/html; charset=" + ctx.settings.charset;
    return respond(c, MHD_HTTP_OK, render_admin_page(sum, today, ctx.settings.charset),
                   type.c_str(), MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tandrel-server: reading registrations failed: %s\n", e.what());
    return respond_text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "Registrations cannot be read now.\n");
  }
}

enum MHD_Result on_request(void* cls, MHD_Connection* c, const char* /*url*/, const char* method,
                           const char* /*version*/, const char* /*upload_data*/,
                           size_t* upload_data_size, void** req_cls) {
  Context& ctx = *static_cast<Context*>(cls);
  Exchange* ex = static_cast<Exchange*>(*req_cls);
  if (!ex) return MHD_NO;  // no request line seen: cannot happen with the URI callback

  if (ex->state == Exchange::State::kAnswered)
    return respond_text(c, ex->status, ex->body);
  if (ex->state == Exchange::State::kWaiting) return MHD_YES;  // spurious wake-up

  std::string_view uri = ex->uri;
  // Absolute form ("http://host/path?query"), which HTTP servers must accept.
  if (uri.size() >= 7 && strncasecmp(uri.data(), "http://", 7) == 0) {
    const size_t slash = uri.find('/', 7);
    uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
  }
  const size_t mark = uri.find('?');
  const std::string_view path = uri.substr(0, mark);
  const bool is_registration = path == kRegistrationPath;
  const bool is_admin = path == kAdminPath || path == "/admin/";
  const bool is_export = path == kExportPath;
  if (!is_registration && !is_admin && !is_export)
    return respond_text(c, MHD_HTTP_NOT_FOUND, "Not found.\n");
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
    *upload_data_size = 0;  // any body is discarded
    return respond(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET is allowed.\n", "text/plain",
                   MHD_HTTP_HEADER_ALLOW, "GET");
  }
  if (is_registration) {
    if (mark == std::string_view::npos)
      return respond_text(c, MHD_HTTP_BAD_REQUEST, "Bad request: no parameters\n");
    try {
      return handle_registration(ctx, c, *ex, uri.substr(mark + 1));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tandrel-server: registration failed: %s\n", e.what());
      return respond_text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal error.\n");
    }
  }
  return handle_admin(ctx, c, is_export);
}

void* on_uri(void* /*cls*/, const char* uri, MHD_Connection* /*c*/) {
  auto* ex = new (std::nothrow) Exchange;
  if (ex && uri) ex->uri = uri;
  return ex;
}

void on_completed(void* /*cls*/, MHD_Connection* /*c*/, void** req_cls,
                  enum MHD_RequestTerminationCode /*why*/) {
  delete static_cast<Exchange*>(*req_cls);
  *req_cls = nullptr;
}

}  // namespace

HttpServer::HttpServer(const Settings& settings, Writer& writer)
    : settings_(settings), writer_(writer) {
  sockaddr_storage addr{};
  bool v6 = false;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, settings.listen.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(settings.port);
  } else if (inet_pton(AF_INET6, settings.listen.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(settings.port);
    v6 = true;
  } else {
    throw std::runtime_error("not an IP address: " + settings.listen);
  }

  unsigned threads = settings.threads ? settings.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  context_ = std::make_unique<HttpContext>(HttpContext{settings_, writer_});
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                   (v6 ? MHD_USE_IPv6 : 0);
  errno = 0;
  daemon_ = MHD_start_daemon(
      flags, settings.port, nullptr, nullptr, &on_request, context_.get(),
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
      MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_LIMIT, settings.max_connections,
      MHD_OPTION_CONNECTION_TIMEOUT, settings.timeout_seconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, settings.request_bytes,
      MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u,
      MHD_OPTION_URI_LOG_CALLBACK, &on_uri, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr,
      MHD_OPTION_END);
  if (!daemon_) {
    int err = errno;
    throw std::runtime_error("cannot listen on " + settings.listen + ":" +
                             std::to_string(settings.port) + ": " +
                             (err ? std::strerror(err) : "libmicrohttpd refused the settings"));
  }
}

HttpServer::~HttpServer() {
  MHD_stop_daemon(daemon_);
  if (quiesced_socket_ >= 0) close(quiesced_socket_);
}

uint16_t HttpServer::port() const {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : 0;
}

void HttpServer::quiesce() {
  if (quiesced_socket_ < 0) quiesced_socket_ = MHD_quiesce_daemon(daemon_);
}

bool HttpServer::wait_idle(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    if (!info || info->num_connections == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace regserver
