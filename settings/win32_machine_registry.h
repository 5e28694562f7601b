#pragma once
// The registry under HKEY_LOCAL_MACHINE, through the ANSI registry calls.

#include "settings/machine_registry.h"
#include "settings/profile_store.h"

class Win32MachineRegistry : public MachineRegistry {
 public:
  RegStatus CreateKey(const char* path, Key* key) override;
  RegStatus QueryValue(Key key, const char* name, uint32_t* type,
                       uint8_t* data, uint32_t* size) override;
  RegStatus SetValue(Key key, const char* name, uint32_t type,
                     const uint8_t* data, uint32_t size) override;
  RegStatus CloseKey(Key key) override;
};

// The program's profile store: settings in the machine's registry.
ProfileStore MachineProfile();

// The value calls on an open key (an HKEY), shared by every registry binding:
// RegQueryValueExA, RegSetValueExA and RegCloseKey, with their status.
RegStatus QueryRegistryValue(MachineRegistry::Key key, const char* name,
                             uint32_t* type, uint8_t* data, uint32_t* size);
RegStatus SetRegistryValue(MachineRegistry::Key key, const char* name,
                           uint32_t type, const uint8_t* data, uint32_t size);
RegStatus CloseRegistryKey(MachineRegistry::Key key);
