// Test helper: the library started once for a whole test program and ended after it, as an
// application does (tul_init builds the FFT cache that the filter designs and rate use).
#pragma once

#include <gtest/gtest.h>

#include "tul.h"

namespace tultest {

class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(tul_init(), TUL_SUCCESS); }
  void TearDown() override { tul_quit(); }
};

}  // namespace tultest

// Registers the environment for the test program; write it once, at namespace scope.
#define TUL_TEST_LIBRARY_ENVIRONMENT()                           \
  [[maybe_unused]] static const ::testing::Environment *const    \
      tul_library_environment_ = ::testing::AddGlobalTestEnvironment(new ::tultest::LibraryEnvironment)
