#pragma once
// Owning wrappers for the reference programs' handles: each closes what it
// owns; copy deleted.

#include <windows.h>
#include <wininet.h>

template <typename Handle, typename Traits>
class Owned {
 public:
  explicit Owned(Handle handle) : handle_(handle) {}
  ~Owned() {
    if (handle_ != nullptr) Traits::Close(handle_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  Handle handle_;
};

struct KeyTraits {
  static void Close(HKEY key) { RegCloseKey(key); }
};
struct InternetTraits {
  static void Close(HINTERNET handle) { InternetCloseHandle(handle); }
};

using OwnedKey = Owned<HKEY, KeyTraits>;
using OwnedInternet = Owned<HINTERNET, InternetTraits>;
