#include "settings/win32_machine_registry.h"

#include <windows.h>

static_assert(kRegSz == REG_SZ && kRegDword == REG_DWORD);
static_assert(kRegMoreData == ERROR_MORE_DATA);

RegStatus Win32MachineRegistry::CreateKey(const char* path, Key* key) {
  HKEY opened = nullptr;
  const LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &opened);
  *key = status == ERROR_SUCCESS ? opened : nullptr;
  return status;
}

RegStatus Win32MachineRegistry::QueryValue(Key key, const char* name,
                                           uint32_t* type, uint8_t* data,
                                           uint32_t* size) {
  return QueryRegistryValue(key, name, type, data, size);
}

RegStatus Win32MachineRegistry::SetValue(Key key, const char* name,
                                         uint32_t type, const uint8_t* data,
                                         uint32_t size) {
  return SetRegistryValue(key, name, type, data, size);
}

RegStatus Win32MachineRegistry::CloseKey(Key key) {
  return CloseRegistryKey(key);
}

RegStatus QueryRegistryValue(MachineRegistry::Key key, const char* name,
                             uint32_t* type, uint8_t* data, uint32_t* size) {
  DWORD value_type = 0;
  DWORD count = *size;
  const LONG status = RegQueryValueExA(static_cast<HKEY>(key), name, nullptr,
                                       &value_type, data, &count);
  if (type != nullptr) *type = value_type;
  *size = count;
  return status;
}

RegStatus SetRegistryValue(MachineRegistry::Key key, const char* name,
                           uint32_t type, const uint8_t* data, uint32_t size) {
  return RegSetValueExA(static_cast<HKEY>(key), name, 0, type, data, size);
}

RegStatus CloseRegistryKey(MachineRegistry::Key key) {
  return RegCloseKey(static_cast<HKEY>(key));
}

ProfileStore MachineProfile() {
  static Win32MachineRegistry registry;  // stateless: the calls themselves
  return ProfileStore(registry);
}
