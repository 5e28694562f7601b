#include "server/registrar/server.h"

#include <microhttpd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "server/core/code.h"
#include "server/http/common.h"
#include "server/registrar/client.h"
#include "server/util/log.h"

namespace regserver {
namespace {

// The statuses this port answers with, each counted (besides the health
// paths'); the library answers some of its own (414, 431), uncounted.
constexpr unsigned kStatuses[] = {MHD_HTTP_OK, MHD_HTTP_BAD_REQUEST, MHD_HTTP_NOT_FOUND,
                                  MHD_HTTP_METHOD_NOT_ALLOWED, MHD_HTTP_INTERNAL_SERVER_ERROR,
                                  MHD_HTTP_SERVICE_UNAVAILABLE};
constexpr size_t kStatusCount = sizeof kStatuses / sizeof kStatuses[0];

// Connections the system may hold for the acceptor before it takes them.
constexpr int kBacklog = 4096;

}  // namespace

// What the callbacks reach.
struct HttpContext {
  const Settings& settings;
  Writer& writer;
  ConnectionWatch& watch;
  Counter answers[kStatusCount];  // by kStatuses
};

namespace {

using Context = HttpContext;

// Queues an answer of the registration path (or another path's 404, 405),
// counted by its status.
enum MHD_Result answer(Context& ctx, MHD_Connection* c, unsigned status, const std::string& body,
                       const Headers& headers = {}) {
  for (size_t i = 0; i < kStatusCount; ++i)
    if (kStatuses[i] == status) ctx.answers[i].add();
  return respond(c, status, body, "text/plain", headers);
}

const char kBusy[] = "Server busy; please retry later.\n";

// GET or HEAD /healthz (the process answers) and /readyz (whether the
// store answers and the writer keeps up; if not, 503 and why), for a load
// balancer or a monitor: no token, no registration value, nothing asked of
// the database.
enum MHD_Result health(Context& ctx, MHD_Connection* c, const char* method, bool ready) {
  const Headers headers = {{MHD_HTTP_HEADER_CACHE_CONTROL, "no-store"}};
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return respond(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD are allowed.\n", "text/plain",
                   {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
  if (!ready) return respond(c, MHD_HTTP_OK, "ok\n", "text/plain", headers);
  const std::optional<std::string> why = ctx.writer.not_ready();
  if (why)
    return respond(c, MHD_HTTP_SERVICE_UNAVAILABLE, "not ready: " + *why + "\n", "text/plain",
                   headers);
  return respond(c, MHD_HTTP_OK, "ready\n", "text/plain", headers);
}

enum MHD_Result handle_registration(Context& ctx, MHD_Connection* c, Exchange& ex,
                                    std::string_view query) {
  Expected<Registration> parsed = parse_registration(query);
  if (!parsed)
    return answer(ctx, c, MHD_HTTP_BAD_REQUEST, "Bad request: " + parsed.error().text + "\n");

  Sighting s;
  s.reg = std::move(*parsed);
  s.id = identity_of(s.reg);
  s.seen = static_cast<int64_t>(std::time(nullptr));

  if (auto code = ctx.writer.known_code(s.id)) {
    // Stored: answer now; the resend is counted with a later commit.
    if (!ctx.writer.count_resend(s.id, s.seen))
      return answer(ctx, c, MHD_HTTP_SERVICE_UNAVAILABLE, kBusy);
    return answer(ctx, c, MHD_HTTP_OK, *code + "$");
  }

  // Not known here: the writer looks it up and stores it if it is new (and
  // its client's rate allows); the answer comes once the registration is
  // durably committed.
  s.new_code = new_registration_code();
  std::optional<IpAddress> client = request_client(c, ctx.settings.trusted_proxies);
  Exchange* exp = &ex;
  auto ticket = std::make_shared<Ticket>([exp, c](const std::string* code) {
    if (code) answer_later(exp, c, MHD_HTTP_OK, *code + "$");
    else answer_later(exp, c, MHD_HTTP_SERVICE_UNAVAILABLE,
                      "Registration not stored in time; please retry later.\n");
  });
  ex.state = Exchange::State::kWaiting;
  MHD_suspend_connection(c);  // before the writer can answer
  if (!ctx.writer.submit(std::move(s), std::move(ticket), std::move(client)))
    answer_later(&ex, c, MHD_HTTP_SERVICE_UNAVAILABLE, kBusy);
  return MHD_YES;
}

enum MHD_Result on_request(void* cls, MHD_Connection* c, const char* /*url*/, const char* method,
                           const char* /*version*/, const char* /*upload_data*/,
                           size_t* upload_data_size, void** req_cls) {
  Context& ctx = *static_cast<Context*>(cls);
  Exchange* ex = static_cast<Exchange*>(*req_cls);
  if (!ex) return MHD_NO;  // no request line seen: cannot happen with the URI callback

  switch (ex->state) {
    case Exchange::State::kAnswered:
      return answer(ctx, c, ex->status, ex->body);
    case Exchange::State::kWaiting:
      return MHD_YES;  // spurious wake-up
    case Exchange::State::kStreaming:  // not on this port
    case Exchange::State::kNew:
      break;
  }

  // The whole head is in: the head's deadline no longer applies.
  head_complete(ctx.watch, c);

  // This port serves registrations and the health paths alone; the
  // maker's console has a listener of its own.
  const Target target = split_target(ex->uri);
  if (target.path == kHealthPath || target.path == kReadyPath) {
    *upload_data_size = 0;
    return health(ctx, c, method, target.path == kReadyPath);
  }
  if (target.path != kRegistrationPath) return answer(ctx, c, MHD_HTTP_NOT_FOUND, "Not found.\n");
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
    *upload_data_size = 0;  // any body is discarded
    return answer(ctx, c, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET is allowed.\n",
                  {{MHD_HTTP_HEADER_ALLOW, "GET"}});
  }
  if (target.query_at == std::string_view::npos)
    return answer(ctx, c, MHD_HTTP_BAD_REQUEST, "Bad request: no parameters\n");
  try {
    return handle_registration(ctx, c, *ex, std::string_view(ex->uri).substr(target.query_at));
  } catch (const std::exception& e) {
    log(LogLevel::kError, "registration failed: {}", LogText(e));
    if (ex->state != Exchange::State::kNew) return MHD_YES;  // already suspended and answered
    return answer(ctx, c, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal error.\n");
  }
}

// The public port's families: answers by status, and its connections.
void collect(Context& ctx, MetricsText& out) {
  out.family("tandrel_http_answers_total", MetricType::kCounter,
             "Answers of the public port by status (the health paths' left out).");
  for (size_t i = 0; i < kStatusCount; ++i)
    out.sample(ctx.answers[i].value(), {{"status", std::to_string(kStatuses[i])}});
  const ConnectionStats stats = ctx.watch.stats();
  out.gauge("tandrel_connections_open", "Connections open on the public port.",
            static_cast<double>(stats.open));
  out.counter("tandrel_connections_accepted_total", "Connections accepted on the public port.",
              stats.accepted);
  out.counter("tandrel_connections_refused_total",
              "Connections closed at once: their address held --max-per-address already.",
              stats.refused);
  out.counter("tandrel_connections_timed_out_total",
              "Connections closed without their whole request head within --header-timeout.",
              stats.timed_out);
}

}  // namespace

HttpServer::HttpServer(const Settings& settings, Writer& writer, MetricsRegistry& metrics)
    : settings_(settings) {
  ListenAddress address = listen_address(settings.listen, settings.port);
  unsigned threads = settings.threads ? settings.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  const unsigned connections = connections_that_fit(settings.max_connections);
  // The watch keeps the limits, at the acceptor: so that refusals for an
  // address's share are counted, and so that the library's own limit
  // (set higher, see Acceptor) is never reached.
  watch_ = std::make_unique<ConnectionWatch>(
      std::chrono::seconds(settings.header_timeout_seconds),
      std::make_unique<ConnectionLimits>(connections, settings.max_per_address));
  context_.reset(new HttpContext{settings_, writer, *watch_, {}});
  // One thread accepts and hands each connection to one of the pool's
  // threads (Acceptor): they never wait on the listening socket.
  try {
    acceptor_ = std::make_unique<Acceptor>(address, kBacklog);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("cannot listen on " + settings.listen + ":" +
                             std::to_string(settings.port) + ": " + e.what());
  }
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC |
                         MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME;
  errno = 0;
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &on_request, context_.get(),
      MHD_OPTION_THREAD_POOL_SIZE, threads,
      // Each pool thread may take every connection: the acceptor keeps
      // the limit.
      MHD_OPTION_CONNECTION_LIMIT, connections * threads,
      // Until its head is in, a connection is cut after this much silence
      // (and the watch cuts it at this much in all); after it, the request
      // is answered at once or waits suspended, where no time-out applies.
      MHD_OPTION_CONNECTION_TIMEOUT, settings.header_timeout_seconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, settings.request_bytes,
      MHD_OPTION_URI_LOG_CALLBACK, &exchange_begin, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &exchange_end, nullptr,
      MHD_OPTION_NOTIFY_CONNECTION, &watch_connection, watch_.get(),
      MHD_OPTION_END);
  if (!daemon_) {
    int err = errno;
    throw std::runtime_error("cannot serve on " + settings.listen + ":" +
                             std::to_string(settings.port) + ": " +
                             (err ? std::strerror(err) : "libmicrohttpd refused the settings"));
  }
  acceptor_->start(daemon_, *watch_);
  metrics_ = metrics.add([ctx = context_.get()](MetricsText& out) { collect(*ctx, out); });
}

HttpServer::~HttpServer() {
  metrics_.reset();
  acceptor_->stop();  // before the daemon it hands connections to
  MHD_stop_daemon(daemon_);
}

uint16_t HttpServer::port() const { return acceptor_->port(); }

void HttpServer::stop_listening() { acceptor_->stop(); }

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
