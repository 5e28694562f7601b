#pragma once
// Storage of registrations: the interface both back ends (SQLite and
// PostgreSQL) implement, and the factory that picks one.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/src/registration.h"

namespace regserver {

// A storage failure with the back end's own code (SQLite result code, or
// PostgreSQL SQLSTATE) and message.
class StoreError : public std::runtime_error {
 public:
  StoreError(std::string code, const std::string& message)
      : std::runtime_error(message + " [" + code + "]"), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// One registration seen `count` times (count >= 1), the last time at `seen`.
struct Sighting {
  Identity id;
  Registration reg;
  std::string new_code;  // the code it gets if it is not stored yet
  int64_t seen = 0;      // Unix time, seconds
  int64_t count = 1;
};

// A stored registration as the export lists it.
struct StoredRegistration {
  std::string code;
  Registration reg;
  int64_t first_seen = 0, last_seen = 0, resends = 0;
};

// Aggregates for the maker's page.
struct Summary {
  int64_t registrations = 0, newsletter = 0, updates = 0, resends = 0;
  std::vector<std::pair<int64_t, int64_t>> per_day;  // day number (Unix days), count; ascending
  std::vector<std::pair<std::string, int64_t>> by_country, by_os;  // count descending
};

// A connection to the registration database. Not thread-safe: one user at a
// time. Every method throws StoreError on a database failure.
class Store {
 public:
  virtual ~Store() = default;

  // In one transaction, durably committed when it returns: stores each
  // sighting not stored yet (first and last seen `seen`, resends count-1)
  // and adds count resends to, and moves the last-seen time of, each one
  // already stored. Identities in `batch` are distinct. Returns the stored
  // code of each sighting, in order. On failure nothing is stored.
  virtual std::vector<std::string> record(const std::vector<Sighting>& batch) = 0;

  // Calls fn with the identity and code of every stored registration.
  virtual void for_each_code(const std::function<void(const Identity&, const std::string&)>& fn) = 0;

  // Calls fn with every stored registration, oldest first.
  virtual void for_each_registration(const std::function<void(const StoredRegistration&)>& fn) = 0;

  // Totals, registrations per day since `since_day` (Unix days), and
  // registrations by country and by operating-system tag.
  virtual Summary summarize(int64_t since_day) = 0;
};

// Where registrations live: a PostgreSQL connection URL when one is given,
// else a SQLite file.
struct DatabaseTarget {
  std::string sqlite_path;
  std::string postgres_url;
};

// Opens a connection. With `writer` set it also creates or migrates the
// schema to the current version; readers expect it in place. Throws
// StoreError.
std::unique_ptr<Store> open_store(const DatabaseTarget& target, bool writer);

}  // namespace regserver
