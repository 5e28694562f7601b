// The PostgreSQL writer: look-ups and batches in one statement each, the
// resend counts, erasures; and the vacuum that clears what erasures leave.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "server/store/erasure_journal.h"
#include "server/store/postgres/commit_sync.h"
#include "server/store/postgres/connection.h"
#include "server/store/postgres/figures.h"
#include "server/store/postgres/lookup.h"
#include "server/store/postgres/schema.h"
#include "server/store/postgres/store.h"
#include "server/store/query.h"

namespace regserver {
namespace {

constexpr Dialect kDialect{true};

// The element type of a field's array parameter, and its SQL type name.
uint32_t field_oid(const Field& f) { return f.flag ? kInt2Oid : kByteaOid; }
const char* field_array_type(const Field& f) { return f.flag ? "int2[]" : "bytea[]"; }

// One statement for a whole batch: resend counts added by an UPDATE in a
// WITH clause, new sightings upserted from parallel arrays (in the sorted
// order the caller gives), both added to the figures, the codes returned.
std::string record_sql() {
  std::string columns, select, arrays, names;
  int p = 4;
  auto param = [&p](const char* type) { return "$" + std::to_string(p++) + "::" + type; };
  const std::string idents = param("bytea[]");
  arrays = idents + ", " + param("text[]");
  names = "ident, code";
  for (const Field& f : kFields) {
    columns += std::string(", ") + f.column;
    select += std::string(", f.") + f.column;
    arrays += ", " + param(field_array_type(f));
    names += std::string(", ") + f.column;
  }
  arrays += ", " + param("int8[]");
  const std::string resends = param("int8[]");
  arrays += ", " + resends;
  names += ", seen, resends";
  // A count of an erased registration goes to its tombstone; an erased
  // registration is never stored again.
  return "WITH counted AS ("
         " UPDATE registrations AS r SET resends = r.resends + c.n,"
         " last_seen = GREATEST(r.last_seen, c.seen)"
         " FROM unnest($1::bytea[], $2::int8[], $3::int8[]) AS c(ident, n, seen)"
         " WHERE r.ident = c.ident RETURNING r.first_seen, c.n),"
         " counted_erased AS ("
         " UPDATE erased AS e SET resends = e.resends + c.n"
         " FROM unnest($1::bytea[], $2::int8[], $3::int8[]) AS c(ident, n, seen)"
         " WHERE e.ident = c.ident RETURNING 1),"
         " stored AS ("
         " INSERT INTO registrations (ident, code" + columns +
         ", first_seen, last_seen, resends)"
         " SELECT f.ident, f.code" + select + ", f.seen, f.seen, f.resends"
         " FROM unnest(" + arrays + ") AS f(" + names + ")"
         " WHERE NOT EXISTS (SELECT 1 FROM erased e WHERE e.ident = f.ident)"
         " ON CONFLICT (ident) DO UPDATE SET"
         " resends = registrations.resends + EXCLUDED.resends + 1,"
         " last_seen = GREATEST(registrations.last_seen, EXCLUDED.last_seen)"
         " RETURNING ident, code, " + figured_columns() + ")" +
         pg_batch_figures_sql("unnest(" + idents + ", " + resends + ")") +
         " SELECT ident, code FROM stored";
}

// The record statement's parameters: the counts' three arrays, then the
// new sightings' identities, codes, fields, times seen and resends.
Params record_params(const std::vector<Sighting>& fresh, const std::vector<ResendCount>& counts) {
  Params p;
  Params::Array count_ids(kByteaOid), n(kInt8Oid), count_seen(kInt8Oid);
  for (const ResendCount& c : counts) {
    count_ids.add(c.id.data(), c.id.size());
    n.add_int8(c.count);
    count_seen.add_int8(c.seen);
  }
  p.add(std::move(count_ids));
  p.add(std::move(n));
  p.add(std::move(count_seen));
  Params::Array ids(kByteaOid), codes(kTextOid), seen(kInt8Oid), resends(kInt8Oid);
  std::vector<Params::Array> fields;
  for (const Field& f : kFields) fields.emplace_back(field_oid(f));
  for (const Sighting& s : fresh) {
    ids.add(s.id.data(), s.id.size());
    codes.add(s.new_code);
    for (size_t i = 0; i < kFieldCount; ++i) {
      const Field& f = kFields[i];
      if (f.flag) fields[i].add_int2(s.reg.*f.flag ? 1 : 0);
      else fields[i].add(s.reg.*f.text);
    }
    seen.add_int8(s.seen);
    resends.add_int8(s.count - 1);
  }
  p.add(std::move(ids));
  p.add(std::move(codes));
  for (Params::Array& a : fields) p.add(std::move(a));
  p.add(std::move(seen));
  p.add(std::move(resends));
  return p;
}

// The resends by day's parameters: the days, and the resends of each.
Params days_params(const std::vector<std::pair<int64_t, int64_t>>& days) {
  Params::Array day(kInt8Oid), n(kInt8Oid);
  for (const auto& [d, k] : days) {
    day.add_int8(d);
    n.add_int8(k);
  }
  Params p;
  p.add(std::move(day));
  p.add(std::move(n));
  return p;
}

// Every identity of a batch, in identity order: the rows to lock.
Params lock_params(const std::vector<Sighting>& fresh, const std::vector<ResendCount>& counts) {
  std::vector<const Identity*> all;
  all.reserve(counts.size() + fresh.size());
  for (const ResendCount& c : counts) all.push_back(&c.id);
  for (const Sighting& s : fresh) all.push_back(&s.id);
  std::sort(all.begin(), all.end(),
            [](const Identity* a, const Identity* b) { return identity_less(*a, *b); });
  Params::Array ids(kByteaOid);
  for (const Identity* id : all) ids.add(id->data(), id->size());
  Params p;
  p.add(std::move(ids));
  return p;
}

// The code_of map's key: an identity's bytes.
std::string key_of(const Identity& id) { return std::string(id.begin(), id.end()); }

class PgWriter : public StoreWriter {
 public:
  explicit PgWriter(const DatabaseTarget& target)
      : statement_timeout_(target.statement_timeout),
        journal_(target.erasure_journal),
        session_(target.postgres_url) {
    hold_in_use_lock(session_.get());  // before the schema: a restore may be replacing it
    session_.in_transaction("BEGIN", [this] { migrate_pg(session_); });
    sync_ = std::make_shared<PgCommitSync>(target.postgres_url, statement_timeout_);
    session_.on_connect([this] { set_up_session(); });
  }

  std::shared_ptr<CommitSync> commit_sync() override { return sync_; }

  // Several instances may share the database.
  bool shared_with_other_writers() const override { return true; }

  void interrupt() override {
    session_.interrupter().fire();
    sync_->interrupt();
  }

  std::vector<std::string> find_codes(const std::vector<Identity>& ids) override {
    return regserver::find_codes(session_, ids);
  }

  std::vector<std::string> record(const std::vector<Sighting>& fresh,
                                  const std::vector<ResendCount>& counts) override {
    std::vector<std::string> codes = commit(fresh, counts);
    // A sighting that got no code was erased since it was looked up: it is
    // answered with the tombstone's code and counted there, in a commit of
    // counts alone (after the one above: a crash in between loses these
    // counts, never a registration).
    std::vector<ResendCount> erased;
    std::vector<Identity> ids;
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (!codes[i].empty()) continue;
      erased.push_back(ResendCount{fresh[i].id, fresh[i].count, fresh[i].seen});
      ids.push_back(fresh[i].id);
    }
    if (erased.empty()) return codes;
    const std::vector<std::string> found = find_codes(ids);
    commit({}, erased);
    for (size_t i = 0, k = 0; i < fresh.size(); ++i) {
      if (!codes[i].empty()) continue;
      if (found[k].empty()) throw StoreError("internal", "PostgreSQL: upsert lost a row");
      codes[i] = found[k++];
    }
    return codes;
  }

  Erasure erase(const std::string& code, const std::string& email) override {
    session_.reconnect_if_lost();
    Erasure done;
    session_.in_transaction("BEGIN", [&] {
      session_.exec("SET LOCAL synchronous_commit = on");  // durable when it returns
      PgResult rows = session_.run(erasure_query(kDialect, code, email), "erase");
      journal(rows.get());
      FigureChanges figures;
      for (int i = 0; i < PQntuples(rows.get()); ++i) {
        Params one;
        one.add(field_bytes(rows.get(), i, 0));
        one.add(field_bytes(rows.get(), i, 1));
        PgResult gone = session_.run(
            session_.prepared("erase_one",
                              "WITH gone AS (DELETE FROM registrations WHERE ident = $1::bytea"
                              " RETURNING " + figured_columns() + "),"
                              " tomb AS (INSERT INTO erased (ident, code, erased_at)"
                              " VALUES ($1::bytea, $2::text, extract(epoch FROM now())::bigint)"
                              " ON CONFLICT (ident) DO NOTHING)"
                              " SELECT * FROM gone",
                              2),
            one, "erase");
        for (int g = 0; g < PQntuples(gone.get()); ++g)
          figures.removed(read_figured(PgRow(gone.get(), g), 0));
        done.codes.push_back(field_bytes(rows.get(), i, 1));
      }
      PgFigures(session_).apply(figures);
    });
    return done;
  }

  std::vector<Identity> expire(int64_t before, size_t limit) override {
    session_.reconnect_if_lost();
    std::vector<Identity> gone;
    session_.in_transaction("BEGIN", [&] {
      session_.exec("SET LOCAL synchronous_commit = on");  // durable when it returns
      Params p;
      p.add_int8(before);
      p.add_int8(static_cast<int64_t>(limit));
      // The longest unseen first, through the last-seen index; locked in
      // identity order, as every writer locks rows, and seen again once
      // locked (a count committed meanwhile keeps its row).
      PgResult r = session_.run(
          session_.prepared("expire",
                            "WITH due AS (SELECT ident FROM registrations"
                            " WHERE last_seen < $1::int8 ORDER BY last_seen LIMIT $2::int8),"
                            " locked AS (SELECT r.ident FROM registrations r"
                            " WHERE r.last_seen < $1::int8 AND r.ident IN (SELECT ident FROM due)"
                            " ORDER BY r.ident FOR UPDATE)"
                            " DELETE FROM registrations r USING locked"
                            " WHERE r.ident = locked.ident RETURNING r.ident, " +
                                figured_columns(),
                            2),
          p, "expire");
      FigureChanges figures;
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        const std::string ident = field_bytes(r.get(), i, 0);
        Identity id{};
        if (ident.size() != id.size())
          throw StoreError("internal", "PostgreSQL: an identity of the wrong size");
        std::copy(ident.begin(), ident.end(), id.begin());
        gone.push_back(id);
        figures.removed(read_figured(PgRow(r.get(), i), 1));
      }
      PgFigures(session_).apply(figures);
    });
    return gone;
  }

 private:
  // The session's settings, on every (re)connection.
  void set_up_session() {
    // record()'s commits are made durable by sync_, on the writer's other
    // thread, while the writer goes on; it follows this session's commits.
    session_.exec("SET synchronous_commit = off");
    set_statement_timeout(session_.get(), statement_timeout_);
    hold_in_use_lock(session_.get());
    PgResult who = check(session_.get(),
                         PQexec(session_.get(),
                                "SELECT pg_backend_pid()::text,"
                                " extract(epoch FROM backend_start)::text"
                                " FROM pg_stat_get_activity(pg_backend_pid())"),
                         "session");
    if (PQntuples(who.get()) != 1) throw StoreError("session", "PostgreSQL: no session of its own");
    sync_->writer_session(PQgetvalue(who.get(), 0, 0), PQgetvalue(who.get(), 0, 1));
    session_.interrupter().attach(session_.get());
    // The writer's statements take arrays whose sizes vary with every
    // batch; planned afresh for each execution, their planning cost more
    // than their work. One plan each, made once, walks the same indexes.
    session_.exec("SET plan_cache_mode = force_generic_plan");
  }

  // Journals the erasure of `rows` (identity, code), before it commits.
  void journal(const PGresult* rows) {
    std::vector<JournaledErasure> erased;
    for (int i = 0; i < PQntuples(rows); ++i)
      erased.push_back(erased_now(field_bytes(rows, i, 0), field_bytes(rows, i, 1)));
    append_to_journal(journal_, erased);
  }

  // The writer's plans are made once, for the table as it was then: a plan
  // made for a small table scans it where a grown one needs its indexes.
  // Each time this writer has stored as many rows again as at its last
  // planning, its statements are planned afresh (before a batch, never
  // between its commit and its answer).
  void replan_if_grown() {
    if (stored_ < replan_at_) return;
    session_.forget_prepared();
    replan_at_ = 2 * stored_;
  }

  // Commits one batch as record() describes it; returns the stored code of
  // each sighting of `fresh`, or "" for one erased since it was looked up
  // (its tombstone kept it out).
  std::vector<std::string> commit(const std::vector<Sighting>& fresh,
                                  const std::vector<ResendCount>& counts) {
    session_.reconnect_if_lost();
    replan_if_grown();
    const Params p = record_params(fresh, counts);
    static const std::string sql = record_sql();
    const char* statement = session_.prepared("record", sql, p.count());
    const std::vector<std::pair<int64_t, int64_t>> days = resends_by_day(fresh, counts);
    const Params day_params = days_params(days);

    PgResult r;
    Params lock, none;
    std::vector<std::pair<const char*, const Params*>> steps;
    if (!counts.empty()) {
      // Resends counted here were answered already and nothing else would
      // count them: this commit waits for the log flush (the session
      // commits without; the setting lasts for this transaction).
      steps.emplace_back(
          session_.prepared("durable", "SELECT set_config('synchronous_commit', 'on', true)", 0),
          &none);
      // The counts' UPDATE locks rows in an order of the planner's choosing:
      // lock every row of the batch first, in identity order, in the same
      // transaction (the statements go in one round trip).
      lock = lock_params(fresh, counts);
      steps.emplace_back(session_.prepared("lock_rows",
                                           "SELECT 1 FROM registrations r"
                                           " JOIN unnest($1::bytea[]) AS u(ident)"
                                           " ON r.ident = u.ident ORDER BY r.ident FOR UPDATE OF r",
                                           1),
                         &lock);
    }
    const size_t record_step = steps.size();
    steps.emplace_back(statement, &p);
    if (!days.empty()) {
      // Last, in day order: every writer takes the rows' locks first and the
      // days' after them.
      steps.emplace_back(
          session_.prepared("count_days",
                            "INSERT INTO resends_by_day (day, resends)"
                            " SELECT d, n FROM unnest($1::int8[], $2::int8[]) AS x(d, n)"
                            " ON CONFLICT (day) DO UPDATE"
                            " SET resends = resends_by_day.resends + EXCLUDED.resends",
                            2),
          &day_params);
    }
    // New rows alone: their upserts lock rows in the (sorted) order given.
    if (steps.size() == 1) r = session_.run(statement, p, "record");
    else r = session_.run_in_one_transaction(steps, record_step, "record");
    sync_->committed();
    stored_ += fresh.size();

    std::map<std::string, std::string> code_of;  // identity bytes -> stored code
    for (int row = 0; row < PQntuples(r.get()); ++row)
      code_of[field_bytes(r.get(), row, 0)] = field_bytes(r.get(), row, 1);
    std::vector<std::string> codes;
    codes.reserve(fresh.size());
    for (const Sighting& s : fresh) {
      auto it = code_of.find(key_of(s.id));
      codes.push_back(it == code_of.end() ? std::string() : it->second);
    }
    return codes;
  }

  const std::chrono::milliseconds statement_timeout_;
  const std::string journal_;
  PgSession session_;
  std::shared_ptr<PgCommitSync> sync_;
  uint64_t stored_ = 0;  // new rows stored by this writer
  uint64_t replan_at_ = 1024;
};

}  // namespace

std::unique_ptr<StoreWriter> open_pg_writer(const DatabaseTarget& target) {
  return std::make_unique<PgWriter>(target);
}

Expected<void> reclaim_pg(const DatabaseTarget& target) {
  // A connection of its own (VACUUM runs outside a transaction).
  // INDEX_CLEANUP ON: the index entries go too, however few rows were
  // deleted.
  PgConn c(PQconnectdb(target.postgres_url.c_str()));
  if (!c || PQstatus(c.get()) != CONNECTION_OK)
    return Error{ErrorCode::kNotNow, std::string("cannot connect: ") +
                                         (c ? PQerrorMessage(c.get()) : "out of memory")};
  for (const char* sql : {"VACUUM (INDEX_CLEANUP ON) registrations",
                          "VACUUM (INDEX_CLEANUP ON) erased", "VACUUM (INDEX_CLEANUP ON) figures"}) {
    PgResult r(PQexec(c.get(), sql));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      const char* primary = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
      return Error{ErrorCode::kNotNow, std::string("VACUUM failed: ") +
                                           (primary ? primary : PQerrorMessage(c.get()))};
    }
  }
  return {};
}

}  // namespace regserver
