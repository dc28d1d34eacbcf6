// Status: the outcome of an operation that can fail, carrying the error's
// text. Errors are logged where they happen; callers mostly test ok().
#pragma once

#include <string>
#include <utility>

namespace zelvar {

class Status {
 public:
  Status() = default;  // success

  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  // The error's text; empty on success.
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}

  std::string message_;
  bool failed_ = false;
};

}  // namespace zelvar
