#include "submit/delivery.h"

#include <cstring>

namespace {

constexpr const char kAgent[] = "My Session";
constexpr uint32_t kContext = 1;
constexpr uint32_t kStatusOk = 200;

// WinINet's documented defaults for the connect, send and receive time-outs
// (60 s, 30 s, 30 s), set explicitly: a WinINet that keeps none of its own
// (Wine's has no send or receive time-out) would wait for a server that
// accepts and never answers for as long as the server keeps the connection.
// With them such a wait ends everywhere as on Windows: with an internet
// failure, shown like any other.
struct Timeout {
  uint32_t option;
  uint32_t milliseconds;
};
constexpr Timeout kTimeouts[] = {
    {kInternetOptionConnectTimeout, 60000},
    {kInternetOptionSendTimeout, 30000},
    {kInternetOptionReceiveTimeout, 30000},
};

// Sets the time-outs on a session or a connection. An option the platform
// refuses keeps the platform's own value: nothing else depends on it.
template <typename Handle>
void SetTimeouts(Handle& handle) {
  for (const Timeout& timeout : kTimeouts) {
    handle.SetOption(timeout.option, timeout.milliseconds);
  }
}

// Closes the session on every way out, as the session object's owner must.
class SessionCloser {
 public:
  explicit SessionCloser(InternetSession& session) : session_(session) {}
  ~SessionCloser() { session_.Close(); }
  SessionCloser(const SessionCloser&) = delete;
  SessionCloser& operator=(const SessionCloser&) = delete;

 private:
  InternetSession& session_;
};

// The exchange itself; raises CInternetException from any step.
void Exchange(const std::string& request, const DeliveryTarget& target,
              InternetSession& session, const ProfileStore& profile) {
  std::unique_ptr<HttpConnection> connection =
      session.GetHttpConnection(target.server_host, target.port, nullptr,
                                nullptr);
  // Again on the connection: a WinINet may not hand the session's send and
  // receive time-outs on to its connections (Wine's keeps only the connect
  // time-out), and the requests take them from here.
  SetTimeouts(*connection);
  const std::string object = RequestLineObject(request);
  std::unique_ptr<HttpRequest> http = connection->OpenRequest(
      kHttpVerbGet, object.c_str(), nullptr, kContext, nullptr, "HTTP/1.0",
      kInternetFlagExistingConnect);
  http->AddRequestHeaders("", kHttpAddreqFlagAddIfNew, -1);
  http->SendRequest();
  uint32_t status = 0;
  if (!http->QueryStatusCode(&status) || status != kStatusOk) return;

  char answer[1024];
  const uint32_t count = http->Read(answer, kAnswerReadBytes);
  profile.WriteRegProfileString(
      kSectionShimmer, "Registered",
      RegistrationResult(answer, count).c_str(), kProfileFile);
  // The request is released before the connection, both on every way out.
}

}  // namespace

std::string RequestLineObject(const std::string& request) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string object;
  object.reserve(request.size());
  for (const char ch : request) {
    const unsigned char byte = static_cast<unsigned char>(ch);
    if (byte > 0x20 && byte < 0x7F) {
      object += ch;
    } else {
      object += '%';
      object += kHex[byte >> 4];
      object += kHex[byte & 0x0F];
    }
  }
  return object;
}

std::string RegistrationResult(const char* answer, size_t count) {
  const char* end = static_cast<const char*>(std::memchr(answer, '\0', count));
  const size_t length = end != nullptr ? static_cast<size_t>(end - answer)
                                       : count;
  const void* dollar = std::memchr(answer, '$', length);
  if (dollar == nullptr) return std::string();
  return std::string(answer, static_cast<const char*>(dollar));
}

void DeliverSurveyRequest(const std::string& request, bool save_pending,
                          const DeliveryTarget& target,
                          InternetPlatform& internet,
                          const ProfileStore& profile) {
  std::unique_ptr<InternetSession> session = internet.OpenSession(
      kAgent, kContext, kInternetOpenTypePreconfig, nullptr, nullptr, 0);
  SessionCloser closer(*session);
  // Before the save-pending step: the session is complete before anything
  // is stored, and setting an option sends nothing, so the request is still
  // saved before any network traffic.
  SetTimeouts(*session);
  if (save_pending) {
    profile.WriteRegProfileString(kSectionShimmer, "Registered3",
                                  request.c_str(), kProfileFile);
  }
  try {
    Exchange(request, target, *session, profile);
  } catch (const CInternetException& error) {
    internet.ShowMessage(internet.ErrorText(error));
    internet.Beep();
  }
}
