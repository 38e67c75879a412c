#include "common/error.h"

#include <cstdarg>
#include <cstdio>

namespace tavrin {
namespace {

std::string vstringf(const char* format, va_list args) {
  char small[256];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(n, '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

}  // namespace

Error errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Error err{vstringf(format, args)};
  va_end(args);
  // An error must never read as success, whatever the format produced.
  if (err.Message.empty()) err.Message = "unknown error";
  return err;
}

}  // namespace tavrin
