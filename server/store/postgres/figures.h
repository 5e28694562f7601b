#pragma once
// The PostgreSQL writer's side of the figures table (store/figures.h): a
// batch's figures added in its own statement, and a transaction's changes
// written into the table inside it.

#include <string>

#include "server/store/figures.h"
#include "server/store/postgres/connection.h"

namespace regserver {

// The WITH clauses that add a batch to the figures, for the record
// statement: ", added AS (…), figured AS (INSERT INTO figures …)". They
// read its clauses `stored` (the upsert of new sightings, RETURNING ident
// and figured_columns()) and `counted` (the counts' UPDATE, RETURNING
// first_seen and n), and `sightings`: "unnest(IDENTS, RESENDS)", the new
// sightings' identities and resends past their first. A row the
// upsert inserted holds exactly its sighting's resends, and all of it is
// added; one stored before (by another instance) was given the sighting's
// whole count, at least one more, and gains that many resends. The
// figures' rows are locked in key order, after the registrations'.
std::string pg_batch_figures_sql(const std::string& sightings);

class PgFigures {
 public:
  // Uses `session`, whose schema is current, which must outlive it.
  explicit PgFigures(PgSession& session) : session_(session) {}

  // Adds each of `changes` to its row (made when missing), in key order,
  // and deletes the rows that count no registration any more (an erased
  // value leaves no row behind). Call inside the transaction that made the
  // changes. Throws StoreError.
  void apply(const FigureChanges& changes);

 private:
  PgSession& session_;
};

}  // namespace regserver
