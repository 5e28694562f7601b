#pragma once
// Resource ids: templates, controls, strings, icon and the About command.
// Shared by the resource script and the program; plain macros so windres can
// read them.

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_USERINFO 102
#define IDR_MAINFRAME 128

#define IDC_DONT_ASK_AGAIN 3
#define IDC_FIRST_NAME 1001
#define IDC_LAST_NAME 1002
#define IDC_EMAIL 1003
#define IDC_ZIP_CODE 1004
#define IDC_COUNTRY 1005
#define IDC_AGE 1006
#define IDC_SEX 1007
#define IDC_NEWSLETTER 1009
#define IDC_UPDATES 1010

// The About entry of the form's window menu.
#define IDM_ABOUTBOX 0x0010
