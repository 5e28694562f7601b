#pragma once
// Registrations in PostgreSQL: the same schema as the SQLite file, each batch
// written with one multi-row upsert.

#include <memory>
#include <string>

#include "server/src/store.h"

namespace regserver {

// Connects with a libpq connection URL or key=value string. A writer also
// creates or migrates the schema (under an advisory lock, so that servers
// starting together do it once). Throws StoreError.
std::unique_ptr<Store> open_pg_store(const std::string& url, bool writer);

}  // namespace regserver
