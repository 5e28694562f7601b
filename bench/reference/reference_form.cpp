// Reference for the form's start: a plain Win32 program that shows the
// form's dialog template (102, from the form's own resource script) with
// DialogBoxParam and does what the form does before it waits for input:
// adds the list items in the same order, selects the initial items, sets the
// icon, appends the About entry to the window menu and centres the dialog.
// "Send Information" and "Ask me in 30 minutes" end it; nothing is stored.

#include <windows.h>

#include "ui/resource.h"

namespace {

struct ListItem {
  int control;
  const char* text;
};

// The form's list items in the order it adds them; the sorted lists put
// each in its place.
constexpr ListItem kItems[] = {
    {IDC_COUNTRY, "United Kingdom"}, {IDC_COUNTRY, "United States"},
    {IDC_COUNTRY, "France"},         {IDC_COUNTRY, "Germany"},
    {IDC_COUNTRY, "Greece"},         {IDC_COUNTRY, "Turkey"},
    {IDC_COUNTRY, "Japan"},          {IDC_COUNTRY, "China"},
    {IDC_COUNTRY, "Other EU Country"},
    {IDC_COUNTRY, "Other Country in Asia"},
    {IDC_COUNTRY, "Australia"},      {IDC_COUNTRY, "Austria"},
    {IDC_COUNTRY, "Other Far East Country"},
    {IDC_COUNTRY, "Other"},          {IDC_COUNTRY, "Canada"},
    {IDC_SEX, "Male"},               {IDC_SEX, "Female"},
    {IDC_SEX, "Rather Not Say"},
};

// Initial selections: "United States" and "Male" in the sorted lists.
constexpr int kInitialCountry = 14;
constexpr int kInitialSex = 1;

void AppendAboutEntry(HWND dialog) {
  HMENU menu = GetSystemMenu(dialog, FALSE);
  char text[256] = {};
  if (menu == nullptr ||
      LoadStringA(GetModuleHandleA(nullptr), IDS_ABOUTBOX, text,
                  sizeof text) <= 0) {
    return;
  }
  AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(menu, MF_STRING, IDM_ABOUTBOX, text);
}

void Centre(HWND dialog) {
  RECT rect;
  RECT area;
  GetWindowRect(dialog, &rect);
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  SetWindowPos(dialog, nullptr, (area.left + area.right - width) / 2,
               (area.top + area.bottom - height) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK FormProc(HWND dialog, UINT message, WPARAM wparam,
                          LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      for (const ListItem& item : kItems) {
        SendDlgItemMessageA(dialog, item.control, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(item.text));
      }
      SendDlgItemMessageA(dialog, IDC_COUNTRY, CB_SETCURSEL, kInitialCountry,
                          0);
      SendDlgItemMessageA(dialog, IDC_SEX, CB_SETCURSEL, kInitialSex, 0);
      SendMessageA(dialog, WM_SETICON, ICON_BIG, lparam);
      SendMessageA(dialog, WM_SETICON, ICON_SMALL, lparam);
      AppendAboutEntry(dialog);
      Centre(dialog);
      return TRUE;  // the focus goes to the first tab stop
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wparam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  HICON icon = LoadIconA(instance, MAKEINTRESOURCEA(IDR_MAINFRAME));
  const INT_PTR result =
      DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_USERINFO), nullptr,
                      &FormProc, reinterpret_cast<LPARAM>(icon));
  return result == -1 ? 1 : 0;
}
