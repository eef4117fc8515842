// Symbolic links on the way to the store, end to end: wherever a link
// stands (at the end of -dir or inside it, at the store file, at the end of
// a second hop, in the directory part of a link's target), whatever the form
// of its target (relative or absolute), it is followed for reading and for
// writing when it belongs to the caller or to root, and refused otherwise,
// with nothing read, created or written through it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::RunTool;
using testutil::WriteFile;

// Callers without privileges, beside root and nobody (the overflow uid,
// which unmapped owners show as in a user namespace, where nobody's own
// links are not trusted).
constexpr uid_t kCaller = 4242;
constexpr uid_t kThirdUser = 4343;
constexpr uid_t kRoot = 0;

constexpr const char kRefused[] = "symbolic link owned by another user";
constexpr const char kOverflowRefused[] = "symbolic link owned by the overflow user";

class StoreLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is used whatever firmware this machine has.
    if (const std::string why = testutil::HideFirmwareOrWhyNot(); !why.empty()) GTEST_SKIP() << why;
  }

  // Skips a test that makes links for other users or runs as one.
  static bool needUsers() {
    if (testutil::CanSwitchUser()) return true;
    std::printf("skipped: needs root and a second real user to own links and run as them\n");
    return false;
  }

  static void link(const std::string& target, const std::string& path, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
  }

  static RunResult runAs(uid_t caller, const std::string& dir) {
    RunOptions options;
    if (caller != kRoot) options.uid = static_cast<int>(caller);
    return RunTool({"deployid", "-dir", dir}, options);
  }

  testutil::TempDir tmp_;
};

#define REQUIRE_USERS() \
  if (!needUsers()) GTEST_SKIP() << "needs root and a second real user"

const std::string kStorePath = "/devices/virtual/dmi/id";
const std::string kStoreFile = kStorePath + "/.product_uuid";

TEST_F(StoreLinksTest, LinkAnywhereIsFollowedOnlyWhenItsOwnerIsTheCallerOrRoot) {
  REQUIRE_USERS();
  // Where the judged link stands. Other links on the way are root's.
  enum class Position { kEndOfDir, kInsideDir, kAtStoreFile, kEndOfHop, kDirectoryOfTarget };
  const struct {
    Position position;
    const char* name;
  } positions[] = {
      {Position::kEndOfDir, "at the end of -dir"},
      {Position::kInsideDir, "inside -dir"},
      {Position::kAtStoreFile, "at the store file"},
      {Position::kEndOfHop, "at the end of a second hop"},
      {Position::kDirectoryOfTarget, "in the directory part of a link's target"},
  };
  // Who runs, and who owns the judged link; the root caller's own links are
  // root's.
  const struct {
    uid_t caller;
    uid_t owner;
  } owners[] = {
      {kRoot, kRoot}, {kRoot, kCaller}, {kCaller, kCaller}, {kCaller, kRoot}, {kCaller, kThirdUser},
  };
  // Under an emulator every run starts one, so the table is cut there to
  // relative targets, and to a link of the caller's own and of a third user.
  const bool emulated = testutil::UnderEmulator();
  int n = 0;
  for (const auto& where : positions) {
    for (const bool absolute : {false, true}) {
      if (emulated && absolute) continue;
      for (const bool write : {false, true}) {
        for (const auto& who : owners) {
          if (emulated && who.owner == kRoot && who.caller != kRoot) continue;
          if (emulated && who.caller == kRoot && who.owner != kRoot) continue;
          const std::string t = tmp_ / ("case" + std::to_string(n++));
          const bool followed = who.owner == kRoot || who.owner == who.caller;
          SCOPED_TRACE(std::string(where.name) + (absolute ? ", absolute" : ", relative") +
                       (write ? ", first use" : ", ID stored") + ", caller " +
                       std::to_string(who.caller) + ", link owner " + std::to_string(who.owner));
          testutil::MakeDirs(t);
          // The file or directory that the judged link leads to, the
          // caller's own where a first use writes there.
          std::string dir = t + "/s";      // -dir
          std::string shown = dir + kStoreFile;  // the path that a refusal names
          std::string id_file;             // where the ID is, or is to be, stored
          const auto owned = [&](const std::string& path) {
            ASSERT_EQ(chown(path.c_str(), who.caller, who.caller), 0) << path;
          };
          switch (where.position) {
            case Position::kEndOfDir:
            case Position::kInsideDir: {
              const bool end = where.position == Position::kEndOfDir;
              const std::string real = t + (end ? "/real" : "/realmid");
              const std::string root = end ? real : real + "/store";
              testutil::MakeDirs(root);
              owned(root);
              link(absolute ? real : real.substr(t.size() + 1), t + (end ? "/s" : "/mid"), who.owner);
              dir = end ? t + "/s" : t + "/mid/store";
              shown = end ? t + "/s" : t + "/mid";
              id_file = root + kStoreFile;
              if (!write) {
                testutil::MakeDirs(root + kStorePath);
                WriteFile(id_file, "linked-id\n", 0444);
              }
              break;
            }
            case Position::kAtStoreFile:
            case Position::kEndOfHop:
            case Position::kDirectoryOfTarget: {
              const std::string store_root = t + "/s";
              testutil::MakeDirs(store_root + kStorePath);
              testutil::MakeDirs(t + "/target");
              id_file = t + "/target/id";
              if (where.position == Position::kAtStoreFile) {
                link(absolute ? id_file : "../../../../../target/id", store_root + kStoreFile, who.owner);
              } else if (where.position == Position::kEndOfHop) {
                testutil::MakeDirs(t + "/hop");
                link(t + "/hop/id", store_root + kStoreFile, kRoot);
                link(absolute ? id_file : "../target/id", t + "/hop/id", who.owner);
              } else {
                testutil::MakeDirs(t + "/pub");
                link(t + "/pub/sub/id", store_root + kStoreFile, kRoot);
                link(absolute ? t + "/target" : "../target", t + "/pub/sub", who.owner);
              }
              WriteFile(id_file, write ? "" : "linked-id\n", write ? 0644 : 0444);
              owned(id_file);
              break;
            }
          }
          const bool dir_position =
              where.position == Position::kEndOfDir || where.position == Position::kInsideDir;

          RunResult r = runAs(who.caller, dir);
          if (!followed) {
            testutil::ExpectStampedFailure(r, "open " + shown + ": " + kRefused);
            if (dir_position) {
              EXPECT_EQ(Exists(id_file), !write);
            } else {
              EXPECT_EQ(ReadFile(id_file), write ? "" : "linked-id\n");
            }
          } else if (write) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(testutil::IsUuidV4(r.out, true)) << r.out;
            EXPECT_EQ(ReadFile(id_file) + "\n", r.out);
            EXPECT_EQ(runAs(who.caller, dir).out, r.out);
          } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "linked-id\n");
          }
        }
      }
    }
  }
}

// True when the tests run in the initial user namespace, which maps every
// uid to itself.
bool inInitialUserNamespace() {
  std::istringstream map(ReadFile("/proc/self/uid_map"));
  std::string inside;
  std::string outside;
  std::string count;
  std::string more;
  return (map >> inside >> outside >> count) && !(map >> more) && inside == "0" &&
         outside == "0" && count == "4294967295";
}

TEST_F(StoreLinksTest, OwnLinksOfTheOverflowUidAreTrustedOnlyInTheInitialUserNamespace) {
  REQUIRE_USERS();
  // nobody, whose uid is the overflow uid, follows its own link where no
  // user is unmapped, and is refused it in a user namespace.
  const std::string own = tmp_ / "nobody";
  testutil::MakeDirs(own + kStorePath);
  testutil::ChownToUnprivileged(own + kStorePath);
  WriteFile(own + "/id", "nobody's id\n", 0444);
  link(own + "/id", own + kStoreFile, testutil::UnprivilegedUid());
  RunOptions as_nobody;
  as_nobody.unprivileged = true;
  const RunResult nobody = RunTool({"deployid", "-dir", own}, as_nobody);
  if (inInitialUserNamespace()) {
    EXPECT_EQ(nobody.status, 0) << nobody.err;
    EXPECT_EQ(nobody.out, "nobody's id\n");
  } else {
    testutil::ExpectStampedFailure(nobody, "open " + own + kStoreFile + ": " + kOverflowRefused);
  }

  // An unmapped user namespace: the caller, root outside and every third
  // user all show as the overflow uid. A third user's link in a sticky
  // directory that the caller can read is refused inside the namespace as it
  // is outside.
  const std::string dir = tmp_ / "s";
  const std::string store_dir = dir + kStorePath;
  testutil::MakeDirs(store_dir);
  ASSERT_EQ(chmod(store_dir.c_str(), 01777), 0);
  const std::string planted = tmp_ / "planted";
  WriteFile(planted, "third user's choice\n", 0444);
  link(planted, store_dir + "/.product_uuid", kThirdUser);

  RunResult outside = runAs(kCaller, dir);
  testutil::ExpectStampedFailure(outside, "open " + dir + kStoreFile + ": " + kRefused);

  RunOptions unmapped;
  unmapped.uid = static_cast<int>(kCaller);
  unmapped.unmapped_user_namespace = true;
  RunResult inside = RunTool({"deployid", "-dir", dir}, unmapped);
  if (inside.status == 124) {
    std::printf("skipped: the caller may not make a user namespace here\n");
    GTEST_SKIP() << "the caller may not make a user namespace here";
  }
  testutil::ExpectStampedFailure(inside, "open " + dir + kStoreFile + ": " + kOverflowRefused);
}

TEST_F(StoreLinksTest, RootsOwnLinksGiveOneIdRunAfterRun) {
  // -dir through root's directory link, and the store file root's link into
  // another directory, where a blank file waits.
  testutil::MakeDirs(tmp_ / "persist/store" + kStorePath);
  testutil::MakeDirs(tmp_ / "ids");
  ASSERT_EQ(symlink("persist/store", (tmp_ / "store").c_str()), 0);
  ASSERT_EQ(symlink((tmp_ / "ids/id").c_str(), (tmp_ / "persist/store" + kStoreFile).c_str()), 0);
  WriteFile(tmp_ / "ids/id", "", 0400);
  RunResult first = RunTool({"deployid", "-dir", tmp_ / "store"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(testutil::IsUuidV4(first.out, true)) << first.out;
  EXPECT_EQ(ReadFile(tmp_ / "ids/id") + "\n", first.out);
  EXPECT_EQ(testutil::ModeOf(tmp_ / "ids/id"), 0400U);  // its own bits, once written
  for (int run = 0; run < 3; ++run) EXPECT_EQ(RunTool({"deployid", "-dir", tmp_ / "store"}).out, first.out);
}

TEST_F(StoreLinksTest, LoopsAndLongChainsEndWithTooManyLinks) {
  const std::string dir = tmp_ / "s";
  const std::string file = dir + kStoreFile;
  testutil::MakeDirs(dir + kStorePath);
  // Two links that lead to each other.
  ASSERT_EQ(symlink("loop", file.c_str()), 0);
  ASSERT_EQ(symlink(".product_uuid", (dir + kStorePath + "/loop").c_str()), 0);
  testutil::ExpectStampedFailure(RunTool({"deployid", "-dir", dir}),
                                 "open " + file + ": too many levels of symbolic links");
  // A chain of 40 links is followed to its end; one of 41 is not.
  for (const int links : {40, 41}) {
    const std::string chain = tmp_ / ("chain" + std::to_string(links));
    testutil::MakeDirs(chain + kStorePath);
    WriteFile(chain + "/id", "end-of-chain\n", 0444);
    for (int i = 1; i < links; ++i) {
      ASSERT_EQ(symlink(i + 1 < links ? ("l" + std::to_string(i + 1)).c_str() : "id",
                        (chain + "/l" + std::to_string(i)).c_str()), 0);
    }
    ASSERT_EQ(symlink((chain + "/l1").c_str(), (chain + kStoreFile).c_str()), 0);
    RunResult r = RunTool({"deployid", "-dir", chain});
    if (links == 40) {
      EXPECT_EQ(r.out, "end-of-chain\n") << r.err;
    } else {
      const std::string chain_file = chain + kStoreFile;
      testutil::ExpectStampedFailure(r, "open " + chain_file + ": too many levels of symbolic links");
    }
  }
}

}  // namespace
