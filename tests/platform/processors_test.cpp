/*
 * Checks the processor queries against the machine running the tests, so the expected vector
 * answers can differ between machines.
 */
#include <gtest/gtest.h>

#include "platform/processors.h"

TEST(Processors, AtLeastOneIsAvailable) { EXPECT_GE(ProcessorsAvailable(), 1); }

// The vector checks say what the compiler's own checks say.
TEST(Processors, VectorChecksAgreeWithTheCompilers) {
#if defined(__x86_64__) && defined(__GNUC__)
  EXPECT_EQ(ProcessorHasAvx2(), __builtin_cpu_supports("avx2") != 0);
  // Foundation support alone is not enough: lacking any one of the three makes false the expected
  // answer.
  EXPECT_EQ(ProcessorHasAvx512(), __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                      __builtin_cpu_supports("avx512vl"));
#else
  EXPECT_FALSE(ProcessorHasAvx2());
  EXPECT_FALSE(ProcessorHasAvx512());
#endif
}
