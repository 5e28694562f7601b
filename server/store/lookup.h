#pragma once
// Look-ups of stored registrations by identity, on a connection of their
// own beside the writer's: a resend that the cache does not know is found
// in the store without waiting for the writer's commits.

#include <string>
#include <vector>

#include "server/store/commit_stamp.h"
#include "server/store/store.h"

namespace regserver {

// A read-only connection. Not thread-safe: one user at a time (interrupt()
// excepted).
class StoreLookup {
 public:
  virtual ~StoreLookup() = default;

  // The stored code of each identity, in order: a registration's, or its
  // tombstone's when it was erased; "" for one not stored. An index
  // look-up per identity, in one snapshot. Throws StoreError.
  virtual std::vector<std::string> find_codes(const std::vector<Identity>& ids) = 0;

  // As find_codes(), each code with the commit that wrote what was found,
  // where the store can tell (by default it cannot). Throws StoreError.
  virtual std::vector<FoundCode> find_stamped(const std::vector<Identity>& ids) {
    std::vector<FoundCode> found;
    for (std::string& code : find_codes(ids)) found.push_back(FoundCode{std::move(code), {}});
    return found;
  }

  // From any thread: the look-up under way fails soon with a StoreError,
  // and so does every later one (a stop that ran out of time).
  virtual void interrupt() {}
};

}  // namespace regserver
