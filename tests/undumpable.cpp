// Test helper: makes itself undumpable, for which procfs shows root as the
// owner of its entries (its cwd link among them), changes into DIR, and
// waits until it is killed.
// Usage: undumpable DIR
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: undumpable DIR\n");
    return 2;
  }
  if (prctl(PR_SET_DUMPABLE, 0) != 0 || chdir(argv[1]) != 0) {
    (void)std::fprintf(stderr, "undumpable: %s\n", std::strerror(errno));
    return 1;
  }
  for (;;) pause();
}
