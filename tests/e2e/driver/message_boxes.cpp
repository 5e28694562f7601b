// Commands that find and read message boxes.
//   msgboxes                         every visible message box
//   wait_msgbox CAPTION TIMEOUT_MS   the first visible message box with that
//                                    caption
// A message box's answer has: hwnd, caption, text, buttons [{id, text}],
// owner, pid, tid, has_icon. Press its OK with "click HWND 1".

#include "message_boxes.h"

#include "command_line.h"
#include "driver_error.h"
#include "text.h"
#include "window_util.h"

bool IsMessageBox(HWND window) {
  if (ClassOf(window) != L"#32770") return false;
  bool has_text = false;
  ForEachChild(window, [&](HWND child) {
    if (GetWindowLongPtrW(child, GWLP_ID) == kMessageBoxTextId &&
        ClassOf(child) == L"Static")
      has_text = true;
  });
  return has_text;
}

HWND IconControlOf(HWND message_box) {
  HWND icon = nullptr;
  ForEachChild(message_box, [&](HWND child) {
    if (icon == nullptr && ClassOf(child) == L"Static" &&
        (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
      icon = child;
  });
  return icon;
}

namespace {

JsonObject DescribeMessageBox(HWND window) {
  DWORD pid = 0;
  const DWORD tid = GetWindowThreadProcessId(window, &pid);
  std::wstring text;
  JsonArray buttons;
  ForEachChild(window, [&](HWND child) {
    const std::wstring cls = ClassOf(child);
    if (GetWindowLongPtrW(child, GWLP_ID) == kMessageBoxTextId &&
        cls == L"Static")
      text = WindowText(child);
    if (cls == L"Button" && IsWindowVisible(child))
      buttons.Append(JsonObject()
                         .Add("id", static_cast<long long>(GetDlgCtrlID(child)))
                         .Add("text", ToUtf8(WindowText(child))));
  });
  JsonObject out;
  out.Add("hwnd", WindowNumber(window))
      .Add("caption", ToUtf8(CaptionText(window)))
      .Add("text", ToUtf8(text))
      .Add("buttons", buttons)
      .Add("owner", WindowNumber(GetWindow(window, GW_OWNER)))
      .Add("pid", static_cast<unsigned long>(pid))
      .Add("tid", static_cast<unsigned long>(tid))
      .Add("has_icon", IconControlOf(window) != nullptr);
  return out;
}

}  // namespace

void AddMessageBoxCommands(CommandTable& table) {
  table["msgboxes"] = [](const Args&) {
    JsonArray list;
    ForEachTopLevel([&](HWND window) {
      if (IsWindowVisible(window) && IsMessageBox(window))
        list.Append(DescribeMessageBox(window));
    });
    return JsonObject().Add("msgboxes", list);
  };
  table["wait_msgbox"] = [](const Args& args) {
    const char* usage = "wait_msgbox CAPTION TIMEOUT_MS";
    const std::wstring caption = FromUtf8(Arg(args, 0, usage));
    const DWORD timeout = static_cast<DWORD>(ParseNumber(Arg(args, 1, usage)));
    HWND found = nullptr;
    if (!PollUntil(timeout, [&] {
          ForEachTopLevel([&](HWND window) {
            if (found == nullptr && IsWindowVisible(window) &&
                CaptionText(window) == caption && IsMessageBox(window))
              found = window;
          });
          return found != nullptr;
        }))
      throw DriverError("timeout: no message box \"" + args[0] + "\"");
    return DescribeMessageBox(found);
  };
}
