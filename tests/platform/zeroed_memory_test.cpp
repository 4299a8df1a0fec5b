#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/zeroed_memory.h"

// Sizes either side of where blocks start being mapped, and ones that do not
// fill their last huge page: each block is zero and holds its whole size,
// again after a block of the same size was written and freed.
TEST(ZeroedMemory, BlocksOfEverySizeAreZeroAndWholeEvenAfterAFreedOne) {
  const size_t sizes[] = {1, 4096, (512u << 10) - 1, 512u << 10, (1u << 20) + 3, (2u << 20), (4u << 20) + 1};
  for (size_t size : sizes) {
    for (int round = 0; round < 2; ++round) {
      auto* block = static_cast<uint8_t*>(AllocateZeroed(size));
      ASSERT_NE(block, nullptr) << size;
      size_t nonzero = 0;
      for (size_t i = 0; i < size; ++i) nonzero += block[i] != 0;
      EXPECT_EQ(nonzero, 0u) << size << " round " << round;
      std::memset(block, 0xA5, size);
      EXPECT_EQ(block[size - 1], 0xA5);
      FreeZeroed(block, size);
    }
  }
  FreeZeroed(nullptr, 1u << 20);
}
