#pragma once
// Helpers shared by the commands that look at and act on windows of other
// processes.

#include <windows.h>

#include <functional>
#include <string>

#include "json_writer.h"

// How long a cross-process send waits at most for the receiver to answer:
// 3 s unless `serve` was given another (a slow, emulated Wine).
UINT SendTimeoutMs();
void SetSendTimeoutMs(UINT timeout_ms);
// How often a wait looks again.
constexpr DWORD kPollIntervalMs = 20;

// A window handle given as a number; DriverError if it names no window.
HWND ParseWindow(const std::string& text);
// The handle as the number the protocol uses.
long long WindowNumber(HWND window);

// SendMessageTimeoutW; DriverError (with the error code) when the receiver
// does not answer in SendTimeoutMs(). Not SMTO_ABORTIFHUNG: a thread counts
// as hung until its first GetMessage, and a message box's thread that
// started a few seconds earlier under a slow Wine would fail every send.
LRESULT SendTo(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The window's current text as the window itself reports it (WM_GETTEXT),
// so an edit's typed contents, not its creation text.
std::wstring WindowText(HWND window);
// The text kept by the window manager (no message sent): top-level captions.
std::wstring CaptionText(HWND window);
std::wstring ClassOf(HWND window);

// The control with the given id among the window's children; DriverError if
// there is none.
HWND ControlOf(HWND dialog, int id);

// Left, top, right, bottom as a JSON array.
JsonArray RectJson(const RECT& rect);

// Calls found() every kPollIntervalMs until it returns true or timeout_ms
// have passed; returns whether it did.
bool PollUntil(DWORD timeout_ms, const std::function<bool()>& found);

// Every top-level window, in z-order.
void ForEachTopLevel(const std::function<void(HWND)>& visit);
// Direct children of a window, in z-order (template order for a dialog).
void ForEachChild(HWND parent, const std::function<void(HWND)>& visit);
