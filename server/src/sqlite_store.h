#pragma once
// Registrations in one SQLite file (WAL, full synchronous commits).

#include <memory>
#include <string>

#include "server/src/store.h"

namespace regserver {

// Opens (creating it, for a writer) the file at `path`. A writer sets WAL
// mode and synchronous=FULL and migrates the schema; a reader opens the file
// read-only. Throws StoreError.
std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool writer);

}  // namespace regserver
