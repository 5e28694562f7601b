#pragma once
// The one failure type of the driver's commands: what went wrong and the
// Windows error or status code that said so (0 when no call failed).

#include <stdexcept>
#include <string>

class DriverError : public std::runtime_error {
 public:
  DriverError(const std::string& what, long code = 0)
      : std::runtime_error(what), code_(code) {}
  long code() const { return code_; }

 private:
  long code_;
};
