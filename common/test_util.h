// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/error.h"

#define EXPECT_OK(expr)                         \
  do {                                          \
    ::tavrin::Error tavrin_err_ = (expr);       \
    EXPECT_TRUE(tavrin_err_.ok()) << tavrin_err_.Message; \
  } while (0)
#define ASSERT_OK(expr)                         \
  do {                                          \
    ::tavrin::Error tavrin_err_ = (expr);       \
    ASSERT_TRUE(tavrin_err_.ok()) << tavrin_err_.Message; \
  } while (0)

namespace tavrin {

// A fresh directory under $TMPDIR, removed with its contents at the end.
struct ScopedTempDir {
  ScopedTempDir();
  ~ScopedTempDir();
  std::string Path;
};

// Sets (or, with a null value, unsets) environment variables for one scope
// and restores their earlier values afterwards.
struct ScopedEnv {
  ScopedEnv() = default;
  ~ScopedEnv();
  void set(const char* name, const char* value);
  struct Saved {
    std::string Name;
    bool WasSet;
    std::string Value;
  };
  std::vector<Saved> Saved_;
};

}  // namespace tavrin
