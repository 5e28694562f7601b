// tandrel-bench-floor: what the store itself allows for new registrations,
// the floor the server's rate is held to. One client, alone, inserts the
// rows the benchmark's "new" mode sends (registrations.lua, a first name of
// its own each), into the server's own schema and indexes, BATCH a
// transaction, each commit durable when it returns (SQLite: WAL with
// synchronous=FULL; PostgreSQL: synchronous_commit on), for SECONDS;
// prints rows a second, then deletes the rows it inserted.
//   tandrel-bench-floor (--sqlite=PATH | --postgres=URL) --batch=N [--seconds=S]
//                       [--statement=row|batch]
// The schema is made (or migrated) as the server makes it; the program then
// inserts with plain statements of its own: one INSERT a row, each waited
// for (as pgbench runs a script of them), or on PostgreSQL with
// --statement=batch one INSERT of the batch's arrays, a round trip a commit.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "server/core/code.h"
#include "server/core/settings.h"
#include "server/store/open.h"
#include "server/store/postgres/connection.h"
#include "server/store/postgres/params.h"
#include "server/store/sqlite/connection.h"

using namespace regserver;

namespace {

// Registration n of this run, as registrations.lua's "new" mode sends it.
Registration new_registration(const std::string& nonce, uint64_t n) {
  Registration r;
  r.fname = "f" + nonce + "x" + std::to_string(n);
  r.lname = "Bench";
  r.zip = "12345";
  r.email = "bench@example.invalid";
  r.country = "United States";
  r.sex = "Rather Not Say";
  r.uname = "Unregistered";
  r.reg = "0";
  r.ml = true;
  r.ver = "97";
  r.os = "2000";
  return r;
}

std::string columns() {
  std::string out = "ident, code";
  for (const Field& f : kFields) out += std::string(", ") + f.column;
  return out + ", first_seen, last_seen, resends";
}

// Inserts `batch` rows at a time from row `next` on, for `seconds`;
// returns the rows inserted.
using InsertBatch = std::function<void(uint64_t first, size_t batch)>;

uint64_t run(const InsertBatch& insert, size_t batch, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t rows = 0;
  while (std::chrono::steady_clock::now() < end) {
    insert(rows, batch);
    rows += batch;
  }
  return rows;
}

InsertBatch sqlite_inserter(SqliteConnection& db, sqlite3_stmt* insert, const std::string& nonce) {
  return [&db, insert, nonce](uint64_t first, size_t batch) {
    db.in_transaction("BEGIN IMMEDIATE", [&] {
      const int64_t now = static_cast<int64_t>(std::time(nullptr));
      for (uint64_t n = first; n < first + batch; ++n) {
        const Registration r = new_registration(nonce, n);
        const Identity id = identity_of(r);
        const std::string code = new_registration_code();
        sqlite3_reset(insert);
        db.bind_blob(insert, 1, id.data(), id.size());
        db.bind_text(insert, 2, code);
        int index = 3;
        for (const Field& f : kFields) {
          if (f.flag) db.bind_int(insert, index++, r.*f.flag ? 1 : 0);
          else db.bind_blob(insert, index++, (r.*f.text).data(), (r.*f.text).size());
        }
        db.bind_int(insert, index++, now);
        db.bind_int(insert, index++, now);
        db.bind_int(insert, index, 0);
        db.step(insert);
      }
      sqlite3_reset(insert);
    });
  };
}

// One INSERT a row, in a transaction of `batch`.
InsertBatch pg_row_inserter(PgSession& session, const char* statement, const std::string& nonce) {
  return [&session, statement, nonce](uint64_t first, size_t batch) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    session.in_transaction("BEGIN", [&] {
      for (uint64_t n = first; n < first + batch; ++n) {
        const Registration r = new_registration(nonce, n);
        const Identity id = identity_of(r);
        Params p;
        p.add(std::string(id.begin(), id.end()));
        p.add(new_registration_code());
        for (const Field& f : kFields)
          p.add(f.flag ? std::string(r.*f.flag ? "1" : "0") : r.*f.text);
        p.add_int8(now);
        p.add_int8(now);
        p.add_int8(0);
        session.run(statement, p, "insert");
      }
    });
  };
}

// One INSERT of the batch's arrays.
InsertBatch pg_batch_inserter(PgSession& session, const char* statement, const std::string& nonce) {
  return [&session, statement, nonce](uint64_t first, size_t batch) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Params::Array ids(kByteaOid), codes(kTextOid), times(kInt8Oid), zeros(kInt8Oid);
    std::vector<Params::Array> fields;
    for (const Field& f : kFields) fields.emplace_back(f.flag ? kInt2Oid : kByteaOid);
    for (uint64_t n = first; n < first + batch; ++n) {
      const Registration r = new_registration(nonce, n);
      const Identity id = identity_of(r);
      ids.add(id.data(), id.size());
      codes.add(new_registration_code());
      for (size_t i = 0; i < kFieldCount; ++i) {
        if (kFields[i].flag) fields[i].add_int2(r.*kFields[i].flag ? 1 : 0);
        else fields[i].add(r.*kFields[i].text);
      }
      times.add_int8(now);
      zeros.add_int8(0);
    }
    Params p;
    p.add(std::move(ids));
    p.add(std::move(codes));
    for (Params::Array& a : fields) p.add(std::move(a));
    Params::Array last_seen = times;
    p.add(std::move(times));
    p.add(std::move(last_seen));
    p.add(std::move(zeros));
    session.run(statement, p, "insert");  // one statement: its own transaction
  };
}

// The INSERT of one row (`arrays` false), or of the batch's arrays. A
// flag's parameter is its text ("0" or "1"): the row's are bytes.
std::string pg_insert_sql(bool arrays) {
  const char* const a = arrays ? "[]" : "";
  std::string params = std::string("$1::bytea") + a + ", $2::text" + a;
  int n = 3;
  for (const Field& f : kFields)
    params += ", $" + std::to_string(n++) + (f.flag ? (arrays ? "::int2[]" : "::text::int2")
                                                    : std::string("::bytea") + a);
  for (int i = 0; i < 3; ++i) params += ", $" + std::to_string(n++) + "::int8" + a;
  return "INSERT INTO registrations (" + columns() + ")" +
         (arrays ? " SELECT * FROM unnest(" + params + ")" : " VALUES (" + params + ")");
}

std::string sqlite_insert_sql() {
  std::string values = "?1";
  for (size_t i = 2; i <= 2 + kFieldCount + 3; ++i) values += ", ?" + std::to_string(i);
  return "INSERT INTO registrations (" + columns() + ") VALUES (" + values + ")";
}

}  // namespace

int main(int argc, char** argv) {
  DatabaseTarget target = default_settings().database;
  target.sqlite_path.clear();
  size_t batch = 0;
  double seconds = 8;
  bool arrays = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sqlite=", 9) == 0) target.sqlite_path = argv[i] + 9;
    else if (std::strncmp(argv[i], "--postgres=", 11) == 0) target.postgres_url = argv[i] + 11;
    else if (std::strncmp(argv[i], "--batch=", 8) == 0) batch = std::strtoull(argv[i] + 8, nullptr, 10);
    else if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
    else if (std::strcmp(argv[i], "--statement=batch") == 0) arrays = true;
    else if (std::strcmp(argv[i], "--statement=row") == 0) arrays = false;
    else batch = 0, seconds = 0;
  }
  if (batch == 0 || seconds <= 0 || (target.sqlite_path.empty() && target.postgres_url.empty())) {
    std::fprintf(stderr, "usage: tandrel-bench-floor (--sqlite=PATH | --postgres=URL) --batch=N"
                         " [--seconds=S] [--statement=row|batch]\n");
    return 2;
  }
  const std::string nonce =
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  try {
    open_store_writer(target);  // the server's schema and indexes, then closed
    uint64_t rows = 0;
    double wall = 0;
    // Its rows go again afterwards (numbered past the last row before it,
    // their first names beginning with "f" and the run's nonce), so that
    // the store holds what it held.
    const std::string own = "f" + nonce + "x", past_own = own + "\xff";
    auto timed = [&](const InsertBatch& insert) {
      const auto t0 = std::chrono::steady_clock::now();
      rows = run(insert, batch, seconds);
      wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    if (!target.postgres_url.empty()) {
      PgSession session(target.postgres_url);
      session.exec("SET synchronous_commit = on");
      PgResult last = session.run(Sql{"SELECT coalesce(max(id), 0) FROM registrations", {}}, "last");
      const int64_t last_id = field_integer(last.get(), 0, 0);
      const char* insert =
          session.prepared("insert", pg_insert_sql(arrays), 3 + static_cast<int>(kFieldCount) + 3);
      timed(arrays ? pg_batch_inserter(session, insert, nonce)
                   : pg_row_inserter(session, insert, nonce));
      Params p;
      p.add_int8(last_id);
      p.add(own);
      p.add(past_own);
      session.run(session.prepared("clean", "DELETE FROM registrations WHERE id > $1::int8"
                                            " AND fname >= $2::bytea AND fname < $3::bytea", 3),
                  p, "clean");
    } else {
      SqliteConnection db(target.sqlite_path, SQLITE_OPEN_READWRITE);
      sqlite3_busy_timeout(db.get(), 10000);
      db.exec("PRAGMA journal_mode=WAL");
      db.exec("PRAGMA synchronous=FULL");
      db.exec("PRAGMA cache_size=-16384");
      SqliteStmt last = db.prepare("SELECT coalesce(max(id), 0) FROM registrations");
      db.step(last.get());
      const int64_t last_id = sqlite3_column_int64(last.get(), 0);
      last.reset();
      SqliteStmt insert = db.prepare(sqlite_insert_sql());
      timed(sqlite_inserter(db, insert.get(), nonce));
      SqliteStmt clean = db.prepare(
          "DELETE FROM registrations WHERE id > ?1 AND fname >= ?2 AND fname < ?3");
      db.bind_int(clean.get(), 1, last_id);
      db.bind_blob(clean.get(), 2, own.data(), own.size());
      db.bind_blob(clean.get(), 3, past_own.data(), past_own.size());
      db.step(clean.get());
    }
    std::printf("floor: %.0f rows/s, %zu rows a commit, %.0f commits/s, %.1f s\n",
                static_cast<double>(rows) / wall, batch,
                static_cast<double>(rows) / static_cast<double>(batch) / wall, wall);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tandrel-bench-floor: %s\n", e.what());
    return 1;
  }
  return 0;
}
