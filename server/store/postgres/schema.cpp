#include "server/store/postgres/schema.h"

#include <libpq-fe.h>

#include "server/store/migrations.h"
#include "server/store/query.h"
#include "server/store/postgres/store.h"

namespace regserver {
namespace {

class PgSchema : public SchemaConnection {
 public:
  explicit PgSchema(PgSession& session) : session_(session) {}
  void exec(const std::string& sql) override { session_.exec(sql.c_str()); }
  std::optional<int64_t> first_number(const std::string& sql) override {
    PgResult r = session_.run(Sql{sql, {}}, "schema version");
    if (PQntuples(r.get()) == 0) return std::nullopt;
    return field_integer(r.get(), 0, 0);
  }

 private:
  PgSession& session_;
};

}  // namespace

const std::vector<std::string>& pg_migrations() {
  static const std::vector<std::string> kMigrations = {
      "CREATE TABLE registrations ("
      " id bigserial PRIMARY KEY,"
      " ident bytea NOT NULL UNIQUE,"
      " code text NOT NULL,"
      " fname bytea NOT NULL, lname bytea NOT NULL, zip bytea NOT NULL, email bytea NOT NULL,"
      " country bytea NOT NULL, sex bytea NOT NULL, age bytea NOT NULL,"
      " uname bytea NOT NULL, reg bytea NOT NULL,"
      " ml smallint NOT NULL, updates smallint NOT NULL,"
      " ver bytea NOT NULL, os bytea NOT NULL,"
      " first_seen bigint NOT NULL, last_seen bigint NOT NULL,"
      " resends bigint NOT NULL DEFAULT 0);"
      "CREATE INDEX registrations_first_seen ON registrations(first_seen);",
      // The maker's console: erased registrations' tombstones, resends by
      // day, and the indexes of its search and sort orders.
      "CREATE TABLE erased ("
      " ident bytea PRIMARY KEY, code text NOT NULL,"
      " erased_at bigint NOT NULL, resends bigint NOT NULL DEFAULT 0);"
      "CREATE TABLE resends_by_day (day bigint PRIMARY KEY, resends bigint NOT NULL);" +
          search_index_ddl(Dialect{true}) +
          "CREATE INDEX registrations_last_seen ON registrations(last_seen, id);"
          "CREATE INDEX registrations_resends ON registrations(resends, id);",
      // How many days the registrations span, for the planner of the figures'
      // query: without it, it takes every first_seen for a day of its own and
      // sorts the whole range instead of counting in a small hash table.
      // (Statistics of an expression need PostgreSQL 14; an older server
      // goes without.)
      "DO $$ BEGIN"
      " IF current_setting('server_version_num')::int >= 140000 THEN"
      " EXECUTE 'CREATE STATISTICS registrations_first_day ON (first_seen / 86400)"
      " FROM registrations';"
      " END IF; END $$;",
      // The figures (store/figures.h), built once from the rows while no
      // other writer changes them: facet 0 each day's whole, 1 country,
      // 2 OS tag, 3 sex, 4 age, by day (span 1) and by block of 32 days
      // (span 32).
      "LOCK TABLE registrations IN SHARE MODE;"
      "CREATE TABLE figures ("
      " span smallint NOT NULL, day bigint NOT NULL, facet smallint NOT NULL, value bytea NOT NULL,"
      " registrations bigint NOT NULL, newsletter bigint NOT NULL,"
      " updates bigint NOT NULL, resends bigint NOT NULL,"
      " PRIMARY KEY (span, facet, day, value));"
      "INSERT INTO figures SELECT 1, first_seen / 86400, 0, ''::bytea, count(*), sum(ml),"
      " sum(updates), sum(resends) FROM registrations GROUP BY 2;"
      "INSERT INTO figures SELECT 1, first_seen / 86400, 1, country, count(*), 0, 0, 0"
      " FROM registrations GROUP BY 2, 4;"
      "INSERT INTO figures SELECT 1, first_seen / 86400, 2, os, count(*), 0, 0, 0"
      " FROM registrations GROUP BY 2, 4;"
      "INSERT INTO figures SELECT 1, first_seen / 86400, 3, sex, count(*), 0, 0, 0"
      " FROM registrations GROUP BY 2, 4;"
      "INSERT INTO figures SELECT 1, first_seen / 86400, 4, age, count(*), 0, 0, 0"
      " FROM registrations GROUP BY 2, 4;"
      "INSERT INTO figures SELECT 32, day / 32 * 32, facet, value, sum(registrations), 0, 0, 0"
      " FROM figures WHERE span = 1 AND facet > 0 GROUP BY 2, 3, 4;",
  };
  return kMigrations;
}

void migrate_pg(PgSession& session) {
  session.exec("SELECT pg_advisory_xact_lock(7306255114)");  // serialises concurrent migrations
  PgSchema schema(session);
  migrate(schema, pg_migrations(), "PostgreSQL");
}

void hold_in_use_lock(PGconn* c) {
  const std::string sql = "SELECT pg_try_advisory_lock_shared(" + std::to_string(kInUseLock) + ")";
  PgResult r = check(c, PQexec(c, sql.c_str()), "in-use lock");
  if (std::string(PQgetvalue(r.get(), 0, 0)) != "t")
    throw StoreError("55P03", "PostgreSQL: a restore of this database is under way", true);
}

}  // namespace regserver

namespace regserver {

SchemaVersion read_pg_schema_version(const DatabaseTarget& target) {
  PgConn c = connect(target.postgres_url);
  check(c.get(), PQexec(c.get(), "SET default_transaction_read_only = on"), "read-only session");
  auto number = [&c](const char* sql) {
    PgResult r = check(c.get(), PQexec(c.get(), sql), "schema version");
    return PQntuples(r.get()) > 0 ? std::stoll(PQgetvalue(r.get(), 0, 0)) : 0;
  };
  SchemaVersion v;
  v.latest = static_cast<int64_t>(pg_migrations().size());
  if (number("SELECT count(*) FROM pg_catalog.pg_class"
             " WHERE oid = to_regclass('schema_version')") > 0)
    v.found = number("SELECT version FROM schema_version");
  return v;
}

}  // namespace regserver
