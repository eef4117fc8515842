/*
 * Supports the tests by building file trees, running the tool in a forked child, standing in for
 * the firmware file and checking output. RunTool sends the child's output to memory files, drops
 * privileges or sets limits between fork and exec, then waits and reads the files back. Firmware
 * is faked on a tmpfs that must be mounted inside a private mount namespace, so entering that
 * namespace comes first. Whether users can be switched, the tool's copy, the namespace and the
 * mount are each settled once per process and remembered. System call failures mostly throw with
 * errno's text, while a forked child reports its own through exit codes.
 */
#include "test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <sys/file.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <linux/securebits.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace testutil {

namespace {

// The message takes errno as it stands on entry, so call this right after the failed system call.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Reads by explicit offset from 0. A child's writes move the offset it shares with the parent's
// descriptor, so a plain read() would start at the end and find nothing. An error ends the loop
// just as end of file does, and only seekable files work.
std::string readFd(int fd) {
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

// Long enough for a run under valgrind.
constexpr unsigned kRunTimeoutSeconds = 60;

// The tmpfs goes over this whole subtree, which hides the real dmi/id; kFirmwareDir is then made
// anew inside it.
constexpr const char* kFirmwareMount = "/sys/devices/virtual";
constexpr const char* kFirmwareDir = "/sys/devices/virtual/dmi/id";

}  // namespace

std::string TempBase() {
#ifdef DEPLOYID_TEST_TMPDIR
  // The suite's own directory, while ctest's fixture has made it.
  struct stat st {};
  if (stat(DEPLOYID_TEST_TMPDIR, &st) == 0 && S_ISDIR(st.st_mode)) return DEPLOYID_TEST_TMPDIR;
#endif
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

TempDir::TempDir() {
  std::string tmpl = TempBase() + "/deployid-test.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  path_ = tmpl;
  // mkdtemp makes the directory 0700; an unprivileged run of the tool has to be able to pass
  // through it.
  if (chmod(path_.c_str(), 0755) != 0) fail("chmod " + path_);
}

TempDir::~TempDir() { RemoveAll(path_); }

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  // Removing the name first gives a new file: an old read-only file does not block the write, and
  // a symbolic link is replaced, not followed. A missing name is fine, so the result is ignored.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    close(fd);
    fail("write " + path);
  }
  close(fd);
  // The umask cuts the mode given to open, 0666 to 0644 under umask 022, so it is set again
  // exactly.
  if (chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  std::string out = readFd(fd);
  close(fd);
  return out;
}

bool Exists(const std::string& path) {
  // lstat, so a dangling symbolic link counts as existing.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) fail("lstat " + path);
  return st.st_mode & 07777;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) fail("opendir " + dir);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  // readdir gives no fixed order; sorting lets tests compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveAll(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  // Directories a test made unreadable or unwritable must still go. Nothing
  // on another file system is touched: a mount a test left behind keeps its
  // files.
  nftw(path.c_str(), [](const char* p, const struct stat* s, int type, FTW*) {
    // The first walk only opens up directories: 0333 becomes 0733. FTW_DNR marks one that could
    // not be read, which the second walk can then enter.
    if (type == FTW_D || type == FTW_DNR) chmod(p, (s->st_mode & 07777) | 0700);
    return 0;
  }, 16, FTW_PHYS | FTW_MOUNT);
  // FTW_DEPTH visits a directory after its contents, when remove() can succeed on it. FTW_PHYS
  // makes a symbolic link go itself, leaving its target alone.
  nftw(path.c_str(), [](const char* p, const struct stat*, int, FTW*) {
    (void)remove(p);
    return 0;
  }, 16, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
}

void MakeDirs(const std::string& path) {
  // Searching from 1 skips the leading slash: "/a/b" makes "/a", then finds no more slashes, and
  // substr(0, npos) gives the whole "/a/b" for the last round.
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + prefix);
    if (slash == std::string::npos) break;
  }
}

namespace {

// The passwd entry of "nobody": {uid, gid}, 65534 for both when it is absent.
std::pair<uid_t, gid_t> nobody() {
  passwd entry{};
  passwd* found = nullptr;
  char buf[4096];
  // getpwnam_r returns 0 for an absent name too and only leaves found null, so both are checked.
  if (getpwnam_r("nobody", &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return {found->pw_uid, found->pw_gid};
  }
  return {65534, 65534};
}

}  // namespace

uid_t UnprivilegedUid() { return nobody().first; }

gid_t UnprivilegedGid() { return nobody().second; }

// True for root whose user namespace maps the unprivileged uid. With 65534, the map "0 0
// 4294967295" says yes, while "0 1000 1", as enterUserNamespace writes for uid 1000, covers uid 0
// alone and says no. The first answer is kept for the process.
bool CanSwitchUser() {
  static const bool can = [] {
    if (geteuid() != 0) return false;
    // Each line maps a range: "<first inside> <first outside> <count>".
    std::istringstream map(ReadFile("/proc/self/uid_map"));
    const unsigned long long uid = UnprivilegedUid();
    unsigned long long inside = 0;
    unsigned long long outside = 0;
    unsigned long long count = 0;
    while (map >> inside >> outside >> count) {
      // The first test keeps the unsigned subtraction from wrapping round.
      if (uid >= inside && uid - inside < count) return true;
    }
    return false;
  }();
  return can;
}

bool DropPrivileges() {
  if (CanSwitchUser()) {
    // Groups go first, then gid, then uid: once setuid has given up root, the other two would be
    // refused.
    return setgroups(0, nullptr) == 0 && setgid(UnprivilegedGid()) == 0 &&
           setuid(UnprivilegedUid()) == 0;
  }
  if (geteuid() != 0) return true;
  // Root of a user namespace: with these bits, exec gives a program run as
  // uid 0 no capabilities, so the file permission bits bind it.
  return prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED) == 0;
}

void ChownToUnprivileged(const std::string& path) {
  // Without a user to switch to, DropPrivileges keeps the uid, so files the test made already
  // belong to the user the tool runs as.
  if (!CanSwitchUser()) return;
  if (chown(path.c_str(), UnprivilegedUid(), UnprivilegedGid()) != 0) fail("chown " + path);
}

const std::string& ToolPath() {
  // The build tree may not be reachable for an unprivileged user, so the
  // tool runs from a copy in a world-readable directory.
  static const std::string path = [] {
    // Static, so the copy lasts until the test process exits. Forked children leave through exec
    // or _exit, which do not run its destructor.
    static TempDir dir;
    std::string copy = dir / "deployid";
    WriteFile(copy, ReadFile(DEPLOYID_BINARY), 0755);
    return copy;
  }();
  return path;
}

namespace {

// Splits on single spaces, with no quoting. "a  b" gives "a", then an empty piece that is dropped,
// then "b". Unset or empty means no wrapper.
std::vector<std::string> wrapperWords() {
  std::vector<std::string> words;
  const char* wrapper = std::getenv("DEPLOYID_TEST_WRAPPER");
  std::string_view rest = wrapper != nullptr ? wrapper : "";
  while (!rest.empty()) {
    const size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) words.emplace_back(rest.substr(0, end));
    // The last word has no space after it, so end + 1 would pass the end, which remove_prefix does
    // not allow.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return words;
}

}  // namespace

// With the wrapper "valgrind -q", {"deployid", "-dir", "/d"} becomes {"valgrind", "-q",
// ToolPath(), "-dir", "/d"}: argv[0] is lost. Without one argv comes back unchanged, which callers
// compare against to know they must exec ToolPath() themselves.
std::vector<std::string> ToolCommand(const std::vector<std::string>& argv) {
  std::vector<std::string> command = wrapperWords();
  if (command.empty()) return argv;
  command.push_back(ToolPath());
  if (argv.size() > 1) command.insert(command.end(), std::next(argv.begin()), argv.end());
  return command;
}

bool UnderEmulator() {
  const std::vector<std::string> words = wrapperWords();
  return !words.empty() && words[0].find("qemu") != std::string::npos;
}

std::string ProgramName(const std::string& argv0) {
  return wrapperWords().empty() ? argv0 : ToolPath();
}

// The pointers lead into args, which must outlive the result and stay unmodified. The closing null
// is what exec needs to find the end.
std::vector<char*> ArgvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  std::transform(args.begin(), args.end(), std::back_inserter(argv),
                 [](const std::string& a) { return const_cast<char*>(a.c_str()); });
  argv.push_back(nullptr);
  return argv;
}

// Memory files, unlike pipes, never fill up and block the child, so the parent can wait first and
// read afterwards. Exit codes from the child's own setup: 124 no user namespace, 125 another step
// failed, 126 exec failed.
RunResult RunTool(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_fd = memfd_create("stdout", MFD_CLOEXEC);
  int err_fd = memfd_create("stderr", MFD_CLOEXEC);
  if (out_fd < 0 || err_fd < 0) fail("memfd_create");
  // An empty argument vector cannot pass through a wrapper; it runs the tool
  // directly.
  const std::vector<std::string> command =
      options.empty_argv ? std::vector<std::string>{} : ToolCommand(argv);
  // The file to run and argv[0] are separate: without a wrapper the copy runs, under whatever
  // argv[0] the test chose.
  const std::string path = options.empty_argv || command == argv ? ToolPath() : command[0];
  std::vector<char*> args = ArgvOf(command);
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    int stdout_target = options.stdout_fd >= 0 ? options.stdout_fd : out_fd;
    if (!options.stdout_path.empty()) {
      // Takes precedence over stdout_fd, and is opened before privileges are dropped, so with the
      // caller's rights.
      stdout_target = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
      if (stdout_target < 0) _exit(125);
    }
    // The copies made by dup2 lack the close-on-exec flag, so 1 and 2 survive exec while the
    // memory files' own descriptors close.
    if (dup2(stdout_target, 1) < 0 || dup2(err_fd, 2) < 0) _exit(125);
    if (options.unprivileged && !DropPrivileges()) _exit(125);
    if (options.uid >= 0) {
      const auto id = static_cast<uid_t>(options.uid);
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(125);
    }
    // No uid or gid map is written afterwards, so the tool sees the kernel's overflow ids as its
    // own.
    if (options.unmapped_user_namespace && unshare(CLONE_NEWUSER) != 0) _exit(124);
    if (options.open_files_limit > 0) {
      // Counted from 3 up: what the tests' own runner left open goes first.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      const rlimit limit{static_cast<rlim_t>(options.open_files_limit),
                         static_cast<rlim_t>(options.open_files_limit)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    // A tool that hangs is killed (status 128 + SIGALRM) instead of the suite.
    alarm(kRunTimeoutSeconds);
    execvp(path.c_str(), args.data());
    _exit(126);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  RunResult result;
  // An exit code is passed on as it is; death by signal is shifted as shells do, SIGALRM (14)
  // giving 142.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = readFd(out_fd);
  result.err = readFd(err_fd);
  close(out_fd);
  close(err_fd);
  return result;
}

namespace {

// Writes text to a file of /proc in one write; false on failure.
bool writeProcFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first in the condition so that it runs even after a failed write.
  return close(fd) == 0 && written;
}

// Enters a new user namespace in which this process's user is root, and a
// mount namespace owned by it. Only the one user is mapped.
bool enterUserNamespace(std::string* reason) {
  // Read before unshare: inside the new namespace, until the maps are written, both calls would
  // return the overflow ids.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    *reason = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  // The order matters: the kernel refuses an unprivileged gid_map until setgroups is denied. For
  // uid 1000 the uid map reads "0 1000 1".
  if (!writeProcFile("/proc/self/setgroups", "deny") ||
      !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    *reason = std::string("mapping the user into a user namespace: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// Tried once per process; later calls repeat the first outcome and reason. The process stays in
// the namespace and its children inherit it. Making every mount private keeps later mounts from
// spreading back to the system's own namespace.
bool EnterPrivateMountNamespace(std::string* why) {
  static int state = 0;  // 0 not tried, 1 entered, -1 impossible
  static std::string reason;
  if (state == 0) {
    // A user namespace is the fallback only for a non-root caller refused with EPERM.
    const bool entered = unshare(CLONE_NEWNS) == 0 ||
                         (errno == EPERM && geteuid() != 0 && enterUserNamespace(&reason));
    if (!entered) {
      if (reason.empty()) reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      state = -1;
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason = std::string("mount --make-rprivate /: ") + std::strerror(errno);
      state = -1;
    } else {
      state = 1;
    }
  }
  if (state < 0 && why != nullptr) *why = reason;
  return state > 0;
}

// Needs EnterPrivateMountNamespace to have succeeded, or the mount would cover /sys for everyone.
// The first call mounts the tmpfs, later ones only replace the file.
void FakeFirmwareFile(const std::string& content, mode_t mode) {
  static bool mounted = false;
  if (!mounted) {
    if (mount("tmpfs", kFirmwareMount, "tmpfs", 0, "mode=0755") != 0) {
      fail(std::string("mount tmpfs on ") + kFirmwareMount);
    }
    mounted = true;
    if (mkdir("/sys/devices/virtual/dmi", 0755) != 0 || mkdir(kFirmwareDir, 0755) != 0) {
      fail(std::string("mkdir ") + kFirmwareDir);
    }
  }
  WriteFile(kFirmwareFile, content, mode);
}

void RemoveFirmwareFile() { unlink(kFirmwareFile); }

// Returns an empty string once the firmware file is hidden, otherwise the reason for a test to
// skip.
std::string HideFirmwareOrWhyNot() {
  std::string why;
  if (!EnterPrivateMountNamespace(&why)) {
    why = "needs a private mount namespace: " + why;
    std::printf("skipped: %s\n", why.c_str());
    return why;
  }
  HideFirmwareFile();
  return {};
}

void HideFirmwareFile() {
  // Written only to get the tmpfs and its directories in place; removing the file then leaves an
  // empty directory.
  FakeFirmwareFile("");
  RemoveFirmwareFile();
}

void ExpectStampedFailure(const RunResult& r, const std::string& text) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(IsStampedLine(r.err, text)) << "stderr: " << r.err;
}

namespace {

// True when s matches pattern, where '9' stands for a decimal digit, 'x' for
// a lower-case hexadecimal digit, 'v' for one of 8, 9, a, b, and any other
// character for itself.
bool matchesShape(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = c >= '0' && c <= '9';
    const bool hex = digit || (c >= 'a' && c <= 'f');
    switch (pattern[i]) {
      case '9': if (!digit) return false; break;
      case 'x': if (!hex) return false; break;
      case 'v': if (c != '8' && c != '9' && c != 'a' && c != 'b') return false; break;
      default: if (c != pattern[i]) return false;
    }
  }
  return true;
}

}  // namespace

// The literal 4 is the version digit and 'v' the variant digit. With line set a final newline is
// required, 37 characters instead of 36.
bool IsUuidV4(const std::string& s, bool line) {
  return matchesShape(s, line ? "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx\n"
                              : "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx");
}

bool IsStampedLine(const std::string& s, const std::string& text) {
  constexpr std::string_view kStamp = "9999/99/99 99:99:99 ";
  // Only the 20-character stamp is matched as a pattern. The text is compared literally, since a
  // 9, x or v in it would act as a wildcard. Checking the size first also rules out anything after
  // the newline.
  return s.size() == kStamp.size() + text.size() + 1 &&
         matchesShape(std::string_view(s).substr(0, kStamp.size()), kStamp) &&
         s.compare(kStamp.size(), text.size(), text) == 0 && s.back() == '\n';
}

namespace {

// Lives in CancelDuring's frame. The thread fills in outcome, which is read only after
// pthread_join, so no lock is needed.
struct CancelRun {
  const std::function<int()>* call;
  CancelledCall outcome;
};

// The call, and whether it left cancellation enabled. Kept out of
// runCancelled: the cancellation unwinds runCancelled's frame without
// returning, and AddressSanitizer would find the guards around a local
// there still set when the thread ends.
__attribute__((noinline)) void callAndCheckState(CancelRun* run) {
  // If the thread is cancelled inside the call, nothing below runs and outcome keeps its initial
  // values.
  run->outcome.result = (*run->call)();
  int state = -1;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  run->outcome.enabled_after = state == PTHREAD_CANCEL_ENABLE;
}

void* runCancelled(void* arg) {
  callAndCheckState(static_cast<CancelRun*>(arg));
  // A request that came while the call had cancellation disabled is still pending and takes effect
  // here. Without one the thread returns null, and ended_by_cancel is false.
  pthread_testcancel();
  return nullptr;
}

}  // namespace

CancelledCall CancelDuring(const std::function<int()>& call) {
  CancelRun run{&call, {}};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, runCancelled, &run) != 0) {
    ADD_FAILURE() << "pthread_create failed";
    return run.outcome;
  }
  // Gives the call time to get under way. It has to last beyond this, or the thread may be past
  // its last cancellation point before the request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pthread_cancel(thread), 0);
  void* ended = nullptr;
  EXPECT_EQ(pthread_join(thread, &ended), 0);
  run.outcome.ended_by_cancel = ended == PTHREAD_CANCELED;
  return run.outcome;
}

HeldLock::HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
  EXPECT_GE(fd_, 0) << path;
  // Zeroed start and length cover the whole file, however it grows, and l_pid must be 0 for this
  // kind of lock.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // An open file description lock also conflicts with other opens in this same process, and
  // F_OFD_SETLK does not wait: a lock already held elsewhere fails the test at once.
  if (fd_ >= 0) EXPECT_EQ(fcntl(fd_, F_OFD_SETLK, &lock), 0) << path;
}

HeldLock::~HeldLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) close(fd_);
}

}  // namespace testutil
