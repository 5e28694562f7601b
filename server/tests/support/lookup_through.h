// A fake store's look-ups: the writer's look-up connection answered by the
// same fake store (whose calls must then be thread-safe).

#pragma once

#include <string>
#include <vector>

#include "server/store/lookup.h"
#include "server/store/writer.h"

namespace regserver {

class LookupThrough : public StoreLookup {
 public:
  explicit LookupThrough(StoreWriter& store) : store_(store) {}
  std::vector<std::string> find_codes(const std::vector<Identity>& ids) override {
    return store_.find_codes(ids);
  }

 private:
  StoreWriter& store_;
};

}  // namespace regserver
