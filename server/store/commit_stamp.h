#pragma once
// Which commit wrote a row that a look-up found, as far as the store can
// tell: enough to know it durable without waiting for a sync begun after
// the look-up (CommitSync::durable()).

#include <cstdint>
#include <string>

namespace regserver {

struct CommitStamp {
  // The run of the database the number belongs to: a number is compared
  // only with one of the same run. "" when the store cannot tell.
  std::string run;
  // The committing transaction's number in that run.
  uint64_t number = 0;

  bool known() const { return !run.empty(); }
  // Whether this commit came before `horizon`: the same run, a lower number.
  bool before(const CommitStamp& horizon) const {
    return known() && run == horizon.run && number < horizon.number;
  }
};

// What a look-up found for one identity.
struct FoundCode {
  std::string code;  // "" for one not stored
  CommitStamp stamp;
};

}  // namespace regserver
