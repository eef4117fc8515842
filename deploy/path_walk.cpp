#include "deploy/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace deploy {

namespace {

// Flags for every open of an ID file: a FIFO or device never makes the tool
// wait, and no terminal becomes the controlling one.
constexpr int kAlways = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Directories the store creates: nobody but their owner may rename or
// replace what is in them, whatever the umask allows.
constexpr mode_t kDirectoryMode = 0755;

// How many symbolic links one walk follows at most, as the kernel does.
constexpr int kMaxLinks = 40;

// Opens path relative to dirfd in one system call that fails with ELOOP
// wherever a symbolic link is on the way. ENOSYS where the kernel (or a
// seccomp filter, or the headers this was built with) has no openat2(2).
// The call goes by the kernel's number, which a C library older than it
// (glibc 2.31) does not name.
int openNoLinks(int dirfd, const char* path, int flags) noexcept {
#if defined(__NR_openat2) && defined(RESOLVE_NO_SYMLINKS)
  open_how how{};
  // The raw call gets no O_LARGEFILE from the C library, which 32-bit
  // targets need for files above 2 GiB.
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags | O_LARGEFILE));
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(syscall(__NR_openat2, dirfd, path, &how, sizeof how));
#else
  (void)dirfd;
  (void)path;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// True when openNoLinks failed for a reason that a walk may not share: a
// link on the way (ELOOP), or no usable openat2(2) (ENOSYS; EPERM from
// seccomp filters; EINVAL or E2BIG from kernels that know fewer flags).
bool walkInstead(int err) noexcept {
  return err == ELOOP || err == ENOSYS || err == EPERM || err == EINVAL || err == E2BIG ||
         err == EAGAIN;
}

// The uid that the kernel shows for users outside the user namespace's map,
// the caller's own uid included when it is unmapped.
uid_t overflowUid() noexcept {
  uid_t uid = 65534;  // the kernel's default
  const UniqueFd fd(open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC));
  char buf[16];
  const ssize_t n = fd.valid() ? read(fd.get(), buf, sizeof buf - 1) : -1;
  if (n > 0) {
    buf[n] = '\0';
    uid = static_cast<uid_t>(std::strtoul(buf, nullptr, 10));
  }
  return uid;
}

// A link may be followed when it belongs to root, or to the caller, unless
// the caller's uid is the overflow uid: then every owner the namespace
// cannot map shows as the caller.
bool trustedOwner(uid_t owner) noexcept {
  if (owner == 0) return true;
  const uid_t me = geteuid();
  return owner == me && me != overflowUid();
}

Outcome refuseNotRegular(std::string_view shown, Error* error) {
  *error = Error::IOError("open", shown, EINVAL, "not a regular file");
  return Outcome::kRefused;
}

// The outcome of an open(2) of path (relative to dirfd) that failed with
// err. Sockets, and devices without a driver, cannot be opened at all; they
// are no regular file either.
Outcome openFailed(int dirfd, const char* path, int err, std::string_view shown, Error* error) {
  if (err == ENXIO || err == ENODEV || err == EOPNOTSUPP) {
    struct stat what {};
    if (fstatat(dirfd, path, &what, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(what.st_mode)) {
      return refuseNotRegular(shown, error);
    }
  }
  *error = Error::IOError("open", shown, err);
  return OutcomeOfOpenError(err);
}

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

// One walk down a path (WalkPath).
class Walk {
 public:
  Walk(int dirfd, std::string_view path, std::string_view shown, const WalkRequest& request,
       Error* error)
      : start_(dirfd), path_(path), shown_(shown), request_(request), error_(error) {}

  Outcome run(UniqueFd* opened) {
    here_ = shown_;
    if (path_.empty()) return fail("open", ENOENT);
    pushComponents(&steps_, path_, true, !request_.directory);
    Outcome outcome = Outcome::kOk;
    if (path_[0] == '/') {
      outcome = enter("/", "/");
    } else if (request_.sync != WalkRequest::Sync::kNone && start_ == AT_FDCWD) {
      outcome = enter(".", ".");  // so that the working directory can be synced
    }
    while (outcome == Outcome::kOk && !steps_.empty()) {
      Step step = std::move(steps_.back());
      steps_.pop_back();
      if (step.end != kFromLink) {
        // The path up to this component; the whole of it as given for its
        // last one.
        const bool last = steps_.empty() || steps_.front().end == kFromLink;
        here_ = last ? shown_ : shown_.substr(0, shown_.size() - path_.size() + step.end);
      }
      from_link_ = step.end == kFromLink;
      outcome = steps_.empty() && !request_.directory ? openFile(step.name, opened)
                                                      : openDirectoryStep(step.name);
    }
    if (outcome != Outcome::kOk) return outcome;
    if (request_.directory) {
      *opened = current_.valid() ? std::move(current_)
                                 : UniqueFd(openat(start_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!opened->valid()) return fail("open", errno);
    }
    if (sync_everything_) sync();
    return Outcome::kOk;
  }

 private:
  [[nodiscard]] int at() const noexcept { return current_.valid() ? current_.get() : start_; }

  // Fails with err, naming the component at hand. Past a link, nothing
  // missing is "not there yet": it is a link to nothing, which is refused.
  Outcome fail(const char* op, int err, std::string_view cause = {}) {
    *error_ = cause.empty() ? Error::IOError(op, here_, err) : Error::IOError(op, here_, err, cause);
    const Outcome outcome = OutcomeOfOpenError(err);
    return from_link_ && outcome == Outcome::kMissing ? Outcome::kRefused : outcome;
  }

  // Makes the current directory's entries durable where asked, now that
  // an entry was looked up in it: a link followed or the file opened
  // (leads), or a directory on the way.
  Outcome looked(bool leads) {
    using Sync = WalkRequest::Sync;
    if (request_.sync == Sync::kNone || (request_.sync == Sync::kLinks && !leads) ||
        current_synced_) {
      return Outcome::kOk;
    }
    current_synced_ = true;
    if (fsync(at()) == 0 || errno == EINVAL) return Outcome::kOk;
    if (errno == EBADF) {  // opened as a path only
      sync_everything_ = true;
      return Outcome::kOk;
    }
    *error_ = Error::IOError("fsync", current_shown_.empty() ? shown_ : current_shown_, errno);
    return Outcome::kFailed;
  }

  // Moves to the directory at the absolute or relative path dir, shown as
  // shown.
  Outcome enter(const char* dir, std::string_view shown) {
    UniqueFd fd(openDirectory(AT_FDCWD, dir));
    if (!fd.valid()) {
      const int err = errno;
      *error_ = Error::IOError("open", shown, err);
      return OutcomeOfOpenError(err);
    }
    moveTo(std::move(fd), shown);
    return Outcome::kOk;
  }

  // Gives the owner of the directory name, just made here, read, write and
  // search permission where the umask took any away, as mkdir -p does for
  // the directories it makes on the way: else nothing could be made below
  // it, on this run or any other.
  void keepOwnerAccess(const char* name) const {
    struct stat st {};
    if (fstatat(at(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & S_IRWXU) != S_IRWXU) {
      // Where that fails, the step below it fails too, and says why.
      if (fchmodat(at(), name, (st.st_mode & 07777) | S_IRWXU, 0) != 0) return;
    }
  }

  // Names the directory the walk is in, rather than the component at hand,
  // in the error to come: the directory that cannot be searched.
  void nameParent() {
    if (!current_shown_.empty()) here_ = current_shown_;
  }

  void moveTo(UniqueFd dir, std::string_view shown) {
    current_ = std::move(dir);
    current_synced_ = false;
    current_shown_ = shown;
  }

  Outcome openDirectoryStep(const std::string& name) {
    UniqueFd fd(openDirectory(at(), name.c_str()));
    int err = errno;
    const bool create = request_.create && !from_link_;
    if (!fd.valid() && create && err != ELOOP && err != ENOTDIR) {
      // Missing, or not to be looked up here: made unless it stands, and
      // then it is the open that failed.
      const int made = mkdirat(at(), name.c_str(), kDirectoryMode) == 0 ? 0 : errno;
      if (made == 0) keepOwnerAccess(name.c_str());
      if (made == 0 || (made == EEXIST && err == ENOENT)) {
        fd = UniqueFd(openDirectory(at(), name.c_str()));
        err = errno;
      } else if (made != EEXIST) {
        return fail("mkdir", made);
      }
    }
    if (!fd.valid()) {
      if (err == ELOOP || err == ENOTDIR) return followLink(name, err);
      // Not even opened as a path: the directory it is in may not be
      // searched, and is the one to name.
      if (err == EACCES) nameParent();
      return fail(err == ENOENT && request_.create ? "mkdir" : "open", err);
    }
    if (const Outcome outcome = looked(false); outcome != Outcome::kOk) return outcome;
    moveTo(std::move(fd), here_);
    return Outcome::kOk;
  }

  Outcome openFile(const std::string& name, UniqueFd* opened) {
    const int fd = openat(at(), name.c_str(), request_.flags | kAlways | O_NOFOLLOW);
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP) return followLink(name, err);
      if (err == EACCES && !UniqueFd(openat(at(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)).valid() &&
          errno == EACCES) {
        nameParent();  // the file may not even be looked up where it is
      }
      const Outcome outcome = openFailed(at(), name.c_str(), err, here_, error_);
      return from_link_ && outcome == Outcome::kMissing ? Outcome::kRefused : outcome;
    }
    *opened = UniqueFd(fd);
    return looked(true);
  }

  // name, in the current directory, could not be opened without following
  // it, with err: follows it if it is a link that may be followed.
  Outcome followLink(const std::string& name, int err) {
    // The owner is judged on the link opened here, and the target read from
    // that same link, so a link swapped meanwhile is never followed.
    const UniqueFd link(openat(at(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!link.valid() || fstat(link.get(), &st) != 0) return fail("open", errno);
    if (!S_ISLNK(st.st_mode)) {
      // No link: in a directory walk, what stands there is not a directory;
      // else it changed since the open failed.
      if (err == ENOTDIR && !S_ISDIR(st.st_mode)) return fail(request_.create ? "mkdir" : "open", err);
      return fail("open", EAGAIN);
    }
    if (!trustedOwner(st.st_uid)) {
      // The caller's own uid is the overflow uid then, which is every
      // user's that the namespace cannot map.
      return fail("open", ELOOP,
                  st.st_uid == geteuid() ? "symbolic link owned by the overflow user"
                                         : "symbolic link owned by another user");
    }
    if (++links_ > kMaxLinks) return fail("open", ELOOP);
    char target[PATH_MAX];
    const ssize_t n = readlinkat(link.get(), "", target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) == sizeof target) return fail("open", n < 0 ? errno : ENAMETOOLONG);
    from_link_ = true;
    if (n == 0) return fail("open", ENOENT);  // an empty target names nothing
    // The link's own entry is on the way too.
    if (const Outcome outcome = looked(true); outcome != Outcome::kOk) return outcome;
    const std::string_view text(target, static_cast<size_t>(n));
    if (text[0] == '/') {
      if (const Outcome outcome = enter("/", here_); outcome != Outcome::kOk) return outcome;
    }
    pushComponents(&steps_, text, false, !request_.directory && steps_.empty());
    return Outcome::kOk;
  }

  const int start_;
  const std::string_view path_;
  const std::string_view shown_;
  const WalkRequest& request_;
  Error* const error_;

  std::vector<Step> steps_;
  UniqueFd current_;  // the directory the walk is in; start_ while not valid
  bool current_synced_ = false;
  std::string_view current_shown_;
  std::string_view here_;  // the path as shown, up to the component at hand
  bool from_link_ = false;  // the component at hand comes from a link's target
  int links_ = 0;
  bool sync_everything_ = false;
};

}  // namespace

Outcome WalkPath(int dirfd, std::string_view path, std::string_view shown,
                 const WalkRequest& request, UniqueFd* opened, Error* error) {
  return Walk(dirfd, path, shown, request, error).run(opened);
}

Outcome OpenRegular(int dirfd, const char* name, int flags, Resolve resolve,
                    std::string_view shown, RegularFile* file, Error* error) {
  // A walk that syncs the directories it passes must see each of them.
  const bool direct = resolve != Resolve::kSyncingPath;
  const int fd = direct ? openNoLinks(dirfd, name, flags | kAlways | O_NOFOLLOW) : -1;
  const int err = direct ? errno : ENOSYS;
  if (fd >= 0) {
    file->fd = UniqueFd(fd);
  } else if (!walkInstead(err) &&
             (resolve != Resolve::kNamingBlocker || err == ENOENT || err == ENOTDIR)) {
    return openFailed(dirfd, name, err, shown, error);
  } else {
    WalkRequest request;
    request.flags = flags;
    if (resolve == Resolve::kSyncingPath) request.sync = WalkRequest::Sync::kPath;
    const Outcome outcome = WalkPath(dirfd, name, shown, request, &file->fd, error);
    if (outcome != Outcome::kOk) return outcome;
  }
  if (fstat(file->fd.get(), &file->st) != 0) {
    *error = Error::IOError("open", shown, errno);
    return Outcome::kFailed;
  }
  if (S_ISDIR(file->st.st_mode)) {
    *error = Error::IOError("open", shown, EISDIR);
    return Outcome::kRefused;
  }
  if (!S_ISREG(file->st.st_mode)) return refuseNotRegular(shown, error);
  return Outcome::kOk;
}

}  // namespace deploy
