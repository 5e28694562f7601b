#pragma once
// Registrations in PostgreSQL: the same schema as the SQLite file, each batch
// written with one statement (so one round trip and one commit).

#include <memory>
#include <string>

#include "server/core/expected.h"
#include "server/store/lookup.h"
#include "server/store/reader.h"
#include "server/store/writer.h"

namespace regserver {

// Connects with a libpq connection URL or key=value string and creates or
// migrates the schema (under an advisory lock, so that servers starting
// together do it once). A lost connection is re-established on the next
// call (that call fails with a retryable StoreError). Its statements fail
// after the target's statement time-out. Throws StoreError.
std::unique_ptr<StoreWriter> open_pg_writer(const DatabaseTarget& target);

// Connects as above; every transaction read-only. Reconnects as the writer
// does. Throws StoreError.
std::unique_ptr<StoreReader> open_pg_reader(const DatabaseTarget& target);

// A read-only session for look-ups of codes; its statements fail after the
// target's statement time-out. Throws StoreError.
std::unique_ptr<StoreLookup> open_pg_lookup(const DatabaseTarget& target);

// Vacuums the registrations and their tombstones, their indexes included,
// on a connection of its own. Returns "" when done, else why not.
Expected<void> reclaim_pg(const DatabaseTarget& target);

// The schema version of the database at `target.postgres_url`, read in a
// read-only session (0 when it has no schema yet). Throws StoreError.
SchemaVersion read_pg_schema_version(const DatabaseTarget& target);

}  // namespace regserver
