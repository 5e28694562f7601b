#pragma once
// The About box: the program's icon, name and version.

#include "frame/dialog.h"
#include "ui/resource.h"

class CAboutDialog : public CDialog {
 public:
  enum { IDD = IDD_ABOUTBOX };
  CAboutDialog() : CDialog(IDD) {}
};
