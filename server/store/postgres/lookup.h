#pragma once
// The PostgreSQL look-up of codes by identity, shared by the writer's
// session and the look-ups' own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/store/commit_stamp.h"
#include "server/store/postgres/connection.h"
#include "server/store/store.h"

namespace regserver {

// The stored code of each identity, in order ("" for one not stored): one
// statement for all of them, prepared on `session` as "find_codes". Throws
// StoreError.
std::vector<std::string> find_codes(PgSession& session, const std::vector<Identity>& ids);

// As find_codes(), each with the commit that wrote the row version found:
// the database's run (its start time) and the transaction's 64-bit number.
std::vector<FoundCode> find_stamped(PgSession& session, const std::vector<Identity>& ids);

// The 64-bit number of transaction `xid` (a row's xmin) seen in a snapshot
// whose next transaction is `next`: the latest number below `next` whose
// low 32 bits are `xid`. 0 for the numbers that mark frozen rows (older
// than any transaction). None when no such number exists.
std::optional<uint64_t> full_transaction_number(uint64_t next, uint32_t xid);

}  // namespace regserver
