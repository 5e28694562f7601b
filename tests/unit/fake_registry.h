#pragma once
// An in-memory MachineRegistry: keys by path, values with type and raw bytes.
// It behaves like the Windows calls the store uses (a query into a short
// buffer fails with kRegMoreData and reports the size) and can refuse to open
// chosen paths. It counts open handles so tests can see every key closed.

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "settings/machine_registry.h"

class FakeRegistry : public MachineRegistry {
 public:
  struct Value {
    uint32_t type = kRegSz;
    std::vector<uint8_t> bytes;
  };

  // Paths that CreateKey refuses with kRegAccessDenied.
  std::set<std::string> refused;
  // Every key that exists, with its values.
  std::map<std::string, std::map<std::string, Value>> keys;
  int open_handles = 0;
  int creates = 0;
  int sets = 0;
  std::vector<std::string> queried;  // "path|name" of each query
  std::vector<std::string>* log = nullptr;  // when set: "store NAME" per write

  // Stores raw bytes, as another writer could.
  void PutRaw(const std::string& path, const std::string& name,
              const std::string& bytes, uint32_t type = kRegSz) {
    keys[path][name] = Value{type, std::vector<uint8_t>(bytes.begin(),
                                                        bytes.end())};
  }
  // Stores a text with its terminator.
  void PutText(const std::string& path, const std::string& name,
               const std::string& text) {
    PutRaw(path, name, text + std::string(1, '\0'));
  }
  bool Has(const std::string& path, const std::string& name) const {
    auto key = keys.find(path);
    return key != keys.end() && key->second.count(name) != 0;
  }
  // The stored bytes, as a string (terminator included).
  std::string Raw(const std::string& path, const std::string& name) const {
    const Value& v = keys.at(path).at(name);
    return std::string(v.bytes.begin(), v.bytes.end());
  }

  RegStatus CreateKey(const char* path, Key* key) override {
    ++creates;
    if (refused.count(path) != 0) return kRegAccessDenied;
    keys[path];
    *key = new std::string(path);
    ++open_handles;
    return kRegSuccess;
  }

  RegStatus QueryValue(Key key, const char* name, uint32_t* type,
                       uint8_t* data, uint32_t* size) override {
    const std::string& path = *static_cast<std::string*>(key);
    queried.push_back(path + "|" + name);
    auto& values = keys[path];
    auto it = values.find(name);
    if (it == values.end()) return kRegFileNotFound;
    const Value& v = it->second;
    if (type != nullptr) *type = v.type;
    const uint32_t needed = static_cast<uint32_t>(v.bytes.size());
    if (data == nullptr) {
      *size = needed;
      return kRegSuccess;
    }
    if (needed > *size) {
      *size = needed;
      return kRegMoreData;
    }
    if (needed != 0) std::memcpy(data, v.bytes.data(), needed);
    *size = needed;
    return kRegSuccess;
  }

  RegStatus SetValue(Key key, const char* name, uint32_t type,
                     const uint8_t* data, uint32_t size) override {
    ++sets;
    if (log != nullptr) log->push_back(std::string("store ") + name);
    const std::string& path = *static_cast<std::string*>(key);
    keys[path][name] = Value{type, std::vector<uint8_t>(data, data + size)};
    return kRegSuccess;
  }

  RegStatus CloseKey(Key key) override {
    delete static_cast<std::string*>(key);
    --open_handles;
    return kRegSuccess;
  }
};

constexpr const char kShimmerPath[] =
    "SOFTWARE\\Orvane\\Lattiscreen\\LS5.ini\\LSShimmer";
constexpr const char kInstalledPath[] =
    "SOFTWARE\\Orvane\\Lattiscreen\\LS5.ini\\INSTALLED";
