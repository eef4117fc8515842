// Counts the instructions that a program executes in user space, by stepping
// it one instruction at a time with ptrace(2). The count is the same on
// every run of one program with the same arguments, files and environment,
// however busy the machine is; unlike a count under valgrind, the program
// runs on the real kernel, with every system call it has (valgrind 3.19
// knows no openat2(2), so a program that uses it would take its fallback
// there).
//
// Usage: count_instructions [-i] PROGRAM [ARG...]
//   -i  run PROGRAM (an absolute path) with an empty environment
// Prints "instructions: N" on standard error and exits with PROGRAM's status.
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  int first = 1;
  const bool empty_env = argc > 1 && std::strcmp(argv[1], "-i") == 0;
  if (empty_env) first = 2;
  if (first >= argc) {
    (void)std::fprintf(stderr, "usage: count_instructions [-i] PROGRAM [ARG...]\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("count_instructions: fork");
    return 1;
  }
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    if (empty_env) {
      char* no_environment[] = {nullptr};
      execve(argv[first], argv + first, no_environment);
    } else {
      execvp(argv[first], argv + first);
    }
    _exit(127);
  }
  int status = 0;
  // The first stop is the exec; the count starts at the program's entry.
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    (void)std::fprintf(stderr, "count_instructions: %s did not start\n", argv[first]);
    return 1;
  }
  unsigned long long steps = 0;
  int deliver = 0;  // a signal that stopped the program, passed on
  for (;;) {
    if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, deliver) != 0) {
      std::perror("count_instructions: ptrace");
      return 1;
    }
    if (waitpid(pid, &status, 0) != pid) {
      std::perror("count_instructions: waitpid");
      return 1;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    ++steps;
    deliver = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
  }
  (void)std::fprintf(stderr, "instructions: %llu\n", steps);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
