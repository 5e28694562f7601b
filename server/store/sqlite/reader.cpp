// The SQLite reader: the maker's lists, exports and figures, on a
// read-only connection.

#include <sqlite3.h>

#include <memory>

#include "server/store/figures.h"
#include "server/store/query.h"
#include "server/store/sqlite/connection.h"
#include "server/store/sqlite/store.h"

namespace regserver {
namespace {

constexpr Dialect kDialect{false};

class SqliteReader : public StoreReader {
 public:
  explicit SqliteReader(const DatabaseTarget& target)
      : db_(target.sqlite_path, SQLITE_OPEN_READONLY) {
    sqlite3_busy_timeout(db_.get(), 10000);
    db_.exec("PRAGMA cache_size=-2048");
    db_.exec("PRAGMA query_only=1");
  }

  void for_each_registration(const Filter& filter, ExportOrder order,
                             const std::function<bool(const StoredRegistration&)>& fn) override {
    SqliteStmt s = db_.prepare(export_query(kDialect, filter, order));
    while (db_.step(s.get()))
      if (!fn(read_listed(SqliteRow(s.get())).r)) break;
  }

  std::vector<ListedRegistration> list(const Filter& filter, const ListRequest& request) override {
    return listed_rows(list_query(kDialect, filter, request, search_plan(filter)));
  }

  std::optional<ListedRegistration> registration(int64_t id) override {
    std::vector<ListedRegistration> rows = listed_rows(registration_query(kDialect, id));
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }

  std::vector<ListedRegistration> erasable(const std::string& code,
                                           const std::string& email) override {
    return listed_rows(erasable_query(kDialect, code, email));
  }

  Summary summarize(int64_t from_day, int64_t to_day) override {
    Summary sum;
    db_.in_transaction("BEGIN", [&] {  // one snapshot for all the figures
      SqliteStmt figures = db_.prepare(figures_query(kDialect, from_day, to_day));
      while (db_.step(figures.get())) add_figures_row(sum, SqliteRow(figures.get()));
      finish_summary(sum);
      SqliteStmt resends = db_.prepare(
          "SELECT day, resends FROM resends_by_day WHERE day >= ?1 AND day <= ?2 ORDER BY day");
      db_.bind_int(resends.get(), 1, from_day);
      db_.bind_int(resends.get(), 2, to_day);
      while (db_.step(resends.get()))
        sum.resends_per_day.emplace_back(sqlite3_column_int64(resends.get(), 0),
                                         sqlite3_column_int64(resends.get(), 1));
    });
    return sum;
  }

 private:
  // A search that takes many rows is found sooner by walking the list's
  // order than by gathering and sorting every match (SQLite's planner
  // takes the search indexes whatever their width). Counting up to the
  // bound through the indexes costs about what sorting that many would.
  SearchPlan search_plan(const Filter& filter) {
    if (filter.search.empty()) return SearchPlan::kIndexes;
    constexpr int64_t kWideSearch = 10000;
    SqliteStmt s = db_.prepare(search_count_query(kDialect, filter, kWideSearch));
    const bool wide = db_.step(s.get()) && sqlite3_column_int64(s.get(), 0) >= kWideSearch;
    return wide ? SearchPlan::kSortOrder : SearchPlan::kIndexes;
  }

  std::vector<ListedRegistration> listed_rows(const Sql& sql) {
    SqliteStmt s = db_.prepare(sql);
    std::vector<ListedRegistration> out;
    while (db_.step(s.get())) out.push_back(read_listed(SqliteRow(s.get())));
    return out;
  }

  SqliteConnection db_;
};

}  // namespace

std::unique_ptr<StoreReader> open_sqlite_reader(const DatabaseTarget& target) {
  return std::make_unique<SqliteReader>(target);
}

}  // namespace regserver
