// A dialog of the class layer whose command handlers raise, for the check
// that no exception crosses the dialog manager: each one, of whatever kind,
// ends in the generic report and the dialog stays. The dialog is the About
// box's template (the program's own resources); its commands:
//   0x7101  raises CResourceException
//   0x7102  raises a standard library exception (std::runtime_error)
//   0x7103  raises an int
// OK or Escape end the run with exit status 0.

#include <windows.h>

#include <stdexcept>

#include "frame/dialog.h"
#include "frame/exceptions.h"
#include "frame/main_window.h"
#include "frame/win_app.h"
#include "ui/resource.h"

namespace {

constexpr UINT kRaiseResource = 0x7101;
constexpr UINT kRaiseStandard = 0x7102;
constexpr UINT kRaiseOther = 0x7103;

class CRaisingDialog : public CDialog {
 public:
  enum { IDD = IDD_ABOUTBOX };
  CRaisingDialog() : CDialog(IDD) {}

 protected:
  const MessageMap* GetMessageMap() const override {
    static const MessageEntry entries[] = {
        OnCommand(kRaiseResource, &CRaisingDialog::OnRaiseResource),
        OnCommand(kRaiseStandard, &CRaisingDialog::OnRaiseStandard),
        OnCommand(kRaiseOther, &CRaisingDialog::OnRaiseOther),
    };
    static const MessageMap map =
        MakeMessageMap(CDialog::GetMessageMap(), entries);
    return &map;
  }

 private:
  bool OnRaiseResource(WPARAM, LPARAM, LRESULT*) {
    throw CResourceException();
  }
  bool OnRaiseStandard(WPARAM, LPARAM, LRESULT*) {
    throw std::runtime_error("raised by a handler");
  }
  bool OnRaiseOther(WPARAM, LPARAM, LRESULT*) { throw 42; }
};

class CEdgeCheckApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    CRaisingDialog dialog;
    RunAsMainWindow(*this, dialog);
    return FALSE;
  }
};

CEdgeCheckApp theApp;

}  // namespace
