#include "server/store/sqlite/figures.h"

namespace regserver {

SqliteFigures::SqliteFigures(SqliteConnection& db)
    : db_(db),
      add_(db.prepare(
          "INSERT INTO figures (span, day, facet, value, registrations, newsletter, updates,"
          " resends) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
          " ON CONFLICT (span, facet, day, value) DO UPDATE SET"
          " registrations = registrations + excluded.registrations,"
          " newsletter = newsletter + excluded.newsletter,"
          " updates = updates + excluded.updates, resends = resends + excluded.resends")),
      drop_empty_(db.prepare(
          "DELETE FROM figures WHERE span = ?1 AND day = ?2 AND facet = ?3 AND value = ?4"
          " AND registrations = 0")) {}

void SqliteFigures::apply(const FigureChanges& changes) {
  auto bind_key = [this](sqlite3_stmt* s, const FigureKey& key) {
    sqlite3_reset(s);
    db_.bind_int(s, 1, key.span);
    db_.bind_int(s, 2, key.day);
    db_.bind_int(s, 3, key.facet);
    db_.bind_blob(s, 4, key.value.data(), key.value.size());
  };
  for (const auto& [key, n] : changes.rows()) {
    sqlite3_stmt* s = add_.get();
    bind_key(s, key);
    db_.bind_int(s, 5, n.registrations);
    db_.bind_int(s, 6, n.newsletter);
    db_.bind_int(s, 7, n.updates);
    db_.bind_int(s, 8, n.resends);
    db_.step(s);
    sqlite3_reset(s);
    if (n.registrations >= 0) continue;  // only a removal can empty a row
    s = drop_empty_.get();
    bind_key(s, key);
    db_.step(s);
    sqlite3_reset(s);
  }
}

}  // namespace regserver
