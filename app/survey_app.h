#pragma once
// The application: one run makes one decision. A stored pending request is
// resent without any window; otherwise the user information form is shown.

#include "frame/win_app.h"

class CSurveyApp : public CWinApp {
 public:
  CSurveyApp() = default;
  ~CSurveyApp() override = default;

  // Start-up. Always returns FALSE: no message loop runs, and the process
  // ends when this returns.
  BOOL InitInstance() override;

 protected:
  const MessageMap* GetMessageMap() const override;

 private:
  // Sends the pending request again; reports any failure itself.
  void ResendPendingRequest(const std::string& request);
};
