// Global operator new/delete for the deployid executable: a bump allocator
// over a small static arena, falling back to malloc when the arena is used
// up. A run lives for microseconds and makes a handful of small strings, so
// it never needs to give memory back before exit; this takes malloc's
// first-use work out of every run. Linked into the executable only, never
// into the library that other programs use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kArenaSize = std::size_t{16} * 1024;
alignas(alignof(std::max_align_t)) unsigned char g_arena[kArenaSize];
std::size_t g_used = 0;

bool inArena(const void* p) noexcept {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  const auto base = reinterpret_cast<std::uintptr_t>(g_arena);
  return addr >= base && addr < base + kArenaSize;
}

}  // namespace

void* operator new(std::size_t size) {
  constexpr std::size_t kAlign = alignof(std::max_align_t);
  // Every allocation, of zero bytes too, gets a pointer of its own.
  if (size == 0) size = 1;
  const std::size_t rounded = (size + kAlign - 1) & ~(kAlign - 1);
  if (rounded >= size && rounded <= kArenaSize - g_used) {
    void* p = g_arena + g_used;
    g_used += rounded;
    return p;
  }
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  if (p != nullptr && !inArena(p)) std::free(p);
}

void operator delete(void* p, std::size_t /*size*/) noexcept { operator delete(p); }
