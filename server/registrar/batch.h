#pragma once
// The rules of one writer batch, apart from threads and the database: one
// row per registration, rows nobody waits for left out, one order for every
// writer, and which waiting resend counts go with a commit.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "server/core/address.h"
#include "server/registrar/code_cache.h"
#include "server/store/store.h"
#include "server/registrar/ticket.h"

namespace regserver {

// A registration handed to the writer, with the one sender waiting for it
// and the client it came from (rate_client(); none: no rate applies).
struct Job {
  Sighting sighting;
  std::shared_ptr<Ticket> ticket;
  std::optional<IpAddress> client;
};

// One registration of a batch and everyone waiting for its answer.
struct Row {
  Sighting sighting;
  std::vector<std::shared_ptr<Ticket>> tickets;
  std::optional<IpAddress> client;  // its first sender's
  bool charged = false;             // taken from the client's rate already
  // Every sender was answered already ("not in time").
  bool abandoned() const;
};

// Sightings of one registration waiting to be counted: how many, and the
// latest (Unix time).
struct SightingCount {
  int64_t count = 0, seen = 0;
  void add(int64_t n, int64_t at) {
    count += n;
    seen = std::max(seen, at);
  }
  void add(const SightingCount& other) { add(other.count, other.seen); }
};
using Counts = std::unordered_map<Identity, SightingCount, IdentityHash>;

// One row per identity, in the order the jobs came: sightings of one
// identity are merged (counts added, the latest time kept), their tickets
// joined, the first one's client kept. Empties `jobs`.
std::vector<Row> rows_of(std::vector<Job>& jobs);

// Adds `more` to `rows` (each distinct), merging rows of one identity (the
// row of `rows` keeps its client and charge).
void merge_rows(std::vector<Row>& rows, std::vector<Row> more);

// Leaves out the rows whose every sender was answered already: nothing of
// them is stored, and they come again.
void drop_abandoned(std::vector<Row>& rows);

// Sorts rows by identity: every writer locks rows in this one order, so two
// instances never wait for each other in a circle.
void order_rows(std::vector<Row>& rows);

// Moves up to `room` of `waiting` into a commit's counts, sorted by
// identity, leaving those of identities in `rows` to wait (a statement must
// not touch a row twice, and a row being stored is counted by its sighting).
std::vector<ResendCount> take_counts(Counts& waiting, const std::vector<Row>& rows, size_t room);

// Adds `counts` back to `waiting` (a commit that failed).
void return_counts(Counts& waiting, const std::vector<ResendCount>& counts);

// How many waiting counts the next commit may take, so that new
// registrations queued behind a commit of counts wait about `target` at
// most, however slow a count has become (a large store, its pages not in
// memory): the commits that carried counts tell what one costs. From
// `ceiling` (the batch's limit) down to kFewest; it shrinks at once after a
// slow commit and grows at most twice a commit.
class CountBudget {
 public:
  static constexpr size_t kFewest = 16;
  CountBudget(size_t ceiling, std::chrono::microseconds target)
      : ceiling_(std::max(ceiling, kFewest)), target_(target), next_(ceiling_) {}

  size_t next() const { return next_; }
  // A commit that carried `counts` counts took `took`.
  void spent(size_t counts, std::chrono::microseconds took);

 private:
  size_t ceiling_;
  std::chrono::microseconds target_;
  size_t next_;
};

}  // namespace regserver
