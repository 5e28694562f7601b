#pragma once
// Message tables: each class lists the messages and commands it handles, and
// chains to its base class's table. A handler returns false to ask for the
// platform's default processing.

#include <windows.h>

#include <cstddef>

class CCmdTarget;

using MessageHandler = bool (CCmdTarget::*)(WPARAM, LPARAM, LRESULT*);

struct MessageEntry {
  UINT message;  // the window message
  UINT code;     // WM_COMMAND only: the notification code
  UINT id;       // WM_COMMAND only: the command or control id
  MessageHandler handler;
};

struct MessageMap {
  const MessageMap* base;  // the base class's table, or null
  const MessageEntry* entries;
  size_t count;
};

// A window message handled by T::fn.
template <class T>
constexpr MessageEntry OnMessage(UINT message,
                                 bool (T::*fn)(WPARAM, LPARAM, LRESULT*)) {
  return MessageEntry{message, 0, 0, static_cast<MessageHandler>(fn)};
}

// A WM_COMMAND with the given id and code (BN_CLICKED, 0, for menu and
// accelerator commands as well as button clicks) handled by T::fn.
template <class T>
constexpr MessageEntry OnCommand(UINT id,
                                 bool (T::*fn)(WPARAM, LPARAM, LRESULT*),
                                 UINT code = BN_CLICKED) {
  return MessageEntry{WM_COMMAND, code, id, static_cast<MessageHandler>(fn)};
}

template <size_t N>
constexpr MessageMap MakeMessageMap(const MessageMap* base,
                                    const MessageEntry (&entries)[N]) {
  return MessageMap{base, entries, N};
}

class CCmdTarget {
 public:
  virtual ~CCmdTarget() = default;

  // The class's message table; the root has none.
  virtual const MessageMap* GetMessageMap() const { return nullptr; }

  // Runs the first handler in the table chain that matches. Returns true when
  // a handler took the message (*result holds its answer).
  bool Dispatch(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
};
