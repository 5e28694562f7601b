#include "window_util.h"

#include <vector>

#include "driver_error.h"
#include "text.h"
#include "command_line.h"

HWND ParseWindow(const std::string& text) {
  const HWND window =
      reinterpret_cast<HWND>(static_cast<INT_PTR>(ParseNumber(text)));
  if (!IsWindow(window)) throw DriverError("no such window: " + text);
  return window;
}

long long WindowNumber(HWND window) {
  return static_cast<long long>(reinterpret_cast<INT_PTR>(window));
}

namespace {
UINT send_timeout_ms = 3000;
}  // namespace

UINT SendTimeoutMs() { return send_timeout_ms; }
void SetSendTimeoutMs(UINT timeout_ms) { send_timeout_ms = timeout_ms; }

LRESULT SendTo(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(window, message, wparam, lparam, SMTO_NORMAL,
                           send_timeout_ms, &result)) {
    const DWORD error = GetLastError();
    throw DriverError("window did not answer message " +
                          std::to_string(message),
                      static_cast<long>(error));
  }
  return static_cast<LRESULT>(result);
}

std::wstring WindowText(HWND window) {
  const LRESULT length = SendTo(window, WM_GETTEXTLENGTH, 0, 0);
  std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
  const LRESULT copied =
      SendTo(window, WM_GETTEXT, buffer.size(),
             reinterpret_cast<LPARAM>(buffer.data()));
  return std::wstring(buffer.data(), static_cast<size_t>(copied));
}

std::wstring CaptionText(HWND window) {
  wchar_t buffer[1024] = {};
  const int length = InternalGetWindowText(window, buffer, 1024);
  return std::wstring(buffer, static_cast<size_t>(length > 0 ? length : 0));
}

std::wstring ClassOf(HWND window) {
  wchar_t buffer[256] = {};
  const int length = GetClassNameW(window, buffer, 256);
  return std::wstring(buffer, static_cast<size_t>(length > 0 ? length : 0));
}

HWND ControlOf(HWND dialog, int id) {
  HWND found = nullptr;
  ForEachChild(dialog, [&](HWND child) {
    if (found == nullptr && GetDlgCtrlID(child) == id) found = child;
  });
  if (found == nullptr)
    throw DriverError("no control with id " + std::to_string(id));
  return found;
}

JsonArray RectJson(const RECT& rect) {
  JsonArray array;
  array.Append(static_cast<long long>(rect.left))
      .Append(static_cast<long long>(rect.top))
      .Append(static_cast<long long>(rect.right))
      .Append(static_cast<long long>(rect.bottom));
  return array;
}

bool PollUntil(DWORD timeout_ms, const std::function<bool()>& found) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    if (found()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(kPollIntervalMs);
  }
}

namespace {
BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}
}  // namespace

void ForEachTopLevel(const std::function<void(HWND)>& visit) {
  std::vector<HWND> windows;
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
  for (HWND window : windows) visit(window);
}

void ForEachChild(HWND parent, const std::function<void(HWND)>& visit) {
  for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT))
    visit(child);
}
