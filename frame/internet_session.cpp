#include "frame/internet_session.h"

#include <cstdlib>

#include "frame/message_box.h"

static_assert(kInternetOpenTypePreconfig == INTERNET_OPEN_TYPE_PRECONFIG);
static_assert(kInternetFlagExistingConnect == INTERNET_FLAG_EXISTING_CONNECT);
static_assert(kHttpAddreqFlagAddIfNew == HTTP_ADDREQ_FLAG_ADD_IF_NEW);
static_assert(kErrorInternetExtendedError == ERROR_INTERNET_EXTENDED_ERROR);

namespace {

constexpr size_t kDeliveryErrorChars = 254;

[[noreturn]] void ThrowLastError() {
  throw CInternetException(GetLastError());
}

// FormatMessageA from one source; "" when it has no text for code.
std::string FormatFrom(DWORD source_flag, HMODULE module, DWORD code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      source_flag | FORMAT_MESSAGE_ALLOCATE_BUFFER |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      module, code, LANG_SYSTEM_DEFAULT, reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string result = n != 0 && text != nullptr ? std::string(text, n) : "";
  if (text != nullptr) LocalFree(text);
  return result;
}

std::string LastResponseInfo() {
  DWORD error = 0;
  DWORD length = 0;
  InternetGetLastResponseInfoA(&error, nullptr, &length);
  if (length == 0) return std::string();
  std::string text(length + 1, '\0');
  DWORD size = static_cast<DWORD>(text.size());
  if (!InternetGetLastResponseInfoA(&error, &text[0], &size)) return "";
  text.resize(size < text.size() ? size : text.size());
  text.resize(strlen(text.c_str()));
  return text;
}

}  // namespace

std::string InternetErrorText(DWORD code, size_t max_chars) {
  std::string text;
  if (code == ERROR_INTERNET_EXTENDED_ERROR) {
    text = LastResponseInfo();
  } else {
    ScopedLibrary wininet(LoadLibraryA("WININET.DLL"));
    if (wininet) text = FormatFrom(FORMAT_MESSAGE_FROM_HMODULE, wininet.get(),
                                   code);
    if (text.empty()) text = FormatFrom(FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                                        code);
  }
  // Message tables end their texts with a line break; the box needs none.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  if (text.size() > max_chars) text.resize(max_chars);
  return text;
}

bool CHttpFile::AddRequestHeaders(const char* headers, uint32_t modifiers,
                                  int length) {
  const DWORD count = length == -1 ? static_cast<DWORD>(strlen(headers))
                                   : static_cast<DWORD>(length);
  return HttpAddRequestHeadersA(handle_.get(), headers, count, modifiers) !=
         FALSE;
}

void CHttpFile::SendRequest() {
  if (!HttpSendRequestA(handle_.get(), nullptr, 0, nullptr, 0)) {
    ThrowLastError();
  }
}

bool CHttpFile::QueryStatusCode(uint32_t* status) {
  char text[80] = {};
  DWORD size = sizeof(text);
  if (!HttpQueryInfoA(handle_.get(), HTTP_QUERY_STATUS_CODE, text, &size,
                      nullptr)) {
    return false;
  }
  text[sizeof(text) - 1] = '\0';
  *status = static_cast<uint32_t>(strtoul(text, nullptr, 10));
  return true;
}

uint32_t CHttpFile::Read(void* buffer, uint32_t count) {
  DWORD read = 0;
  if (!InternetReadFile(handle_.get(), buffer, count, &read)) ThrowLastError();
  return read;
}

std::unique_ptr<HttpRequest> CHttpConnection::OpenRequest(
    int verb, const char* object, const char* referer, uint32_t context,
    const char** accept_types, const char* version, uint32_t flags) {
  static const char* const kVerbs[] = {"POST", "GET", "HEAD", "PUT",
                                       "OPTIONS", "DELETE", "TRACE"};
  const char* verb_text =
      verb >= 0 && verb < static_cast<int>(sizeof(kVerbs) / sizeof(*kVerbs))
          ? kVerbs[verb]
          : "GET";
  HINTERNET request = HttpOpenRequestA(
      handle_.get(), verb_text, object, version != nullptr ? version
                                                           : "HTTP/1.0",
      referer, accept_types, flags, context);
  return std::make_unique<CHttpFile>(request);
}

CInternetSession::CInternetSession(const char* agent, uint32_t context,
                                   uint32_t access_type, const char* proxy,
                                   const char* proxy_bypass, uint32_t flags)
    : handle_(InternetOpenA(agent, access_type, proxy, proxy_bypass, flags)),
      context_(context) {
  if (!handle_) ThrowLastError();
}

std::unique_ptr<HttpConnection> CInternetSession::GetHttpConnection(
    const char* server, uint16_t port, const char* user,
    const char* password) {
  HINTERNET connection =
      InternetConnectA(handle_.get(), server, port, user, password,
                       INTERNET_SERVICE_HTTP, 0, context_);
  if (connection == nullptr) ThrowLastError();
  return std::make_unique<CHttpConnection>(connection);
}

std::unique_ptr<InternetSession> Win32InternetPlatform::OpenSession(
    const char* agent, uint32_t context, uint32_t access_type,
    const char* proxy, const char* proxy_bypass, uint32_t flags) {
  return std::make_unique<CInternetSession>(agent, context, access_type,
                                            proxy, proxy_bypass, flags);
}

std::string Win32InternetPlatform::ErrorText(const CInternetException& error) {
  return InternetErrorText(error.m_dwError, kDeliveryErrorChars);
}

void Win32InternetPlatform::ShowMessage(const std::string& text) {
  AppMessageBox(text.c_str(), MB_OK);
}

void Win32InternetPlatform::Beep() { ::Beep(0, 0); }
