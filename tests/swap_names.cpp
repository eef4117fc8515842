// Test helper: swaps two names (renameat2 RENAME_EXCHANGE) over and over
// until it is killed, as a user racing another's path lookups would.
// Usage: swap_names A B
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: swap_names A B\n");
    return 2;
  }
  for (;;) {
    if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
      (void)std::fprintf(stderr, "swap_names: %s\n", std::strerror(errno));
      return 1;
    }
  }
}
