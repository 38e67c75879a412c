// Errors as values: an empty message means success.
#pragma once

#include <string>
#include <utility>

namespace tavrin {

struct [[nodiscard]] Error {
  std::string Message;
  bool ok() const { return Message.empty(); }
};

// Returns an Error whose message is the printf-style `format` filled in.
Error errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tavrin
