// Test helper: the library started once for a whole test program, for tests of effects that
// need what its start-up prepares (the transform tables). Register it in the test file:
//   const auto *const library = ::testing::AddGlobalTestEnvironment(new tultest::Library);
#pragma once

#include <gtest/gtest.h>

#include "tul.h"

namespace tultest {

struct Library : ::testing::Environment {
  void SetUp() override { ASSERT_EQ(tul_init(), TUL_SUCCESS); }
  void TearDown() override { tul_quit(); }
};

}  // namespace tultest
