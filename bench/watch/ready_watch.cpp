// ready_watch: tells the benchmark the moment a dialog of another process in
// the same Wine prefix is ready for input, then closes it.
//
// Commands, one a line on stdin; answers, one a line on stdout:
//   arm CAPTION CONTROL_ID   answers "armed", then looks every 2 ms for a
//                            visible top-level window with exactly this
//                            caption whose thread has the keyboard focus on
//                            its control CONTROL_ID. When it sees one it
//                            answers "ready TIME" and posts the dialog a
//                            click of its Cancel button (IDCANCEL). TIME is
//                            the system time then, in 100 ns units since
//                            1601 (the clock Python's time.time_ns() reads).
//                            After 120 s without one it answers "timeout"
//                            and what it last saw (see Describe).
//   quit                     ends the watcher (so does the end of stdin)
// It polls because Wine sends no show event and no focus event for the
// dialog's controls to an out-of-context WinEvent hook.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD kPollMs = 2;
constexpr ULONGLONG kGiveUpMs = 120000;

void Answer(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The window when it is visible with the focus on its control, else null.
HWND ReadyWindow(const std::string& caption, int control_id) {
  HWND window = FindWindowA(nullptr, caption.c_str());
  if (window == nullptr || !IsWindowVisible(window)) return nullptr;
  HWND control = GetDlgItem(window, control_id);
  if (control == nullptr) return nullptr;
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) {
    return nullptr;
  }
  return info.hwndFocus == control ? window : nullptr;
}

// What the watch sees of the window now, for a watch that timed out:
// "no window", or its visibility and the id of the control with the focus.
std::string Describe(const std::string& caption) {
  HWND window = FindWindowA(nullptr, caption.c_str());
  if (window == nullptr) return "no window";
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info);
  return std::string(IsWindowVisible(window) ? "visible" : "hidden") +
         ", focus on control " +
         std::to_string(info.hwndFocus != nullptr
                            ? GetDlgCtrlID(info.hwndFocus)
                            : 0);
}

void Watch(const std::string& caption, int control_id) {
  Answer("armed");
  const ULONGLONG give_up = GetTickCount64() + kGiveUpMs;
  HWND window;
  while ((window = ReadyWindow(caption, control_id)) == nullptr) {
    if (GetTickCount64() > give_up) {
      Answer("timeout: " + Describe(caption));
      return;
    }
    Sleep(kPollMs);
  }
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const unsigned long long time =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) |
      now.dwLowDateTime;
  Answer("ready " + std::to_string(time));
  PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(window, IDCANCEL)));
}

}  // namespace

int main() {
  Answer("started");
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
    }
    if (line == "quit") break;
    const size_t last_space = line.rfind(' ');
    if (line.rfind("arm ", 0) == 0 && last_space > 4) {
      Watch(line.substr(4, last_space - 4),
            std::atoi(line.c_str() + last_space + 1));
    } else {
      Answer("error unknown command: " + line);
    }
  }
  return 0;
}
