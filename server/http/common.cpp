#include "server/http/common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "server/util/log.h"

namespace regserver {
namespace {

// Bytes an exported stream hands the library at a time.
constexpr size_t kStreamBlockBytes = 64 * 1024;

// The HTTP side of a stream: reads it, suspending the connection while it is
// empty (the producer resumes it).
struct StreamReader {
  std::shared_ptr<ByteStream> stream;
  MHD_Connection* connection;
};

ssize_t read_stream(void* cls, uint64_t /*pos*/, char* buf, size_t max) {
  auto* reader = static_cast<StreamReader*>(cls);
  const ByteStream::Read read = reader->stream->read(buf, max);
  switch (read.state) {
    case ByteStream::Read::State::kBytes:
      return static_cast<ssize_t>(read.bytes);
    case ByteStream::Read::State::kWait:
      MHD_suspend_connection(reader->connection);
      return 0;
    case ByteStream::Read::State::kEnd:
      return MHD_CONTENT_READER_END_OF_STREAM;
    case ByteStream::Read::State::kBroken:
      break;
  }
  return MHD_CONTENT_READER_END_WITH_ERROR;
}

void free_stream(void* cls) {
  auto* reader = static_cast<StreamReader*>(cls);
  reader->stream->cancel();
  delete reader;
}

enum MHD_Result queue(MHD_Connection* c, unsigned status, MHD_Response* r, const std::string& type,
                      const Headers& headers) {
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
  for (const auto& [name, value] : headers) MHD_add_response_header(r, name.c_str(), value.c_str());
  enum MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

}  // namespace

enum MHD_Result respond(MHD_Connection* c, unsigned status, const std::string& body,
                        const std::string& type, const Headers& headers) {
  return queue(c, status,
               MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                               MHD_RESPMEM_MUST_COPY),
               type, headers);
}

void answer_later(Exchange* ex, MHD_Connection* c, unsigned status, std::string body,
                  std::string type, Headers headers) {
  ex->status = status;
  ex->body = std::move(body);
  ex->type = std::move(type);
  ex->headers = std::move(headers);
  ex->state = Exchange::State::kAnswered;
  MHD_resume_connection(c);
}

enum MHD_Result respond_stream(MHD_Connection* c, Exchange& ex) {
  auto* reader = new StreamReader{ex.stream, c};
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlockBytes,
                                                      &read_stream, reader, &free_stream);
  if (!r) {
    free_stream(reader);
    return MHD_NO;
  }
  return queue(c, ex.status ? ex.status : MHD_HTTP_OK, r, ex.type, ex.headers);
}

bool same_secret(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1 || la != lb)
    return false;
  return CRYPTO_memcmp(da, db, la) == 0;
}

std::optional<std::string> presented_secret(std::string_view authorization) {
  // credentials = auth-scheme 1*SP token68; the scheme in any letter case.
  const size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = authorization.substr(0, space);
  std::string_view rest = authorization.substr(space);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  auto is = [scheme](std::string_view name) {
    return scheme.size() == name.size() && strncasecmp(scheme.data(), name.data(), name.size()) == 0;
  };
  if (is("Bearer")) return std::string(rest);
  if (!is("Basic") || rest.size() % 4 != 0) return std::nullopt;
  // base64("user:password"); any user name.
  std::string plain(rest.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(plain.data()),
                                reinterpret_cast<const unsigned char*>(rest.data()),
                                static_cast<int>(rest.size()));
  if (n < 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < rest.size() && rest[rest.size() - 1 - padding] == '=') ++padding;
  plain.resize(static_cast<size_t>(n) - padding);
  const size_t colon = plain.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return plain.substr(colon + 1);
}

bool authorized(MHD_Connection* c, const std::string& token) {
  const char* header = MHD_lookup_connection_value(c, MHD_HEADER_KIND,
                                                   MHD_HTTP_HEADER_AUTHORIZATION);
  if (!header || token.empty()) return false;
  const std::optional<std::string> secret = presented_secret(header);
  return secret && same_secret(*secret, token);
}

Target split_target(std::string_view uri) {
  size_t start = 0;
  // Absolute form ("http://host/path?query"), which HTTP servers must accept.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (uri.size() >= scheme.size() && strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) {
      const size_t slash = uri.find('/', scheme.size());
      start = slash == std::string_view::npos ? uri.size() : slash;
    }
  }
  Target t;
  const size_t mark = uri.find('?', start);
  t.path = start == uri.size() ? std::string_view("/") : uri.substr(start, mark - start);
  if (mark != std::string_view::npos) t.query_at = mark + 1;
  return t;
}

unsigned connections_that_fit(unsigned wanted) {
  constexpr rlim_t kOwnFiles = 256;  // database, logs, epoll and signalling descriptors
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return wanted;
  const rlim_t need = static_cast<rlim_t>(wanted) + kOwnFiles;
  if (lim.rlim_cur < need) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? need : std::min(need, lim.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur >= need) return wanted;
  const unsigned fit = lim.rlim_cur > kOwnFiles + 16 ? static_cast<unsigned>(lim.rlim_cur - kOwnFiles)
                                                     : 16;
  log(LogLevel::kWarning,
      "the open-file limit ({}) allows {} connections, not {}; raise it (ulimit -n) for more",
      static_cast<unsigned long long>(lim.rlim_cur), fit, wanted);
  return fit;
}

void* exchange_begin(void* /*cls*/, const char* uri, MHD_Connection* /*c*/) {
  auto* ex = new (std::nothrow) Exchange;
  if (ex && uri) ex->uri = uri;
  return ex;
}

void exchange_end(void* /*cls*/, MHD_Connection* /*c*/, void** req_cls,
                  enum MHD_RequestTerminationCode /*why*/) {
  auto* ex = static_cast<Exchange*>(*req_cls);
  if (ex && ex->stream) ex->stream->cancel();
  delete ex;
  *req_cls = nullptr;
}

const sockaddr* peer_of(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return info ? info->client_addr : nullptr;
}

void watch_connection(void* cls, MHD_Connection* c, void** socket_context,
                      enum MHD_ConnectionNotificationCode code) {
  auto& watch = *static_cast<ConnectionWatch*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socket_context = watch.opened(info ? info->connect_fd : -1, peer_of(c));
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    watch.closed(*socket_context, peer_of(c));
    *socket_context = nullptr;
  }
}

void head_complete(ConnectionWatch& watch, MHD_Connection* c) {
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
    watch.head_read(info->socket_context);
}

ListenAddress listen_address(const std::string& listen, uint16_t port) {
  ListenAddress out;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out.addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
  if (inet_pton(AF_INET, listen.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, listen.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    out.v6 = true;
  } else {
    throw std::runtime_error("not an IP address: " + listen);
  }
  return out;
}

int stop_listening(MHD_Daemon* daemon) {
  const MHD_socket fd = MHD_quiesce_daemon(daemon);
  if (fd == MHD_INVALID_SOCKET) return -1;
  // The daemon no longer accepts from it; shutting it down ends its
  // listening state (Linux), which resets what waits in its backlog. The
  // descriptor itself stays valid until the daemon has stopped.
  ::shutdown(fd, SHUT_RDWR);
  return fd;
}

}  // namespace regserver
