#include "server/src/pg_store.h"

#include <libpq-fe.h>

#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace regserver {
namespace {

struct ConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnFinish>;
using Result = std::unique_ptr<PGresult, ResultClear>;

// Schema versions; entry i brings the schema from version i to i+1.
const char* const kMigrations[] = {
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
};

constexpr int kParamsPerRow = 17;
// Rows in one upsert statement; a larger batch is split (same transaction).
constexpr size_t kMaxRowsPerStatement = 500;

constexpr const char* kRegistrationColumns =
    "code, fname, lname, zip, email, country, sex, age, uname, reg, ml, updates, ver, os,"
    " first_seen, last_seen, resends";

// The primary message and SQLSTATE only: details may quote row values.
[[noreturn]] void fail_result(const PGresult* r, PGconn* c, const std::string& what) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string msg = primary ? primary : PQerrorMessage(c);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  throw StoreError(state ? state : "connection", "PostgreSQL: " + what + ": " + msg);
}

Result check(PGconn* c, PGresult* raw, const std::string& what) {
  Result r(raw);
  ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_SINGLE_TUPLE)
    fail_result(r.get(), c, what);
  return r;
}

// A binary-format field.
std::string bytes(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}
int64_t integer(const PGresult* r, int row, int col) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  int len = PQgetlength(r, row, col);
  uint64_t v = 0;
  for (int i = 0; i < len; ++i) v = (v << 8) | p[i];
  if (len < 8 && len > 0 && (p[0] & 0x80)) v |= ~uint64_t(0) << (8 * len);  // sign
  return static_cast<int64_t>(v);
}

// Parameters of one statement, kept alive until it has run.
class Params {
 public:
  void add_bytes(const void* p, size_t n) {
    values_.push_back(static_cast<const char*>(p));
    lengths_.push_back(static_cast<int>(n));
    formats_.push_back(1);
  }
  void add_bytes(const std::string& s) { add_bytes(s.data(), s.size()); }
  void add_text(std::string s) {
    texts_.push_back(std::move(s));
    values_.push_back(nullptr);  // filled in by pointers() once texts_ stops moving
    lengths_.push_back(-1);
    formats_.push_back(0);
  }
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() {
    auto t = texts_.begin();
    for (size_t i = 0; i < values_.size(); ++i)
      if (formats_[i] == 0) values_[i] = (t++)->c_str();
    return values_.data();
  }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
  std::deque<std::string> texts_;
};

class PgStore : public Store {
 public:
  PgStore(const std::string& url, bool writer) : conn_(PQconnectdb(url.c_str())) {
    if (!conn_) throw StoreError("connection", "PostgreSQL: out of memory");
    if (PQstatus(conn_.get()) != CONNECTION_OK) fail_result(nullptr, conn_.get(), "connect");
    if (writer) migrate();
  }

  std::vector<std::string> record(const std::vector<Sighting>& batch) override {
    std::map<std::string, std::string> code_of;  // identity bytes -> stored code
    // One statement commits by itself; a batch split in several needs a
    // transaction around them.
    const bool split = batch.size() > kMaxRowsPerStatement;
    if (split) exec("BEGIN");
    try {
      for (size_t first = 0; first < batch.size(); first += kMaxRowsPerStatement) {
        size_t n = std::min(kMaxRowsPerStatement, batch.size() - first);
        Params p;
        for (size_t i = first; i < first + n; ++i) add_row(p, batch[i]);
        Result r = run(record_statement(n), p, "upsert");
        for (int row = 0; row < PQntuples(r.get()); ++row)
          code_of[bytes(r.get(), row, 0)] = bytes(r.get(), row, 1);
      }
      if (split) exec("COMMIT");
    } catch (...) {
      if (split) PQclear(PQexec(conn_.get(), "ROLLBACK"));
      throw;
    }
    std::vector<std::string> codes;
    for (const Sighting& s : batch) {
      auto it = code_of.find(std::string(s.id.begin(), s.id.end()));
      if (it == code_of.end()) throw StoreError("internal", "PostgreSQL: upsert lost a row");
      codes.push_back(it->second);
    }
    return codes;
  }

  void for_each_code(
      const std::function<void(const Identity&, const std::string&)>& fn) override {
    stream("codes", "SELECT ident, code FROM registrations", [&](const PGresult* r) {
      std::string ident = bytes(r, 0, 0);
      Identity id{};
      if (ident.size() != id.size()) return;
      std::memcpy(id.data(), ident.data(), id.size());
      fn(id, bytes(r, 0, 1));
    });
  }

  void for_each_registration(const std::function<void(const StoredRegistration&)>& fn) override {
    std::string sql = std::string("SELECT ") + kRegistrationColumns +
                      " FROM registrations ORDER BY id";
    stream("export", sql.c_str(), [&](const PGresult* r) {
      StoredRegistration row;
      row.code = bytes(r, 0, 0);
      Registration& g = row.reg;
      std::string* texts[] = {&g.fname, &g.lname, &g.zip, &g.email, &g.country,
                              &g.sex,   &g.age,   &g.uname, &g.reg};
      for (int i = 0; i < 9; ++i) *texts[i] = bytes(r, 0, 1 + i);
      g.ml = integer(r, 0, 10) != 0;
      g.update = integer(r, 0, 11) != 0;
      g.ver = bytes(r, 0, 12);
      g.os = bytes(r, 0, 13);
      row.first_seen = integer(r, 0, 14);
      row.last_seen = integer(r, 0, 15);
      row.resends = integer(r, 0, 16);
      fn(row);
    });
  }

  Summary summarize(int64_t since_day) override {
    Summary sum;
    exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");  // one snapshot
    try {
      Params none;
      Result t = run(prepared("totals",
                              "SELECT count(*), coalesce(sum(ml), 0)::bigint,"
                              " coalesce(sum(updates), 0)::bigint,"
                              " coalesce(sum(resends), 0)::bigint FROM registrations", 0),
                     none, "totals");
      sum.registrations = integer(t.get(), 0, 0);
      sum.newsletter = integer(t.get(), 0, 1);
      sum.updates = integer(t.get(), 0, 2);
      sum.resends = integer(t.get(), 0, 3);

      Params since;
      since.add_text(std::to_string(since_day));
      Result d = run(prepared("per_day",
                              "SELECT first_seen / 86400 AS day, count(*) FROM registrations"
                              " WHERE first_seen >= $1::bigint * 86400 GROUP BY day ORDER BY day",
                              1),
                     since, "per day");
      for (int i = 0; i < PQntuples(d.get()); ++i)
        sum.per_day.emplace_back(integer(d.get(), i, 0), integer(d.get(), i, 1));
      sum.by_country = group_count("by_country", "country");
      sum.by_os = group_count("by_os", "os");
      exec("COMMIT");
    } catch (...) {
      PQclear(PQexec(conn_.get(), "ROLLBACK"));
      throw;
    }
    return sum;
  }

 private:
  void exec(const char* sql) { check(conn_.get(), PQexec(conn_.get(), sql), sql); }

  // Prepares `sql` under `name` once per connection; returns the name.
  const char* prepared(const char* name, const std::string& sql, int params) {
    if (prepared_.insert(name).second) {
      check(conn_.get(), PQprepare(conn_.get(), name, sql.c_str(), params, nullptr),
            std::string("prepare ") + name);
    }
    return name;
  }

  Result run(const char* statement, Params& p, const std::string& what) {
    return check(conn_.get(),
                 PQexecPrepared(conn_.get(), statement, p.count(), p.values(), p.lengths(),
                                p.formats(), 1),
                 what);
  }

  // Runs a prepared statement without parameters, one row at a time.
  void stream(const char* name, const char* sql,
              const std::function<void(const PGresult*)>& each_row) {
    prepared(name, sql, 0);
    if (!PQsendQueryPrepared(conn_.get(), name, 0, nullptr, nullptr, nullptr, 1))
      fail_result(nullptr, conn_.get(), name);
    PQsetSingleRowMode(conn_.get());
    bool failed = false;
    std::string state, message;
    while (PGresult* raw = PQgetResult(conn_.get())) {
      Result r(raw);
      ExecStatusType st = PQresultStatus(raw);
      if (st == PGRES_SINGLE_TUPLE) {
        if (!failed) each_row(raw);
      } else if (st != PGRES_TUPLES_OK && !failed) {
        failed = true;
        const char* s = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
        const char* m = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
        state = s ? s : "connection";
        message = m ? m : PQerrorMessage(conn_.get());
      }
    }
    if (failed) throw StoreError(state, std::string("PostgreSQL: ") + name + ": " + message);
  }

  void add_row(Params& p, const Sighting& s) {
    p.add_bytes(s.id.data(), s.id.size());
    p.add_text(s.new_code);
    const Registration& r = s.reg;
    for (const std::string* v : {&r.fname, &r.lname, &r.zip, &r.email, &r.country, &r.sex,
                                 &r.age, &r.uname, &r.reg})
      p.add_bytes(*v);
    p.add_text(r.ml ? "1" : "0");
    p.add_text(r.update ? "1" : "0");
    p.add_bytes(r.ver);
    p.add_bytes(r.os);
    p.add_text(std::to_string(s.seen));
    p.add_text(std::to_string(s.count - 1));
  }

  // The upsert for n rows, prepared the first time that size is used.
  const char* record_statement(size_t n) {
    auto it = record_names_.find(n);
    if (it != record_names_.end()) return it->second.c_str();
    std::string sql =
        "INSERT INTO registrations (ident, code, fname, lname, zip, email, country, sex, age,"
        " uname, reg, ml, updates, ver, os, first_seen, last_seen, resends) VALUES ";
    for (size_t row = 0; row < n; ++row) {
      int b = static_cast<int>(row) * kParamsPerRow;
      sql += row ? ",(" : "(";
      for (int i = 1; i <= 16; ++i) sql += "$" + std::to_string(b + i) + ",";
      sql += "$" + std::to_string(b + 16) + ",$" + std::to_string(b + 17) + ")";
    }
    sql += " ON CONFLICT (ident) DO UPDATE SET"
           " resends = registrations.resends + EXCLUDED.resends + 1,"
           " last_seen = GREATEST(registrations.last_seen, EXCLUDED.last_seen)"
           " RETURNING ident, code";
    std::string name = "record_" + std::to_string(n);
    check(conn_.get(),
          PQprepare(conn_.get(), name.c_str(), sql.c_str(),
                    static_cast<int>(n) * kParamsPerRow, nullptr),
          "prepare upsert");
    return record_names_.emplace(n, name).first->second.c_str();
  }

  std::vector<std::pair<std::string, int64_t>> group_count(const char* name, const char* column) {
    std::string sql = std::string("SELECT ") + column +
                      ", count(*) AS n FROM registrations GROUP BY 1 ORDER BY n DESC, 1";
    Params none;
    Result r = run(prepared(name, sql, 0), none, name);
    std::vector<std::pair<std::string, int64_t>> out;
    for (int i = 0; i < PQntuples(r.get()); ++i)
      out.emplace_back(bytes(r.get(), i, 0), integer(r.get(), i, 1));
    return out;
  }

  void migrate() {
    exec("BEGIN");
    try {
      exec("SELECT pg_advisory_xact_lock(7306255114)");  // serialises concurrent migrations
      exec("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
      Params none;
      Result v = run(prepared("schema_version", "SELECT version FROM schema_version", 0), none,
                     "schema version");
      int64_t version = 0;
      if (PQntuples(v.get()) > 0) version = integer(v.get(), 0, 0);
      else exec("INSERT INTO schema_version (version) VALUES (0)");
      const int64_t latest = sizeof kMigrations / sizeof kMigrations[0];
      if (version > latest)
        throw StoreError("schema", "PostgreSQL: database schema version " +
                                       std::to_string(version) + " is newer than this server's " +
                                       std::to_string(latest));
      for (; version < latest; ++version) exec(kMigrations[version]);
      Params p;
      p.add_text(std::to_string(version));
      run(prepared("set_version", "UPDATE schema_version SET version = $1::integer", 1), p,
          "set schema version");
      exec("COMMIT");
    } catch (...) {
      PQclear(PQexec(conn_.get(), "ROLLBACK"));
      throw;
    }
  }

  Conn conn_;
  std::set<std::string> prepared_;
  std::map<size_t, std::string> record_names_;
};

}  // namespace

std::unique_ptr<Store> open_pg_store(const std::string& url, bool writer) {
  return std::make_unique<PgStore>(url, writer);
}

}  // namespace regserver
