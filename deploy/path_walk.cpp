#include "deploy/path_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deploy {

namespace {

// Directories the store creates: nobody but their owner may rename or
// replace what is in them, whatever the umask allows.
constexpr mode_t kDirectoryMode = 0755;

// How many symbolic links one walk follows at most, as the kernel does.
constexpr int kMaxLinks = 40;

}  // namespace

int OwnerCheck(uid_t owner) noexcept {
  if (owner == 0) return 0;
  const uid_t me = geteuid();
  if (owner != me) return EPERM;
  // The uid that the kernel shows for users outside the namespace's map
  // (65534 by default), the caller's own included when it is unmapped.
  char buf[128];
  if (const int err = ReadProcFile("/proc/sys/kernel/overflowuid", buf, sizeof buf)) return err;
  const uid_t overflow = buf[0] == '\0' ? 65534 : static_cast<uid_t>(std::strtoul(buf, nullptr, 10));
  if (me != overflow) return 0;
  // In the initial user namespace, which maps every uid to itself, the
  // overflow uid is one user's own: its one range, as the kernel prints it.
  if (const int err = ReadProcFile("/proc/self/uid_map", buf, sizeof buf)) return err;
  return std::string_view(buf) == "         0          0 4294967295\n" ? 0 : EPERM;
}

int OnlyCallerMayWrite(const struct stat& dir) noexcept {
  if (const int owner = OwnerCheck(dir.st_uid)) return owner;
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? 0 : EPERM;
}

namespace {

// Opens the directory name relative to dirfd without following a link
// there: for reading, else, where the caller may not read it, as a path
// only, which can still be walked through but not synced or locked.
int openDirectory(int dirfd, const char* name) noexcept {
  constexpr int kFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int fd = openat(dirfd, name, O_RDONLY | kFlags);
  if (fd >= 0 || errno != EACCES) return fd;
  return openat(dirfd, name, O_PATH | kFlags);
}

// One component still to be resolved, and where it ends in the walk's own
// path (kFromLink for one that a link's target named).
struct Step {
  std::string name;
  size_t end;
};
constexpr size_t kFromLink = std::string_view::npos;

// Pushes the components of text onto *steps, its first one on top. Empty
// and "." components go, except that a final "." or '/' stays as a step "."
// where keep_final_dot is set: the file asked for must then be a directory,
// which is refused as one.
void pushComponents(std::vector<Step>* steps, std::string_view text, bool from_path,
                    bool keep_final_dot) {
  std::vector<Step> found;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('/', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(begin, end - begin);
    if (!name.empty() && name != ".") found.push_back({std::string(name), from_path ? end : kFromLink});
    begin = end + 1;
  }
  const std::string_view last = text.substr(text.rfind('/') + 1);  // all of text without '/'
  if (keep_final_dot && !text.empty() && (last.empty() || last == ".")) {
    found.push_back({".", from_path ? text.size() : kFromLink});
  }
  steps->insert(steps->end(), found.rbegin(), found.rend());
}

// True when the link opened as fd is one of procfs's own, which the kernel
// resolves by what it stands for (a process's root, an open file), not by
// its text.
bool onProcfs(int fd) noexcept {
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether the directory open as fd holds nothing but "." and "..": 1 when
// it does, 0 when it holds more, -1 with errno where it cannot be read
// (EBADF for one opened as a path only).
int emptyDirectory(int fd) noexcept {
  alignas(dirent64) char buf[512];
  const ssize_t n = getdents64(fd, buf, sizeof buf);
  if (n < 0) return -1;
  for (ssize_t at = 0; at < n;) {
    const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return 0;
    at += entry->d_reclen;
  }
  return 1;
}

// Opens the file name of the process whose procfs directory dirfd is
// (/proc/PID), or is in (/proc/PID/fd), with flags.
int openOfProcess(int dirfd, const char* name, int flags) noexcept {
  const int fd = openat(dirfd, name, flags | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  const std::string up = std::string("../") + name;
  return openat(dirfd, up.c_str(), flags | O_CLOEXEC);
}

// Whether fd and the file at path are the same file.
int sameFile(int fd, const char* path, bool* same) noexcept {
  struct stat a {};
  struct stat b {};
  if (fstat(fd, &a) != 0 || stat(path, &b) != 0) return errno;
  *same = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  return 0;
}

// 0 when the mount namespace of the process whose procfs directory dirfd is
// (or is in) is the caller's own, or belongs to the caller's user namespace;
// EPERM when it belongs to another; else the errno of finding out. Whoever
// is root in the user namespace that a mount namespace belongs to chose its
// mounts: a process of root's that entered one that nobody made sees files
// that nobody put there (a bind mount of a file of root's at the store's
// name). What is compared is the namespace that owns the mounts
// (NS_GET_USERNS of /proc/PID/ns/mnt), not the process's own user
// namespace, which entering a mount namespace does not change, nor the uid
// that made the namespace (NS_GET_OWNER_UID), which says nothing of who is
// root in it now; and namespaces are told apart by their files' device and
// inode numbers, which are their identity.
int mountNamespaceCheck(int dirfd) noexcept {
  const UniqueFd mnt(openOfProcess(dirfd, "ns/mnt", O_RDONLY));
  if (!mnt.valid()) return errno;
  bool same = false;
  if (const int err = sameFile(mnt.get(), "/proc/self/ns/mnt", &same)) return err;
  if (same) return 0;
  // EPERM where it belongs to a user namespace that the caller's is inside.
  const UniqueFd owner(ioctl(mnt.get(), NS_GET_USERNS));
  if (!owner.valid()) return errno;
  if (const int err = sameFile(owner.get(), "/proc/self/ns/user", &same)) return err;
  return same ? 0 : EPERM;
}

// 0 when the process whose procfs directory dirfd is (/proc/PID), or is in
// (/proc/PID/fd), runs as the caller or root by each of its real, effective,
// saved and file system uids, in a mount namespace of the caller's user
// namespace (mountNamespaceCheck); EPERM when it does not; else the errno of
// reading what decides it (EMFILE, or ESRCH for a process that has ended).
int processCheck(int dirfd) noexcept {
  const UniqueFd status(openOfProcess(dirfd, "status", O_RDONLY));
  if (!status.valid()) return errno;
  char buf[1024];
  const ssize_t n = read(status.get(), buf, sizeof buf - 1);
  if (n < 0) return errno;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nUid:");
  if (at == nullptr) return EPERM;
  at += 5;
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(at, &end, 10);
    if (end == at) return EPERM;
    if (const int err = OwnerCheck(static_cast<uid_t>(uid))) return err;
    at = end;
  }
  return mountNamespaceCheck(dirfd);
}

// A directory that a walk could not fsync, opened as a path only, whose
// file system it syncs at its end: the first such one on file system dev,
// shown as shown.
struct Unsynced {
  dev_t dev;
  std::string shown;
  UniqueFd dir;
};

// One walk down a path (WalkPath): it starts at its root ("/" unless the
// request names another), at dirfd or at the working directory, then takes
// each component in turn, a directory on the way or the file at the end,
// following the links met where they stand.
class Walk {
 public:
  Walk(int dirfd, std::string_view path, std::string_view shown, const WalkRequest& request,
       Error* error)
      : start_(dirfd), path_(path), shown_(shown), request_(request), error_(error) {}

  Outcome run(UniqueFd* opened, UniqueFd* root) {
    opened_ = opened;
    here_ = shown_;
    if (path_.empty()) return fail("open", ENOENT);
    if (request_.root >= 0) {
      if (const Outcome outcome = setRoot(request_.root); outcome != Outcome::kOk) return outcome;
    }
    pushComponents(&steps_, path_, true, !request_.directory);
    Outcome outcome = begin();
    while (outcome == Outcome::kOk && !steps_.empty()) {
      const Step step = std::move(steps_.back());
      steps_.pop_back();
      outcome = take(step);
    }
    if (outcome == Outcome::kOk && request_.directory) outcome = openEnd();
    if (outcome == Outcome::kOk) outcome = syncFileSystems();
    if (outcome == Outcome::kOk && root != nullptr) *root = std::move(own_root_);
    return outcome;
  }

 private:
  [[nodiscard]] int at() const noexcept { return current_.valid() ? current_.get() : start_; }

  // Makes the directory fd the walk's root, where an absolute target starts
  // again and which ".." does not leave.
  Outcome setRoot(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail("open", errno);
    root_ = fd;
    root_dev_ = st.st_dev;
    root_ino_ = st.st_ino;
    return Outcome::kOk;
  }

  // Whether st is the status of the walk's root, where that is not the
  // caller's own (which the kernel keeps ".." at).
  [[nodiscard]] bool isRoot(const struct stat& st) const noexcept {
    return root_ >= 0 && st.st_dev == root_dev_ && st.st_ino == root_ino_;
  }

  // Whether the walk is at its root, where ".." stays. A directory that
  // cannot be looked at counts as the root: ".." then goes nowhere.
  [[nodiscard]] bool atRoot() const noexcept {
    if (root_ < 0) return false;
    struct stat st {};
    return fstatat(at(), "", &st, AT_EMPTY_PATH) != 0 || isRoot(st);
  }

  [[nodiscard]] bool atFileStep() const noexcept { return steps_.empty() && !request_.directory; }

  // Where the walk starts: "/" for an absolute path; else dirfd, which for
  // a relative path made durable is the working directory, whose ancestors'
  // entries are on the way as much as the path's own.
  Outcome begin() {
    if (path_[0] == '/') return enterRoot("/");
    if (request_.sync == WalkRequest::Sync::kNone || start_ != AT_FDCWD) return Outcome::kOk;
    if (const Outcome outcome = enter(AT_FDCWD, ".", "."); outcome != Outcome::kOk) return outcome;
    return syncAncestors();
  }

  // Takes one component: the file at the end, or a directory on the way.
  // ".." at the walk's root is that root, as at "/".
  Outcome take(const Step& step) {
    from_link_ = step.end == kFromLink;
    if (!from_link_) {
      // The path as shown up to this component; the whole of it as given
      // for the last one.
      here_ = steps_.empty() ? shown_ : shown_.substr(0, shown_.size() - path_.size() + step.end);
    }
    static const std::string kDot = ".";
    const std::string& name = step.name == ".." && atRoot() ? kDot : step.name;
    return atFileStep() ? openFile(name) : openDirectoryStep(name);
  }

  // The directory at the end of a directory walk.
  Outcome openEnd() {
    *opened_ = current_.valid() ? std::move(current_)
                                : UniqueFd(openat(start_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return opened_->valid() ? Outcome::kOk : fail("open", errno);
  }

  // Past a link, nothing missing is "not there yet": it is a link whose
  // target does not exist, which is refused.
  [[nodiscard]] Outcome pastLink(Outcome outcome) const noexcept {
    return from_link_ && outcome == Outcome::kMissing ? Outcome::kRefused : outcome;
  }

  // Fails with err, naming the component at hand.
  Outcome fail(const char* op, int err, std::string_view cause = {}) {
    *error_ = cause.empty() ? Error::IOError(op, here_, err) : Error::IOError(op, here_, err, cause);
    return pastLink(OutcomeOfOpenError(err));
  }

  // Makes the entries of the directory fd, shown as shown, durable: an
  // fsync(2) of it, or, for one opened as a path only (which the caller may
  // pass through but not read), a syncfs(2) of its file system at the end of
  // the walk, one for every such directory on it.
  Outcome syncDirectory(int fd, std::string_view shown) {
    if (fsync(fd) == 0 || errno == EINVAL) return Outcome::kOk;
    if (errno != EBADF) {
      *error_ = Error::IOError("fsync", shown, errno);
      return Outcome::kFailed;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail("open", errno);
    if (std::any_of(unsynced_.begin(), unsynced_.end(),
                    [&st](const Unsynced& unsynced) { return unsynced.dev == st.st_dev; })) {
      return Outcome::kOk;
    }
    UniqueFd dir(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) return fail("open", errno);
    unsynced_.push_back({st.st_dev, std::string(shown), std::move(dir)});
    return Outcome::kOk;
  }

  // Syncs the file systems of the directories that syncDirectory could not
  // fsync, each through a descriptor on it that syncfs(2) takes (not one
  // opened as a path only): the file or directory the walk opened, else
  // the directory's nearest ancestor on it that the caller may read. Where
  // there is none, sync(2), which cannot tell whether it failed; likewise
  // where an ancestor of the working directory could not be reached. A
  // failure is the first such directory's: "fsync <shown>: <cause>".
  Outcome syncFileSystems() {
    for (const Unsynced& unsynced : unsynced_) {
      UniqueFd ancestor;
      struct stat st {};
      int fd = opened_->valid() && fstat(opened_->get(), &st) == 0 && st.st_dev == unsynced.dev &&
                       (fcntl(opened_->get(), F_GETFL) & O_PATH) == 0
                   ? opened_->get()
                   : -1;
      if (fd < 0) {
        ancestor = readableAncestor(unsynced.dir.get(), unsynced.dev);
        fd = ancestor.get();
      }
      if (fd < 0) {
        sync_everything_ = true;
      } else if (syncfs(fd) != 0) {
        *error_ = Error::IOError("fsync", unsynced.shown, errno);
        return Outcome::kFailed;
      }
    }
    if (sync_everything_) sync();
    return Outcome::kOk;
  }

  // The nearest ancestor of the directory fd on the file system dev that
  // the caller may read, opened for reading; invalid where there is none.
  static UniqueFd readableAncestor(int fd, dev_t dev) {
    struct stat below {};
    if (fstat(fd, &below) != 0) return {};
    UniqueFd dir;
    for (;;) {
      UniqueFd up(openDirectory(dir.valid() ? dir.get() : fd, ".."));
      struct stat st {};
      if (!up.valid() || fstat(up.get(), &st) != 0 || st.st_dev != dev ||
          st.st_ino == below.st_ino) {
        return {};  // above the file system's root, or at "/"
      }
      if ((fcntl(up.get(), F_GETFL) & O_PATH) == 0) return up;
      below = st;
      dir = std::move(up);
    }
  }

  // Makes the entries of the directory the walk is in durable, once, where
  // the request asks for it: a name is looked up there.
  Outcome syncHere() {
    if (request_.sync == WalkRequest::Sync::kNone || current_synced_) return Outcome::kOk;
    current_synced_ = true;
    if (current_.valid()) return syncDirectory(current_.get(), current_shown_);
    // dirfd itself, shown as the part of shown before path.
    const std::string_view dir = shown_.substr(0, shown_.size() - path_.size());
    return syncDirectory(start_, dir.empty() ? "." : dir);
  }

  // Makes the entries of the working directory's ancestors durable, up to
  // the walk's root (its own parent); errors name them from it ("..",
  // "../..").
  Outcome syncAncestors() {
    struct stat below {};
    if (fstat(current_.get(), &below) != 0) return fail("open", errno);
    UniqueFd dir;
    std::string shown = "..";
    for (;;) {
      if (isRoot(below)) return Outcome::kOk;
      UniqueFd up(openDirectory(dir.valid() ? dir.get() : current_.get(), ".."));
      struct stat st {};
      if (!up.valid() || fstat(up.get(), &st) != 0) {
        sync_everything_ = true;  // an ancestor that cannot be reached
        return Outcome::kOk;
      }
      if (st.st_dev == below.st_dev && st.st_ino == below.st_ino) return Outcome::kOk;
      if (const Outcome outcome = syncDirectory(up.get(), shown); outcome != Outcome::kOk) {
        return outcome;
      }
      below = st;
      dir = std::move(up);
      shown += "/..";
    }
  }

  // Moves to the walk's root, shown as shown.
  Outcome enterRoot(std::string_view shown) {
    return root_ >= 0 ? enter(root_, ".", shown) : enter(AT_FDCWD, "/", shown);
  }

  // Moves to the directory dir, relative to dirfd, shown as shown.
  Outcome enter(int dirfd, const char* dir, std::string_view shown) {
    UniqueFd fd(openDirectory(dirfd, dir));
    if (!fd.valid()) {
      const int err = errno;
      *error_ = Error::IOError("open", shown, err);
      return OutcomeOfOpenError(err);
    }
    moveTo(std::move(fd), shown);
    return Outcome::kOk;
  }

  void moveTo(UniqueFd dir, std::string_view shown) {
    current_ = std::move(dir);
    current_synced_ = false;
    current_shown_ = shown;
  }

  // Names the directory the walk is in, rather than the component at hand,
  // in the error to come: the directory that cannot be searched.
  void nameParent() {
    if (!current_shown_.empty()) here_ = current_shown_;
  }

  // Gives the caller, as the owner of the directory *dir that it has just
  // made, at made_after or later, read, write and search permission where
  // the umask took any away, as mkdir -p does for the directories it makes
  // on the way: else nothing could be made below it, on this run or any
  // other. Done through the descriptor, never the name; and since the name
  // may have been swapped between making and opening it, only for an empty
  // directory of the caller's that was born then (where the file system
  // tells). Where it fails, the step below fails too, and says why.
  static void keepOwnerAccess(UniqueFd* dir, const timespec& made_after) {
    struct statx st {};
    if (statx(dir->get(), "", AT_EMPTY_PATH, STATX_MODE | STATX_UID | STATX_BTIME, &st) != 0 ||
        (st.stx_mode & S_IRWXU) == S_IRWXU || st.stx_uid != geteuid()) {
      return;
    }
    const auto born_ns = static_cast<int64_t>(st.stx_btime.tv_nsec);
    if ((st.stx_mask & STATX_BTIME) != 0 &&
        (st.stx_btime.tv_sec < made_after.tv_sec ||
         (st.stx_btime.tv_sec == made_after.tv_sec && born_ns < made_after.tv_nsec))) {
      return;  // it stood before: another user's swap
    }
    const mode_t mode = static_cast<mode_t>(st.stx_mode & 07777U) | S_IRWXU;
    const int empty = emptyDirectory(dir->get());
    if (empty == 1) (void)fchmod(dir->get(), mode);
    if (empty != -1 || errno != EBADF) return;
    // Opened as a path only, since its owner may not read it yet (and only
    // that owner may change its mode then): changed through the
    // descriptor's own entry in /proc, then opened for reading.
    char own[32];
    (void)std::snprintf(own, sizeof own, "/proc/self/fd/%d", dir->get());
    if (chmod(own, mode) != 0) return;
    UniqueFd readable(openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.valid()) *dir = std::move(readable);
  }

  // Moves into the directory name: made first where the request creates
  // directories and it is missing; followed where it is a link.
  Outcome openDirectoryStep(const std::string& name) {
    UniqueFd fd(openDirectory(at(), name.c_str()));
    int err = errno;
    if (!fd.valid() && request_.create && !from_link_ && err != ELOOP && err != ENOTDIR) {
      // Missing, or not to be looked up here: made unless it stands, and
      // then it is the open that failed.
      timespec made_after{};  // the kernel's clock for file times, read from the vDSO
      (void)clock_gettime(CLOCK_REALTIME_COARSE, &made_after);
      const int made = mkdirat(at(), name.c_str(), kDirectoryMode) == 0 ? 0 : errno;
      if (made == 0) {
        fd = UniqueFd(openDirectory(at(), name.c_str()));
        err = errno;
        if (fd.valid()) keepOwnerAccess(&fd, made_after);
      } else if (made != EEXIST) {
        return fail("mkdir", made);
      } else if (err == ENOENT) {  // made meanwhile by someone else
        fd = UniqueFd(openDirectory(at(), name.c_str()));
        err = errno;
      }
    }
    if (!fd.valid()) {
      if (err == ELOOP || err == ENOTDIR) return followLink(name, err);
      // Not even opened as a path: the directory it is in may not be
      // searched, and is the one to name.
      if (err == EACCES) nameParent();
      return fail(err == ENOENT && request_.create ? "mkdir" : "open", err);
    }
    if (const Outcome outcome = syncHere(); outcome != Outcome::kOk) return outcome;
    moveTo(std::move(fd), here_);
    return Outcome::kOk;
  }

  // Opens the file at the end of the path; followed where it is a link.
  Outcome openFile(const std::string& name) {
    const int fd = openat(at(), name.c_str(), request_.flags | kOpenFlags | O_NOFOLLOW);
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP) return followLink(name, err);
      if (err == EACCES && !UniqueFd(openat(at(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)).valid() &&
          errno == EACCES) {
        nameParent();  // the file may not even be looked up where it is
      }
      return pastLink(OutcomeOfFailedOpen(at(), name.c_str(), err, here_, error_));
    }
    *opened_ = UniqueFd(fd);
    // Opened as a path only, a link is opened itself rather than refused.
    struct stat st {};
    if ((request_.flags & O_PATH) != 0 && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      *opened_ = UniqueFd();
      return followLink(name, ELOOP);
    }
    return syncHere();
  }

  // name, in the current directory, could not be opened without following
  // it, with err: follows it if it is a link that may be followed. The owner
  // is judged on the link opened here, and the target read from that same
  // link, so that a link swapped meanwhile is never followed.
  Outcome followLink(const std::string& name, int err) {
    const UniqueFd link(openat(at(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!link.valid() || fstat(link.get(), &st) != 0) return fail("open", errno);
    if (!S_ISLNK(st.st_mode)) {
      // No link: in a directory walk, what stands there is not a directory;
      // else it changed since the open failed.
      if (err == ENOTDIR && !S_ISDIR(st.st_mode)) return fail(request_.create ? "mkdir" : "open", err);
      return fail("open", EAGAIN);
    }
    if (const int refused = OwnerCheck(st.st_uid)) {
      return refused == EPERM ? refuseOwner(st.st_uid) : fail("open", refused);
    }
    // Where any user may link any file (fs.protected_hardlinks=0), a link
    // of root's may have a second name that another user gave it: its
    // owner chose where it leads, not where it stands.
    if (st.st_nlink > 1) {
      struct stat dir {};
      if (fstatat(at(), "", &dir, AT_EMPTY_PATH) != 0) return fail("open", errno);  // at() may be AT_FDCWD
      if (const int refused = OnlyCallerMayWrite(dir)) {
        return refused == EPERM ? fail("open", EMLINK, "hard-linked elsewhere") : fail("open", refused);
      }
    }
    if (++links_ > kMaxLinks) return fail("open", ELOOP);
    char target[PATH_MAX];
    const ssize_t n = readlinkat(link.get(), "", target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) == sizeof target) return fail("open", n < 0 ? errno : ENAMETOOLONG);
    const bool named_by_link = from_link_;
    from_link_ = true;
    if (n == 0) return fail("open", ENOENT);  // an empty target names nothing
    // The link's own entry is on the way too.
    if (const Outcome outcome = syncHere(); outcome != Outcome::kOk) return outcome;
    const std::string_view text(target, static_cast<size_t>(n));
    // procfs's links of a process to its root, working directory or open
    // files; its others (/proc/self) are relative, and say where they lead.
    if (text[0] == '/' && onProcfs(link.get())) return followKernelLink(name, named_by_link);
    if (text[0] == '/') {
      if (const Outcome outcome = enterRoot(here_); outcome != Outcome::kOk) return outcome;
    }
    pushComponents(&steps_, text, false, atFileStep());
    return Outcome::kOk;
  }

  // Follows name, a link of procfs's own to what a process holds, as the
  // kernel does: to the file at the end, or to the directory to go on from,
  // whose ancestors' entries, up to the process's root, are on the way too.
  // Its text ("/" for another mount namespace's root) does not say where it
  // leads. The process must run as the caller or root, before and after,
  // which the link's owner does not tell for a process that made itself
  // undumpable: procfs shows root then. From there on the process's root
  // (/proc/PID/root itself) is the walk's, as it is for the process: what
  // is below it (a container's files) cannot lead above it. Below another
  // process's root, such a link in a link's target is refused, as openat2's
  // RESOLVE_IN_ROOT refuses it: /proc/self/root would lead back out.
  Outcome followKernelLink(const std::string& name, bool named_by_link) {
    if (root_ >= 0 && named_by_link) return fail("open", ELOOP, "procfs link inside a process's root");
    if (const int err = processCheck(at())) return refuseProcess(err);
    const bool file = atFileStep();
    UniqueFd fd(openat(at(), name.c_str(), file ? request_.flags | kOpenFlags
                                                : O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() && !file && errno == EACCES) {
      fd = UniqueFd(openat(at(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd.valid()) {
      return file ? pastLink(OutcomeOfFailedOpen(at(), name.c_str(), errno, here_, error_))
                  : fail("open", errno);
    }
    UniqueFd root;
    if (!file) {
      root = UniqueFd(openOfProcess(at(), "root", O_PATH | O_DIRECTORY));
      if (!root.valid()) return fail("open", errno);
    }
    // Looked at again once followed: a process of root's may have become
    // another user's meanwhile.
    if (const int err = processCheck(at())) return refuseProcess(err);
    if (file) {
      *opened_ = std::move(fd);
      return Outcome::kOk;
    }
    moveTo(std::move(fd), here_);
    own_root_ = std::move(root);
    if (const Outcome outcome = setRoot(own_root_.get()); outcome != Outcome::kOk) return outcome;
    return request_.sync == WalkRequest::Sync::kNone ? Outcome::kOk : syncAncestors();
  }

  // Fails with what processCheck gave: a refusal for EPERM, else its errno.
  Outcome refuseProcess(int err) {
    return err == EPERM ? fail("open", ELOOP, "symbolic link owned by another user") : fail("open", err);
  }

  // Refuses a link of owner, who is neither the caller nor root; where the
  // caller's own uid is the overflow uid, which is every user's that the
  // namespace cannot map, it says so.
  Outcome refuseOwner(uid_t owner) {
    return fail("open", ELOOP,
                owner == geteuid() ? "symbolic link owned by the overflow user"
                                   : "symbolic link owned by another user");
  }

  const int start_;
  const std::string_view path_;
  const std::string_view shown_;
  const WalkRequest& request_;
  Error* const error_;
  UniqueFd* opened_ = nullptr;

  std::vector<Step> steps_;  // the components still to take, the next on top
  int root_ = -1;  // the walk's root; -1 for the caller's own
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  UniqueFd own_root_;  // root_, where a process's procfs link gave it
  UniqueFd current_;  // the directory the walk is in; start_ while not valid
  bool current_synced_ = false;
  std::string_view current_shown_;
  std::string_view here_;  // the path as shown, up to the component at hand
  bool from_link_ = false;  // the component at hand comes from a link
  int links_ = 0;
  std::vector<Unsynced> unsynced_;
  bool sync_everything_ = false;
};

}  // namespace

Outcome WalkPath(int dirfd, std::string_view path, std::string_view shown,
                 const WalkRequest& request, UniqueFd* opened, Error* error, UniqueFd* root) {
  return Walk(dirfd, path, shown, request, error).run(opened, root);
}

}  // namespace deploy
