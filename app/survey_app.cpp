#include "app/survey_app.h"

#include "frame/exceptions.h"
#include "frame/main_window.h"
#include "frame/message_box.h"
#include "settings/win32_machine_registry.h"
#include "submit/server_host.h"
#include "submit/win32_internet_platform.h"
#include "ui/user_info_dialog.h"

// The one application object.
CSurveyApp theApp;

const MessageMap* CSurveyApp::GetMessageMap() const {
  static const MessageEntry entries[] = {
      OnCommand(CWinApp::kIdHelp, &CSurveyApp::OnHelp),
  };
  static const MessageMap map =
      MakeMessageMap(CWinApp::GetMessageMap(), entries);
  return &map;
}

BOOL CSurveyApp::InitInstance() {
  Enable3dControls();
  // The pending request is read whole: it may be longer than any fixed
  // buffer, since answers have no length limit.
  const std::string pending = MachineProfile().GetRegProfileText(
      kSectionShimmer, "Registered3", "", kProfileFile);
  if (!pending.empty()) {
    ResendPendingRequest(pending);
  } else {
    CUserInfoDialog form;
    RunAsMainWindow(*this, form);
  }
  return FALSE;
}

void CSurveyApp::ResendPendingRequest(const std::string& request) {
  try {
    DeliverWithWindows(request, false, kRegistrationServerHost,
                       kRegistrationServerPort);
  } catch (const CException& error) {
    // Only a session that could not be opened gets here: report it the way
    // the form does, and end the run.
    ReportException(error);
  } catch (...) {
    // Anything else (out of memory, say) gets the same generic report.
    ReportForeignException();
  }
}
