#pragma once
// The application object: one per program, constructed by static
// initialisation. The program's entry point finds it, names it after the
// program file, calls InitInstance and, only when that returns true, runs a
// message loop; then ExitInstance, and the process ends.

#include <windows.h>

#include <string>

#include "frame/cmd_target.h"
#include "frame/scoped_handles.h"

class CWnd;

class CWinApp : public CCmdTarget {
 public:
  // The standard Help command (F1).
  static constexpr UINT kIdHelp = 0xE146;
  // Help contexts of dialogs: this plus the template id.
  static constexpr DWORD kHelpContextBase = 0x20000;

  CWinApp();
  ~CWinApp() override;
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // The one application object.
  static CWinApp* Get() { return current_; }

  // Start of the run; true asks for a message loop.
  virtual BOOL InitInstance() { return FALSE; }
  // End of the run; the process's exit status.
  virtual int ExitInstance();

  // On Windows before 4.0, gives dialog controls the three-dimensional look
  // through the Ctl3d library; does nothing on 4.0 and later. Returns whether
  // the look is on.
  BOOL Enable3dControls();

  // Default Help handler: the Windows help viewer, HELP_CONTEXT, for the
  // context of the dialog that raised the command, in m_helpFilePath.
  bool OnHelp(WPARAM, LPARAM, LRESULT* result);

  HINSTANCE m_hInstance = nullptr;
  std::string m_appName;       // the program file's base name
  std::string m_helpFilePath;  // the program file with extension ".HLP"
  CWnd* m_pMainWnd = nullptr;  // the main window, cleared when it goes
  DWORD m_helpContext = 0;     // set by the window that routes a command

  // Called by the entry point.
  int Run(HINSTANCE instance);

 private:
  // Turns F1 in a dialog into the Help command of that dialog.
  static LRESULT CALLBACK MessageFilter(int code, WPARAM wparam,
                                        LPARAM lparam);

  static CWinApp* current_;
  ScopedLibrary ctl3d_;
  ScopedHook message_filter_;
};
