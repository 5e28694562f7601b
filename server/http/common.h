#pragma once
// What both listeners (the public registration port and the maker's
// console) share on top of libmicrohttpd: one request's state, answers
// given now or later from another thread, streamed answers, the token
// check, the head time-out's watch, and the open-file limit.

#include <microhttpd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/util/byte_stream.h"
#include "server/http/connection_watch.h"

namespace regserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request, from its request line to its end.
struct Exchange {
  std::string uri;     // raw, still percent-encoded
  std::string upload;  // a POSTed body, as far as it is read
  bool upload_too_large = false;
  bool head_seen = false;  // the console has checked the head; the body follows
  enum class State {
    kNew,        // head read, not yet handled
    kWaiting,    // suspended until the writer or the desk answers
    kAnswered,   // status/type/body/headers hold the answer
    kStreaming,  // an export's first bytes are ready in `stream`
  } state = State::kNew;
  unsigned status = 0;
  std::string type;
  std::string body;
  Headers headers;                     // besides Content-Type
  std::shared_ptr<ByteStream> stream;  // kStreaming
};

// Queues an answer now (on the connection's own thread).
enum MHD_Result respond(MHD_Connection* c, unsigned status, const std::string& body,
                        const std::string& type, const Headers& headers = {});

// Sets the answer of a suspended exchange from another thread (the writer,
// the desk) and lets its connection go on: the answer is then queued on the
// connection's own thread by the request handler, as the library requires.
void answer_later(Exchange* ex, MHD_Connection* c, unsigned status, std::string body,
                  std::string type = "text/plain", Headers headers = {});

// Queues the answer of an exchange in kStreaming: its stream's bytes as they
// come, suspending the connection while there are none.
enum MHD_Result respond_stream(MHD_Connection* c, Exchange& ex);

// Compares two secrets in time independent of where they differ.
bool same_secret(std::string_view a, std::string_view b);

// The secret an Authorization header's value presents: TOKEN of
// "Bearer TOKEN", or the password of "Basic base64(user:password)" (any
// user name); the scheme in any letter case. nullopt for another scheme or
// a malformed value.
std::optional<std::string> presented_secret(std::string_view authorization);

// True when the request carries the token, as "Authorization: Bearer TOKEN"
// or as the password of Basic authentication (any user name).
bool authorized(MHD_Connection* c, const std::string& token);

// The path of a request target, also of the absolute form
// ("http://host/path?query"), and its query (after "?", or npos).
struct Target {
  std::string_view path;
  size_t query_at = std::string_view::npos;  // index in the uri of the query's first byte
};
Target split_target(std::string_view uri);

// Raises the soft limit of open files up to the hard one; returns how many
// connections fit in it besides the server's own files.
unsigned connections_that_fit(unsigned wanted);

// libmicrohttpd's request-start and request-end callbacks, keeping an
// Exchange per request.
void* exchange_begin(void* cls, const char* uri, MHD_Connection* c);
void exchange_end(void* cls, MHD_Connection* c, void** req_cls, enum MHD_RequestTerminationCode why);

// Stops a daemon listening, at once: connections not yet accepted are
// reset and new ones refused (not left waiting in the kernel's queue);
// those accepted are still served. Returns the listening socket, which the
// caller closes after MHD_stop_daemon (a daemon's thread may still hold it
// until then), or -1.
int stop_listening(MHD_Daemon* daemon);

// The address of a connection's peer (the TCP peer), or null.
const sockaddr* peer_of(MHD_Connection* c);

// libmicrohttpd's connection callback (MHD_OPTION_NOTIFY_CONNECTION, with a
// ConnectionWatch as its closure): every connection is watched from its
// acceptance, and cut when its request head is not complete within the
// watch's limit.
void watch_connection(void* cls, MHD_Connection* c, void** socket_context,
                      enum MHD_ConnectionNotificationCode code);

// The request head of `c`, a connection under `watch`, is complete: its
// deadline no longer applies.
void head_complete(ConnectionWatch& watch, MHD_Connection* c);

// The socket address of `listen`:`port` (IPv4 or IPv6). Throws
// std::runtime_error when `listen` is not an IP address.
struct ListenAddress {
  sockaddr_storage addr{};
  bool v6 = false;
};
ListenAddress listen_address(const std::string& listen, uint16_t port);

}  // namespace regserver
