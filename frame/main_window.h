#pragma once
// The application's main window for the length of one modal run. Portable:
// it knows the application object and the dialog only by what it uses of
// them (the main-window pointer m_pMainWnd, and DoModal).

// Makes `dialog` the application's main window, runs it modally and returns
// what the run returned. The pointer is cleared when the run returns, however
// it ended: the class layer clears it when the dialog's window is destroyed,
// but a dialog that could not be created has no window, and the pointer
// would be left at an object its caller is about to destroy.
template <typename App, typename Dialog>
auto RunAsMainWindow(App& app, Dialog& dialog) -> decltype(dialog.DoModal()) {
  struct ClearOnReturn {
    decltype(app.m_pMainWnd)& pointer;
    ~ClearOnReturn() { pointer = nullptr; }
  } clear{app.m_pMainWnd};
  app.m_pMainWnd = &dialog;
  return dialog.DoModal();
}
