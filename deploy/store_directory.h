// The directory that holds the store file, opened once, so that everything
// read, written and synced is in that one directory even if a component of
// its path is renamed meanwhile.
#ifndef DEPLOY_STORE_DIRECTORY_H_
#define DEPLOY_STORE_DIRECTORY_H_

#include <string>
#include <string_view>

#include "deploy/error.h"
#include "deploy/file_ops.h"
#include "deploy/id_file.h"

namespace deploy {

class StoreDirectory {
 public:
  // Opens the store directory dir for a first use (WalkPath, errors naming
  // dir as given): creates what is missing of the directories dir names
  // (mode 0755 narrowed by the umask, so that nobody else can rename what
  // the store depends on), and syncs every directory on the way, found or
  // created, links' directories included, so that the path survives a power
  // cut even after an earlier run that made it was killed. Last it takes an
  // flock(2) on dir, which spares concurrent first runs their work; it waits
  // about a second at most and goes on without.
  [[nodiscard]] Error Create(const std::string& dir);

  // Reads the ID file name in this directory (ReadIdFile).
  [[nodiscard]] IdRead Read(const std::string& name, std::string_view shown) const;

  // Stores content as name unless a file of that name exists, so that it is
  // durable before anyone may rely on it: writes it to tmp_name, a file that
  // only its owner may open (0600) and that this run holds the exclusive
  // lock on, syncs its data, gives it its final read bits (0444 narrowed by
  // the umask, its owner's read bit kept) with the owner's write bit, links
  // it into place without ever replacing anything, syncs the directory, and
  // only then takes the write bit away and lets the lock go. If that sync fails, the file is removed again. *taken tells
  // that nothing was stored: name existed, or tmp_name was removed meanwhile
  // as left behind. Temporary files that killed runs left are removed
  // (where this run holds the directory's lock, and can take theirs). Errors
  // name shown.
  [[nodiscard]] Error Publish(const std::string& name, const std::string& tmp_name,
                              std::string_view shown, std::string_view content,
                              bool* taken) const;

  // Fills name, the blank file seen, with content, provided that it still
  // is that file and holds those bytes (else sets *changed and writes
  // nothing); a file with more than one link is refused. Where name is the
  // file's own entry here, fills of it never overlap: each takes the claim
  // first, the new file tmp_name (made as Publish makes it, its lock held)
  // under the name claimName(name), which one fill at a time can have; it
  // waits about a second at most for another's (else "write <shown>: locked
  // by another process; try again"), and removes one that a killed run
  // left. Where the new file can then be given the blank one's owner, it
  // is written, synced and renamed over the blank one, so that bytes that
  // are not durable never stand at the name; if the directory's sync fails
  // then, it is left blank with the old one's bits. Otherwise (the store
  // file a link, a bind mount, another user's that the caller may write)
  // the file is written in place under its own exclusive lock and synced
  // with the directories on its way, with the owner's write bit meanwhile
  // (lent by root where it had none); a failed write empties it again,
  // keeping any bit lent. Either way the file ends with its owner and read
  // bits, and no write bit. Errors name shown.
  [[nodiscard]] Error Fill(const std::string& name, const std::string& tmp_name,
                           std::string_view shown, const IdRead& seen, std::string_view content,
                           bool* changed) const;

 private:
  // A new file that a fill holds the claim with: its exclusive lock, and
  // its status; stands says that it is at the claim's name.
  struct Claim {
    UniqueFd fd;
    struct stat st {};
    bool stands = false;
  };

  // True when name still leads to the blank file seen, open as file (its
  // status taken anew), holding the bytes seen. A failure to look, a file
  // with more than one link that another user could have named so
  // (OnlyCallerCouldName), and one mounted at the name that no longer has
  // a name where it lives (kOrphaned) set *error.
  [[nodiscard]] bool stillBlank(const std::string& name, std::string_view shown,
                                const IdRead& seen, RegularFile* file, Error* error) const;

  // Fills file, the blank file seen at name, in place with content, under
  // its exclusive lock, provided that it is still blank once this run has
  // that lock (else sets *changed).
  [[nodiscard]] Error fillInPlace(const std::string& name, std::string_view shown,
                                  const IdRead& seen, std::string_view content, RegularFile* file,
                                  bool* changed) const;

  // 0 where a new file may replace the blank file with status blank (the
  // caller is root, who gives it that file's owner, or that owner); EPERM
  // where it may not; else the errno of a shortage that kept it from knowing.
  [[nodiscard]] static int replaceRefused(const struct stat& blank) noexcept;

  // Whether a failure (an errno) to make a file here leaves a fill in place.
  [[nodiscard]] static bool canFillInPlaceAfter(int err) noexcept;

  // Makes the new file tmp_name for a fill of the blank file with status
  // blank (as Publish makes its file), with that file's owner and group:
  // false where that cannot be done, with *error unset where the owner or
  // group cannot be given.
  [[nodiscard]] bool makeClaim(const std::string& tmp_name, std::string_view shown,
                               const struct stat& blank, Claim* claim, Error* error) const;

  // Takes the claim on filling name with the file tmp_name, claim (never
  // replacing one that stands, and removing one whose run was killed): true
  // once it stands at the claim's name; else false and *error, unset where
  // another run's fill ended, or its file was removed, while this one
  // waited.
  [[nodiscard]] bool takeClaim(const std::string& name, const std::string& tmp_name,
                               std::string_view shown, Claim* claim, Error* error) const;

  // Writes content to the claim, renames it over name, and syncs the
  // directory: the replacing half of Fill, for the blank file with status
  // blank. *fallback says that it cannot be done here (name is a mount
  // point, or another user's in a sticky directory), with name unchanged.
  [[nodiscard]] Error replace(const std::string& name, std::string_view shown,
                              const struct stat& blank, std::string_view content, Claim* claim,
                              bool* fallback) const;

  // Opens entry, a temporary file or claim beside the store file, for
  // writing where it is a regular file with one link that the caller may
  // take over (its own, or any for root), with its status in *st; else an
  // invalid descriptor and errno.
  [[nodiscard]] UniqueFd openLeftover(const char* entry, struct stat* st) const;

  // The claim's name for the store file name.
  [[nodiscard]] static std::string claimName(const std::string& name) { return name + ".fill.tmp"; }

  // Removes the temporary files and claims beside name that runs left when
  // they were killed: those whose exclusive lock can be had at once.
  void removeLeftovers(const std::string& name) const;

  UniqueFd fd_;
  // The root that a /proc/PID/root on dir's way gave it, which the walks
  // from fd_ keep (WalkPath); invalid for the caller's own.
  UniqueFd root_;
  std::string shown_;  // the directory as given
  bool locked_ = false;  // this run holds the directory's lock
};

}  // namespace deploy

#endif  // DEPLOY_STORE_DIRECTORY_H_
