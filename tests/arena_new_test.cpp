// The executable's arena operator new, linked into this test as it is into
// the tool.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <set>
#include <string>

namespace {

TEST(ArenaNewTest, EveryAllocationGetsItsOwnPointer) {
  std::set<void*> seen;
  for (const std::size_t size : {0U, 0U, 1U, 0U, 16U, 0U}) {
    void* p = ::operator new(size);
    EXPECT_TRUE(seen.insert(p).second) << "size " << size << " got a pointer already given";
  }
  for (void* p : seen) ::operator delete(p);
}

TEST(ArenaNewTest, LargeAllocationsAndAnExhaustedArenaStillWork) {
  // More than the arena holds, then many small ones past its end.
  std::string big(std::size_t{64} * 1024, 'x');
  EXPECT_EQ(big.size(), std::size_t{64} * 1024);
  std::set<void*> seen;
  for (int i = 0; i < 2000; ++i) {
    void* p = ::operator new(24);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0U);
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 2000U);
  for (void* p : seen) ::operator delete(p);
}

}  // namespace
