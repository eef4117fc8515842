// Test helper: swaps two names (renameat2 RENAME_EXCHANGE) over and over
// until it is killed, as a user racing another's path lookups would; with
// --once, a single time. Given a link target too, it keeps B a symbolic
// link to that target whenever B is missing, and waits for A to appear: the
// other user makes A, and this one swaps it for its link.
// Usage: swap_names [--once] A B [LINK_TARGET]
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool once = argc > 1 && std::strcmp(argv[1], "--once") == 0;
  if (once) {
    --argc;
    ++argv;
  }
  if (argc != 3 && argc != 4) {
    (void)std::fprintf(stderr, "usage: swap_names [--once] A B [LINK_TARGET]\n");
    return 2;
  }
  const char* target = argc == 4 ? argv[3] : nullptr;
  do {
    // Mostly EEXIST: B stands.
    if (target != nullptr && symlink(target, argv[2]) != 0 && errno != EEXIST) {
      (void)std::fprintf(stderr, "swap_names: symlink: %s\n", std::strerror(errno));
      return 1;
    }
    if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0 &&
        (once || target == nullptr || errno != ENOENT)) {
      (void)std::fprintf(stderr, "swap_names: %s\n", std::strerror(errno));
      return 1;
    }
  } while (!once);
  return 0;
}
