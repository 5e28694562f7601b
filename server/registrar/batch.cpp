#include "server/registrar/batch.h"

#include <unordered_set>

namespace regserver {

bool Row::abandoned() const {
  return std::all_of(tickets.begin(), tickets.end(),
                     [](const std::shared_ptr<Ticket>& t) { return t->settled(); });
}

namespace {

// Adds one row's sighting, with whoever waits for it, to the row of its
// identity, or as a row of its own.
void add_row(std::vector<Row>& rows, std::unordered_map<Identity, size_t, IdentityHash>& row_of,
             Row more) {
  auto [it, fresh] = row_of.emplace(more.sighting.id, rows.size());
  if (fresh) {
    rows.push_back(std::move(more));
    return;
  }
  Row& row = rows[it->second];
  row.sighting.count += more.sighting.count;
  row.sighting.seen = std::max(row.sighting.seen, more.sighting.seen);
  for (auto& t : more.tickets) row.tickets.push_back(std::move(t));
}

}  // namespace

std::vector<Row> rows_of(std::vector<Job>& jobs) {
  std::vector<Row> rows;
  std::unordered_map<Identity, size_t, IdentityHash> row_of;
  for (Job& j : jobs)
    add_row(rows, row_of, Row{std::move(j.sighting), {std::move(j.ticket)}, j.client});
  jobs.clear();
  return rows;
}

void merge_rows(std::vector<Row>& rows, std::vector<Row> more) {
  std::unordered_map<Identity, size_t, IdentityHash> row_of;
  for (size_t i = 0; i < rows.size(); ++i) row_of.emplace(rows[i].sighting.id, i);
  for (Row& r : more) add_row(rows, row_of, std::move(r));
}

void drop_abandoned(std::vector<Row>& rows) {
  rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Row& r) { return r.abandoned(); }),
             rows.end());
}

void order_rows(std::vector<Row>& rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return identity_less(a.sighting.id, b.sighting.id);
  });
}

std::vector<ResendCount> take_counts(Counts& waiting, const std::vector<Row>& rows, size_t room) {
  std::unordered_set<Identity, IdentityHash> stored_here;
  for (const Row& r : rows) stored_here.insert(r.sighting.id);
  std::vector<ResendCount> taken;
  for (auto it = waiting.begin(); it != waiting.end() && taken.size() < room;) {
    if (stored_here.count(it->first)) {
      ++it;
      continue;
    }
    taken.push_back(ResendCount{it->first, it->second.count, it->second.seen});
    it = waiting.erase(it);
  }
  std::sort(taken.begin(), taken.end(), [](const ResendCount& a, const ResendCount& b) {
    return identity_less(a.id, b.id);
  });
  return taken;
}

void CountBudget::spent(size_t counts, std::chrono::microseconds took) {
  if (counts == 0) return;
  // As many as fit the target at this commit's cost per count.
  const double each = static_cast<double>(std::max<int64_t>(took.count(), 1)) / counts;
  const double fit = static_cast<double>(target_.count()) / each;
  const size_t grown = counts >= next_ ? 2 * next_ : next_;  // grow only from a full commit
  next_ = std::clamp(static_cast<size_t>(std::min(fit, static_cast<double>(grown))), kFewest,
                     ceiling_);
}

void return_counts(Counts& waiting, const std::vector<ResendCount>& counts) {
  for (const ResendCount& c : counts) waiting[c.id].add(c.count, c.seen);
}

}  // namespace regserver
