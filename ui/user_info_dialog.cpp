#include "ui/user_info_dialog.h"

#include "frame/paint_dc.h"
#include "frame/win_app.h"
#include "settings/win32_machine_registry.h"
#include "ui/about_dialog.h"
#include "ui/icon_position.h"
#include "ui/window_menu.h"

static_assert(kStyleMaximizeBox == WS_MAXIMIZEBOX);
static_assert(kStyleMinimizeBox == WS_MINIMIZEBOX);
static_assert(kStyleThickFrame == WS_THICKFRAME);
static_assert(kStyleMaximized == WS_MAXIMIZE);
static_assert(kStyleMinimized == WS_MINIMIZE);
static_assert(kClassStyleNoClose == CS_NOCLOSE);
static_assert(kCommandSize == SC_SIZE && kCommandMove == SC_MOVE &&
              kCommandMinimize == SC_MINIMIZE &&
              kCommandMaximize == SC_MAXIMIZE && kCommandClose == SC_CLOSE &&
              kCommandRestore == SC_RESTORE);

namespace {

// Initial selections of the sorted lists: "United States" and "Male".
constexpr int kInitialCountry = 14;
constexpr int kInitialSex = 1;

HINSTANCE Instance() { return CWinApp::Get()->m_hInstance; }

}  // namespace

CUserInfoDialog::CUserInfoDialog(CWnd* parent)
    : CDialog(IDD, parent),
      m_hIcon(LoadIconA(Instance(), MAKEINTRESOURCEA(IDR_MAINFRAME))) {}

const MessageMap* CUserInfoDialog::GetMessageMap() const {
  static const MessageEntry entries[] = {
      OnMessage(WM_SYSCOMMAND, &CUserInfoDialog::OnSysCommand),
      OnMessage(WM_PAINT, &CUserInfoDialog::OnPaint),
      OnMessage(WM_QUERYDRAGICON, &CUserInfoDialog::OnQueryDragIcon),
      OnCommand(IDC_DONT_ASK_AGAIN, &CUserInfoDialog::OnDoNotAskAgain),
      OnMessage(WM_CONTEXTMENU, &CUserInfoDialog::OnContextMenu),
  };
  static const MessageMap map =
      MakeMessageMap(CDialog::GetMessageMap(), entries);
  return &map;
}

void CUserInfoDialog::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_COUNTRY, m_country);
  DDX_Control(dx, IDC_SEX, m_sex);
  DDX_Text(dx, IDC_FIRST_NAME, m_answers.first_name);
  DDX_Text(dx, IDC_LAST_NAME, m_answers.last_name);
  DDX_Text(dx, IDC_EMAIL, m_answers.email);
  DDX_Text(dx, IDC_ZIP_CODE, m_answers.zip_code);
  DDX_Text(dx, IDC_AGE, m_answers.age);
  DDX_Check(dx, IDC_NEWSLETTER, m_answers.newsletter);
  DDX_Check(dx, IDC_UPDATES, m_answers.updates);
}

BOOL CUserInfoDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  AppendAboutEntry();
  SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL,
               reinterpret_cast<LPARAM>(m_hIcon));
  m_country.SetCurSel(kInitialCountry);
  m_sex.SetCurSel(kInitialSex);
  return TRUE;  // the dialog manager puts the focus on the first tab stop
}

void CUserInfoDialog::AppendAboutEntry() {
  HMENU menu = GetSystemMenu(m_hWnd, FALSE);
  if (menu == nullptr) return;
  char text[256] = {};
  if (LoadStringA(Instance(), IDS_ABOUTBOX, text, sizeof(text)) <= 0 ||
      text[0] == '\0') {
    return;
  }
  AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(menu, MF_STRING, IDM_ABOUTBOX, text);
}

bool CUserInfoDialog::OnSysCommand(WPARAM wparam, LPARAM lparam,
                                   LRESULT* result) {
  const UINT command = static_cast<UINT>(wparam & 0xFFF0);
  if (command == SC_KEYMENU && lparam == ' ') {
    // Alt+Space: the caption has no window-menu icon, so the platform would
    // open nothing; open the window menu under the caption's left end.
    RECT window;
    GetWindowRect(m_hWnd, &window);
    ShowWindowMenu(window.left, window.top + GetSystemMetrics(SM_CYCAPTION));
    *result = 0;
    return true;
  }
  if (command != IDM_ABOUTBOX) return false;
  CAboutDialog about;
  about.DoModal();
  *result = 0;
  return true;
}

bool CUserInfoDialog::OnContextMenu(WPARAM, LPARAM lparam, LRESULT* result) {
  // A right click on the caption opens the window menu.
  if (lparam == -1 ||
      SendMessageA(m_hWnd, WM_NCHITTEST, 0, lparam) != HTCAPTION) {
    return false;
  }
  ShowWindowMenu(static_cast<short>(LOWORD(lparam)),
                 static_cast<short>(HIWORD(lparam)));
  *result = 0;
  return true;
}

void CUserInfoDialog::ShowWindowMenu(int x, int y) {
  HMENU menu = GetSystemMenu(m_hWnd, FALSE);
  if (menu == nullptr) return;
  // Tracked without notifications, the menu gets no update from the
  // platform: its items take the states the platform gives them for this
  // window's styles.
  for (const WindowMenuItem& item : WindowMenuStates(
           static_cast<uint32_t>(GetWindowLongA(m_hWnd, GWL_STYLE)),
           static_cast<uint32_t>(GetClassLongA(m_hWnd, GCL_STYLE)))) {
    if (item.state == MenuItemState::kUnchanged) continue;
    EnableMenuItem(menu, item.command,
                   MF_BYCOMMAND | (item.state == MenuItemState::kEnabled
                                       ? MF_ENABLED
                                       : MF_GRAYED));
  }
  const UINT command = static_cast<UINT>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, x, y, 0, m_hWnd,
      nullptr));
  if (command != 0) SendMessageA(m_hWnd, WM_SYSCOMMAND, command, 0);
}

bool CUserInfoDialog::OnPaint(WPARAM, LPARAM, LRESULT* result) {
  if (!IsIconic(m_hWnd)) return false;
  CPaintDC dc(m_hWnd);
  SendMessageA(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.get()),
               0);
  RECT client;
  GetClientRect(m_hWnd, &client);
  const IconOrigin at = MinimisedIconOrigin(
      client.right - client.left, client.bottom - client.top,
      GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
  DrawIcon(dc.get(), at.x, at.y, m_hIcon);
  *result = 0;
  return true;
}

bool CUserInfoDialog::OnQueryDragIcon(WPARAM, LPARAM, LRESULT* result) {
  *result = reinterpret_cast<LRESULT>(m_hIcon);
  return true;
}

bool CUserInfoDialog::OnDoNotAskAgain(WPARAM, LPARAM, LRESULT* result) {
  MachineProfile().WriteRegProfileString(kSectionShimmer, "Registered", "1",
                                         kProfileFile);
  CDialog::OnOK();
  *result = 0;
  return true;
}
