#pragma once
// Owning wrappers for the handles the driver opens: each closes what it owns,
// never what it borrows; copy deleted, move allowed.

#include <windows.h>
#include <wininet.h>

#include <utility>

template <typename Handle, typename Traits>
class Owned {
 public:
  Owned() = default;
  explicit Owned(Handle handle) : handle_(handle) {}
  ~Owned() { reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : handle_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  Handle release() { return std::exchange(handle_, nullptr); }
  void reset(Handle handle = nullptr) {
    if (handle_ != nullptr) Traits::Close(handle_);
    handle_ = handle;
  }
  // For calls that fill in a handle: the old one is closed first.
  Handle* receive() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = nullptr;
};

struct KeyTraits {
  static void Close(HKEY key) { RegCloseKey(key); }
};
using OwnedKey = Owned<HKEY, KeyTraits>;

struct MemoryDcTraits {
  static void Close(HDC dc) { DeleteDC(dc); }
};
using OwnedMemoryDc = Owned<HDC, MemoryDcTraits>;

struct BitmapTraits {
  static void Close(HBITMAP bitmap) { DeleteObject(bitmap); }
};
using OwnedBitmap = Owned<HBITMAP, BitmapTraits>;

struct InternetTraits {
  static void Close(HINTERNET handle) { InternetCloseHandle(handle); }
};
using OwnedInternet = Owned<HINTERNET, InternetTraits>;

// The screen's device context, borrowed from the system for one scope.
class ScreenDc {
 public:
  ScreenDc() : dc_(GetDC(nullptr)) {}
  ~ScreenDc() {
    if (dc_ != nullptr) ReleaseDC(nullptr, dc_);
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// Selects a GDI object into a DC for one scope and puts the old one back.
class SelectedObject {
 public:
  SelectedObject(HDC dc, HGDIOBJ object)
      : dc_(dc), old_(SelectObject(dc, object)) {}
  ~SelectedObject() { SelectObject(dc_, old_); }
  SelectedObject(const SelectedObject&) = delete;
  SelectedObject& operator=(const SelectedObject&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

struct KernelHandleTraits {
  static void Close(HANDLE handle) { CloseHandle(handle); }
};
using OwnedHandle = Owned<HANDLE, KernelHandleTraits>;

// A critical section for the life of the object, and a lock on it for one
// scope. (This toolchain's C++ library has no std::thread or std::mutex.)
class CriticalSection {
 public:
  CriticalSection() { InitializeCriticalSection(&section_); }
  ~CriticalSection() { DeleteCriticalSection(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  CRITICAL_SECTION* get() { return &section_; }

 private:
  CRITICAL_SECTION section_;
};

class Lock {
 public:
  explicit Lock(CriticalSection& section) : section_(section) {
    EnterCriticalSection(section_.get());
  }
  ~Lock() { LeaveCriticalSection(section_.get()); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CriticalSection& section_;
};
