#include "test_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace testutil {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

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

constexpr const char* kFirmwareMount = "/sys/devices/virtual";
constexpr const char* kFirmwareDir = "/sys/devices/virtual/dmi/id";
constexpr const char* kFirmwareFile = "/sys/devices/virtual/dmi/id/product_uuid";

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/deployid-test.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  path_ = tmpl;
  if (chmod(path_.c_str(), 0755) != 0) fail("chmod " + path_);
}

TempDir::~TempDir() { RemoveAll(path_); }

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    close(fd);
    fail("write " + path);
  }
  close(fd);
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
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveAll(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    for (const std::string& name : ListDir(path)) RemoveAll(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

uid_t UnprivilegedUid() {
  const passwd* pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

gid_t UnprivilegedGid() {
  const passwd* pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_gid : 65534;
}

void ChownToUnprivileged(const std::string& path) {
  if (geteuid() != 0) return;
  if (chown(path.c_str(), UnprivilegedUid(), UnprivilegedGid()) != 0) fail("chown " + path);
}

const std::string& ToolPath() {
  // The build tree may not be reachable for an unprivileged user, so the
  // tool runs from a copy in a world-readable directory.
  static const std::string path = [] {
    static TempDir dir;
    std::string copy = dir / "deployid";
    WriteFile(copy, ReadFile(DEPLOYID_BINARY), 0755);
    return copy;
  }();
  return path;
}

RunResult RunTool(const std::vector<std::string>& argv, const RunOptions& options) {
  const std::string& tool = ToolPath();
  int out_fd = memfd_create("stdout", MFD_CLOEXEC);
  int err_fd = memfd_create("stderr", MFD_CLOEXEC);
  if (out_fd < 0 || err_fd < 0) fail("memfd_create");
  std::vector<char*> args;
  if (!options.empty_argv) {
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  uid_t uid = UnprivilegedUid();
  gid_t gid = UnprivilegedGid();

  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    int stdout_target = out_fd;
    if (!options.stdout_path.empty()) {
      stdout_target = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
      if (stdout_target < 0) _exit(125);
    }
    if (dup2(stdout_target, 1) < 0 || dup2(err_fd, 2) < 0) _exit(125);
    if (options.unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    }
    execv(tool.c_str(), args.data());
    _exit(126);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  RunResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = readFd(out_fd);
  result.err = readFd(err_fd);
  close(out_fd);
  close(err_fd);
  return result;
}

bool EnterPrivateMountNamespace(std::string* why) {
  static int state = 0;  // 0 not tried, 1 entered, -1 impossible
  static std::string reason;
  if (state == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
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

bool IsUuidV4(const std::string& s, bool line) {
  return matchesShape(s, line ? "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx\n"
                              : "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx");
}

bool IsStampedLine(const std::string& s, const std::string& text) {
  constexpr std::string_view kStamp = "9999/99/99 99:99:99 ";
  return s.size() == kStamp.size() + text.size() + 1 &&
         matchesShape(std::string_view(s).substr(0, kStamp.size()), kStamp) &&
         s.compare(kStamp.size(), text.size(), text) == 0 && s.back() == '\n';
}

}  // namespace testutil
