#include "frame/win_app.h"

#include "frame/window.h"

CWinApp* CWinApp::current_ = nullptr;

namespace {

using Ctl3dCall = BOOL(WINAPI*)(HINSTANCE);

// A Ctl3d entry point by name, or null.
Ctl3dCall Ctl3dEntry(HMODULE library, const char* name) {
  return reinterpret_cast<Ctl3dCall>(
      reinterpret_cast<void*>(GetProcAddress(library, name)));
}

std::string ModuleFileName(HINSTANCE instance) {
  char path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(instance, path, MAX_PATH);
  return std::string(path, n < MAX_PATH ? n : MAX_PATH);
}

// "C:\dir\tandrel.exe" -> "tandrel".
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/:");
  std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// "C:\dir\tandrel.exe" -> "C:\dir\tandrel.HLP".
std::string HelpPath(const std::string& path) {
  const size_t slash = path.find_last_of("\\/:");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos ||
      (slash != std::string::npos && dot < slash)) {
    return path + ".HLP";
  }
  return path.substr(0, dot) + ".HLP";
}

bool NoModifierHeld() {
  return GetKeyState(VK_SHIFT) >= 0 && GetKeyState(VK_CONTROL) >= 0 &&
         GetKeyState(VK_MENU) >= 0;
}

}  // namespace

CWinApp::CWinApp() { current_ = this; }

CWinApp::~CWinApp() {
  if (current_ == this) current_ = nullptr;
}

int CWinApp::ExitInstance() {
  if (ctl3d_) {
    if (Ctl3dCall unregister = Ctl3dEntry(ctl3d_.get(), "Ctl3dUnregister")) {
      unregister(m_hInstance);
    }
    ctl3d_.reset();
  }
  return 0;
}

BOOL CWinApp::Enable3dControls() {
  if (LOBYTE(LOWORD(GetVersion())) >= 4) return FALSE;  // built in from 4.0
  ctl3d_.reset(LoadLibraryA("CTL3D32.DLL"));
  if (!ctl3d_) return FALSE;
  Ctl3dCall do_register = Ctl3dEntry(ctl3d_.get(), "Ctl3dRegister");
  Ctl3dCall auto_subclass = Ctl3dEntry(ctl3d_.get(), "Ctl3dAutoSubclass");
  if (do_register == nullptr || auto_subclass == nullptr ||
      !do_register(m_hInstance)) {
    ctl3d_.reset();
    return FALSE;
  }
  return auto_subclass(m_hInstance);
}

bool CWinApp::OnHelp(WPARAM, LPARAM, LRESULT* result) {
  HWND owner = m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr;
  WinHelpA(owner, m_helpFilePath.c_str(), HELP_CONTEXT, m_helpContext);
  *result = 0;
  return true;
}

LRESULT CALLBACK CWinApp::MessageFilter(int code, WPARAM wparam,
                                        LPARAM lparam) {
  const MSG* msg = reinterpret_cast<const MSG*>(lparam);
  if (code == MSGF_DIALOGBOX && msg->message == WM_KEYDOWN &&
      msg->wParam == VK_F1 && NoModifierHeld()) {
    HWND dialog = GetAncestor(msg->hwnd, GA_ROOT);
    if (dialog != nullptr) {
      SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(kIdHelp, 0), 0);
      return 1;
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

int CWinApp::Run(HINSTANCE instance) {
  m_hInstance = instance;
  const std::string module = ModuleFileName(instance);
  m_appName = BaseName(module);
  m_helpFilePath = HelpPath(module);
  message_filter_.reset(SetWindowsHookExA(WH_MSGFILTER, &MessageFilter,
                                          nullptr, GetCurrentThreadId()));
  if (InitInstance()) {
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  } else if (m_pMainWnd != nullptr && m_pMainWnd->GetSafeHwnd() != nullptr) {
    DestroyWindow(m_pMainWnd->GetSafeHwnd());
  }
  const int status = ExitInstance();
  message_filter_.reset();
  return status;
}
