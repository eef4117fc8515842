// Helpers for the tests: temporary directories, small files, running the
// built tool as a child process, and a private mount namespace in which the
// firmware UUID file can be faked.
#ifndef TESTS_TEST_UTIL_H_
#define TESTS_TEST_UTIL_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testutil {

// The directory in which temporary files are made: the suite's own while
// ctest runs it, else TMPDIR, else /tmp.
std::string TempBase();

// A fresh directory (mode 0755) below TempBase(), removed with everything in
// it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes content to path (creating it with mode), replacing what was there.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// The whole content of path; throws std::runtime_error if it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
mode_t ModeOf(const std::string& path);
// Names in dir, "." and ".." excluded, sorted.
std::vector<std::string> ListDir(const std::string& dir);
// Removes path and everything below it; missing paths are fine.
void RemoveAll(const std::string& path);
// Creates path and its missing parents (mode 0755), as mkdir -p does.
void MakeDirs(const std::string& path);

// The uid and gid that "unprivileged" runs use when the tests run as root.
uid_t UnprivilegedUid();
gid_t UnprivilegedGid();
// True when runs can be made as a second, real user (nobody): the tests run
// as root, and nobody exists in their user namespace. Without root, the
// tests run in a user namespace of their own with one user only.
bool CanSwitchUser();
// Gives path to the unprivileged user when CanSwitchUser().
void ChownToUnprivileged(const std::string& path);
// In a child about to exec the tool: makes it a caller without privileges.
// Where CanSwitchUser(), that is nobody; where the tests are root only in a
// user namespace of their own, the same user without capabilities, for whom
// permission bits count; an ordinary user stays as it is. False on failure.
bool DropPrivileges();

struct RunOptions {
  // Run as a caller without privileges (DropPrivileges).
  bool unprivileged = false;
  // Start the tool with an empty argument vector (argv is then ignored).
  bool empty_argv = false;
  // Where standard output goes; empty means it is captured.
  std::string stdout_path;
  // A descriptor of the caller's to use as standard output instead (>= 0).
  int stdout_fd = -1;
  // Run as this uid, with the gid of the same number and no other groups
  // (>= 0; needs CanSwitchUser()).
  int uid = -1;
  // Run in a user namespace of its own without a uid map, as a user
  // without privileges there: every owner, the caller too, then shows as
  // the overflow uid.
  bool unmapped_user_namespace = false;
  // The most file descriptors the tool may have open (RLIMIT_NOFILE; > 0).
  int open_files_limit = 0;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// The path of the built tool, copied to a world-readable place.
const std::string& ToolPath();

// What to execvp(3) to run the tool with argv: the tool itself, or, when the
// environment variable DEPLOYID_TEST_WRAPPER names a command (valgrind ...),
// that command with the tool's path and argv[1..] after it.
std::vector<std::string> ToolCommand(const std::vector<std::string>& argv);

// True when the tests run under an emulator (qemu-user, for a cross build),
// which cannot run a foreign program without being named in front of it.
bool UnderEmulator();

// The program name that the tool sees for argv[0]: argv[0] itself, or the
// tool's path when a wrapper runs it.
std::string ProgramName(const std::string& argv0);

// A NULL-terminated argument vector pointing into args.
std::vector<char*> ArgvOf(const std::vector<std::string>& args);

// Runs the tool with argv (argv[0] included) and captures what it prints.
RunResult RunTool(const std::vector<std::string>& argv, const RunOptions& options = {});

// Moves this process into a private mount namespace (once): a user without
// root enters a user namespace of its own first, in which it is root. False
// with the reason in *why when the system allows neither.
bool EnterPrivateMountNamespace(std::string* why);

// The firmware UUID file that the tool reads.
inline constexpr const char kFirmwareFile[] = "/sys/devices/virtual/dmi/id/product_uuid";

// Puts a tmpfs over /sys/devices/virtual (in the private namespace) and
// writes the fake firmware UUID file with content and mode.
void FakeFirmwareFile(const std::string& content, mode_t mode = 0444);
// Removes the fake firmware UUID file, leaving the tmpfs.
void RemoveFirmwareFile();
// Puts the tmpfs over /sys/devices/virtual with no firmware UUID file in it,
// so that the tool falls back to its store whatever this machine has.
void HideFirmwareFile();

// For a test that needs the store: enters the private mount namespace and
// hides the firmware file. Where no namespace can be had, prints the line
// "skipped: needs a private mount namespace: <why>" and returns that reason
// (for GTEST_SKIP); else returns "".
std::string HideFirmwareOrWhyNot();

// True for the canonical lower-case text of a version 4 UUID, followed by
// a line feed when line is set.
bool IsUuidV4(const std::string& s, bool line = false);
// True when s is "YYYY/MM/DD HH:MM:SS " followed by text and a line feed.
bool IsStampedLine(const std::string& s, const std::string& text);

// Expects the outcome of a failed run: status 1, nothing on stdout, and one
// stamped line with text on stderr.
void ExpectStampedFailure(const RunResult& r, const std::string& text);

// What became of a thread that ran call and was cancelled (pthread_cancel)
// 300 ms into it.
struct CancelledCall {
  int result = -1;              // what call returned
  bool enabled_after = false;   // cancellation was enabled again after it
  bool ended_by_cancel = false; // the thread ended at its next cancellation point
};
CancelledCall CancelDuring(const std::function<int()>& call);

// Holds the exclusive lock that a run writing the store file holds (an open
// file description lock) on path, for as long as it lives.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace testutil

#endif  // TESTS_TEST_UTIL_H_
