#pragma once
// The internet classes over WinINet: a session makes HTTP connections, a
// connection makes requests. Each owns its handle. Failures raise
// CInternetException with the GetLastError code of the call that failed.

#include <windows.h>
#include <wininet.h>

#include <memory>
#include <string>

#include "frame/scoped_handles.h"
#include "submit/internet.h"

struct InternetHandleTraits {
  static HINTERNET Invalid() { return nullptr; }
  static void Close(HINTERNET handle) { InternetCloseHandle(handle); }
};
using ScopedInternetHandle = ScopedHandle<HINTERNET, InternetHandleTraits>;

// The text for an internet failure: WININET.DLL's message table in the
// system's default language, else the system's; for
// ERROR_INTERNET_EXTENDED_ERROR the server's last response information. At
// most max_chars characters; "" when no text can be had.
std::string InternetErrorText(DWORD code, size_t max_chars);

class CHttpFile : public HttpRequest {
 public:
  explicit CHttpFile(HINTERNET handle) : handle_(handle) {}
  bool AddRequestHeaders(const char* headers, uint32_t modifiers,
                         int length) override;
  void SendRequest() override;
  bool QueryStatusCode(uint32_t* status) override;
  uint32_t Read(void* buffer, uint32_t count) override;

 private:
  ScopedInternetHandle handle_;
};

class CHttpConnection : public HttpConnection {
 public:
  explicit CHttpConnection(HINTERNET handle) : handle_(handle) {}
  std::unique_ptr<HttpRequest> OpenRequest(int verb, const char* object,
                                           const char* referer,
                                           uint32_t context,
                                           const char** accept_types,
                                           const char* version,
                                           uint32_t flags) override;

 private:
  ScopedInternetHandle handle_;
};

class CInternetSession : public InternetSession {
 public:
  // Opens the session; raises when InternetOpenA gives no handle.
  CInternetSession(const char* agent, uint32_t context, uint32_t access_type,
                   const char* proxy, const char* proxy_bypass,
                   uint32_t flags);
  std::unique_ptr<HttpConnection> GetHttpConnection(
      const char* server, uint16_t port, const char* user,
      const char* password) override;
  void Close() override { handle_.reset(); }

 private:
  ScopedInternetHandle handle_;
  DWORD context_;
};

// Delivery's platform on Windows: the session above, the application
// message box and Beep.
class Win32InternetPlatform : public InternetPlatform {
 public:
  std::unique_ptr<InternetSession> OpenSession(const char* agent,
                                               uint32_t context,
                                               uint32_t access_type,
                                               const char* proxy,
                                               const char* proxy_bypass,
                                               uint32_t flags) override;
  std::string ErrorText(const CInternetException& error) override;
  void ShowMessage(const std::string& text) override;
  void Beep() override;
};
