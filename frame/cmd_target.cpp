#include "frame/cmd_target.h"

namespace {

bool Matches(const MessageEntry& entry, UINT message, WPARAM wparam) {
  if (entry.message != message) return false;
  if (message != WM_COMMAND) return true;
  return entry.id == LOWORD(wparam) && entry.code == HIWORD(wparam);
}

}  // namespace

bool CCmdTarget::Dispatch(UINT message, WPARAM wparam, LPARAM lparam,
                          LRESULT* result) {
  for (const MessageMap* map = GetMessageMap(); map != nullptr;
       map = map->base) {
    for (size_t i = 0; i < map->count; ++i) {
      const MessageEntry& entry = map->entries[i];
      if (Matches(entry, message, wparam)) {
        return (this->*entry.handler)(wparam, lparam, result);
      }
    }
  }
  return false;
}
