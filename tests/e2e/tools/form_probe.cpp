// form_probe.dll: loaded into the running program (the driver's inject
// command), it asks the form from inside the program's process what another
// process cannot: Wine passes no handle answer between processes
// (WM_QUERYDRAGICON, WM_GETICON sent from outside come back 0), and a window
// menu exists only in its own process.
//
// The form is the visible window of this process whose caption is
// HKCU\Software\TandrelE2E "form_caption". What it answers goes, as one JSON
// text, to "form_probe" under the same key: iconic, drag_icon, app_icon
// (icon 128 of the program), big_icon, small_icon, drag_icon_width,
// system_menu (null, or its items: separator, id, text), font_face (the face
// the form's font got), marlett (the face a request for "Marlett" gets: the
// caption buttons' glyphs), and labels: each text static's text, client
// size, and the size its text takes in the form's font, on one line
// (extent) and word-wrapped to the static's width as the static draws it
// (wrapped); or {"error"}. The DLL then unloads itself.

#include <windows.h>

#include <string>

#include "frame/scoped_handles.h"
#include "json_writer.h"
#include "text.h"

namespace {

constexpr char kKey[] = "Software\\TandrelE2E";

HMODULE self_module = nullptr;

std::string ReadCaption() {
  ScopedRegKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE,
                    key.receive()) != ERROR_SUCCESS) {
    return std::string();
  }
  char caption[256] = {};
  DWORD size = sizeof(caption) - 1;
  if (RegQueryValueExA(key.get(), "form_caption", nullptr, nullptr,
                       reinterpret_cast<BYTE*>(caption),
                       &size) != ERROR_SUCCESS) {
    return std::string();
  }
  return caption;
}

HWND FormOfThisProcess(const std::string& caption) {
  for (HWND w = FindWindowA(nullptr, caption.c_str()); w != nullptr;
       w = FindWindowExA(nullptr, w, nullptr, caption.c_str())) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

long long Number(LRESULT value) { return static_cast<long long>(value); }

JsonArray MenuItems(HMENU menu) {
  JsonArray items;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW item = {};
    item.cbSize = sizeof item;
    item.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
    item.dwTypeData = text;
    item.cch = sizeof text / sizeof *text;
    GetMenuItemInfoW(menu, i, TRUE, &item);
    items.Append(JsonObject()
                     .Add("separator", (item.fType & MFT_SEPARATOR) != 0)
                     .Add("id", static_cast<unsigned long>(item.wID))
                     .Add("text", ToUtf8(text)));
  }
  return items;
}

// A DC of the screen with font selected; the old font is put back and the
// DC released at the end.
class FontDC {
 public:
  explicit FontDC(HFONT font) : dc_(GetDC(nullptr)) {
    old_ = SelectObject(dc_, font != nullptr
                                 ? static_cast<HGDIOBJ>(font)
                                 : GetStockObject(SYSTEM_FONT));
  }
  ~FontDC() {
    SelectObject(dc_, old_);
    ReleaseDC(nullptr, dc_);
  }
  FontDC(const FontDC&) = delete;
  FontDC& operator=(const FontDC&) = delete;
  HDC get() const { return dc_; }
  std::string Face() const {
    char face[LF_FACESIZE] = {};
    GetTextFaceA(dc_, sizeof face, face);
    return face;
  }

 private:
  HDC dc_;
  HGDIOBJ old_;
};

std::string FaceGivenFor(const char* requested) {
  HFONT font = CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET,
                           0, 0, 0, 0, requested);
  std::string face;
  {
    FontDC dc(font);
    face = dc.Face();
  }
  DeleteObject(font);
  return face;
}

JsonObject Size(LONG width, LONG height) {
  return JsonObject().Add("width", static_cast<long long>(width))
      .Add("height", static_cast<long long>(height));
}

// The text statics of the form (SS_ICON and the like left out), measured in
// the form's font the way a static draws its text.
JsonArray Labels(HWND form, HFONT font) {
  JsonArray labels;
  FontDC dc(font);
  for (HWND child = GetWindow(form, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    char class_name[32] = {};
    GetClassNameA(child, class_name, sizeof class_name);
    const LONG style = GetWindowLongA(child, GWL_STYLE);
    if (lstrcmpiA(class_name, "Static") != 0 ||
        (style & SS_TYPEMASK) > SS_RIGHT) {
      continue;
    }
    char text[512] = {};
    const int length = GetWindowTextA(child, text, sizeof text);
    RECT client = {};
    GetClientRect(child, &client);
    SIZE extent = {};
    GetTextExtentPoint32A(dc.get(), text, length, &extent);
    RECT wrapped = {0, 0, client.right, 0};
    DrawTextA(dc.get(), text, length, &wrapped,
              DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS |
                  ((style & SS_NOPREFIX) != 0 ? DT_NOPREFIX : 0));
    labels.Append(JsonObject()
                      .Add("id", GetDlgCtrlID(child))
                      .Add("text", text)
                      .Add("client", Size(client.right, client.bottom))
                      .Add("extent", Size(extent.cx, extent.cy))
                      .Add("wrapped", Size(wrapped.right, wrapped.bottom)));
  }
  return labels;
}

std::string Probe() {
  const std::string caption = ReadCaption();
  const HWND form = caption.empty() ? nullptr : FormOfThisProcess(caption);
  if (form == nullptr) {
    return JsonObject().Add("error", "no form in this process").str();
  }
  const LRESULT drag = SendMessageA(form, WM_QUERYDRAGICON, 0, 0);
  const HICON app =
      LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(128));
  int drag_width = -1;
  ICONINFO info = {};
  if (drag != 0 && GetIconInfo(reinterpret_cast<HICON>(drag), &info)) {
    BITMAP mask = {};
    GetObjectA(info.hbmMask, sizeof mask, &mask);
    drag_width = mask.bmWidth;
    DeleteObject(info.hbmMask);
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  }
  JsonObject out;
  out.Add("iconic", IsIconic(form) != FALSE ? 1 : 0)
      .Add("drag_icon", Number(drag))
      .Add("app_icon", Number(reinterpret_cast<LRESULT>(app)))
      .Add("big_icon", Number(SendMessageA(form, WM_GETICON, ICON_BIG, 0)))
      .Add("small_icon",
           Number(SendMessageA(form, WM_GETICON, ICON_SMALL, 0)))
      .Add("drag_icon_width", drag_width);
  const HFONT font =
      reinterpret_cast<HFONT>(SendMessageA(form, WM_GETFONT, 0, 0));
  {
    FontDC dc(font);
    out.Add("font_face", dc.Face());
  }
  out.Add("marlett", FaceGivenFor("Marlett"))
      .Add("labels", Labels(form, font));
  const HMENU menu = GetSystemMenu(form, FALSE);
  if (menu == nullptr) {
    out.AddNull("system_menu");
  } else {
    out.Add("system_menu", MenuItems(menu));
  }
  return out.str();
}

void ProbeAndStore() {
  const std::string answer = Probe();
  ScopedRegKey key;
  if (RegCreateKeyA(HKEY_CURRENT_USER, kKey, key.receive()) ==
      ERROR_SUCCESS) {
    RegSetValueExA(key.get(), "form_probe", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(answer.c_str()),
                   static_cast<DWORD>(answer.size() + 1));
  }
}

DWORD WINAPI ProbeAndUnload(void*) {
  ProbeAndStore();  // everything it holds is released before the unload
  FreeLibraryAndExitThread(self_module, 0);
  return 0;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    self_module = instance;
    HANDLE thread = CreateThread(nullptr, 0, ProbeAndUnload, nullptr, 0,
                                 nullptr);
    if (thread != nullptr) CloseHandle(thread);
  }
  return TRUE;
}
