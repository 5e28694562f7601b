#pragma once
// The SQLite writer's side of the figures table (store/figures.h): a
// transaction's changes written into it, inside that transaction.

#include "server/store/figures.h"
#include "server/store/sqlite/connection.h"

namespace regserver {

class SqliteFigures {
 public:
  // Prepares its statements on `db`, whose schema is current; `db` must
  // outlive it. Throws StoreError.
  explicit SqliteFigures(SqliteConnection& db);

  // Adds each of `changes` to its row (made when missing), and deletes the
  // rows that count no registration any more (an erased value leaves no
  // row behind). Call inside the transaction that made the changes. Throws
  // StoreError.
  void apply(const FigureChanges& changes);

 private:
  SqliteConnection& db_;
  SqliteStmt add_, drop_empty_;
};

}  // namespace regserver
