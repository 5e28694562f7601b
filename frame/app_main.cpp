// The program's entry point: hands the run to the one application object.

#include <windows.h>

#include "frame/win_app.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  CWinApp* app = CWinApp::Get();
  return app != nullptr ? app->Run(instance) : 1;
}
