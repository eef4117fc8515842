#include "deploy/deploy_id_getter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "deploy/random_uuid.h"
#include "test_util.h"

namespace {

using testutil::Exists;
using testutil::ListDir;
using testutil::ModeOf;
using testutil::ReadFile;
using testutil::WriteFile;

// Points the getter's settings into a temporary directory and restores them.
class GetterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {deploy::SYS_UUID_FILE, deploy::MY_UUID_FILE_PREFIX,
              deploy::MY_UUID_FILE_PATH, deploy::MY_UUID_FILE_NAME};
    deploy::SYS_UUID_FILE = firmware_;
    deploy::MY_UUID_FILE_PREFIX = prefix_;
    saved_umask_ = umask(022);
  }
  void TearDown() override {
    deploy::SYS_UUID_FILE = saved_[0];
    deploy::MY_UUID_FILE_PREFIX = saved_[1];
    deploy::MY_UUID_FILE_PATH = saved_[2];
    deploy::MY_UUID_FILE_NAME = saved_[3];
    umask(saved_umask_);
  }

  [[nodiscard]] static std::pair<std::string, deploy::Error> get() {
    return deploy::DeployIdGetter().GetSetDeployID();
  }
  // The deploy ID, failing the test on an error.
  [[nodiscard]] static std::string getId() {
    auto [id, err] = get();
    EXPECT_FALSE(err) << err.message();
    return id;
  }

  testutil::TempDir tmp_;
  const std::string firmware_ = tmp_ / "product_uuid";
  const std::string prefix_ = tmp_ / "root";
  const std::string store_dir_ = prefix_ + "/devices/virtual/dmi/id/";
  const std::string store_file_ = store_dir_ + ".product_uuid";

 private:
  std::vector<std::string> saved_;
  mode_t saved_umask_ = 0;
};

TEST_F(GetterTest, FirmwareIdIsPreferredAndStoreUntouched) {
  WriteFile(firmware_, "4C4C4544;0042;3510;8048;B7C04F463232\n");
  EXPECT_EQ(getId(), "4C4C4544-0042-3510-8048-B7C04F463232");
  EXPECT_FALSE(Exists(prefix_));

  // The firmware also wins over an ID that the store already holds.
  testutil::RemoveAll(prefix_);
  WriteFile(firmware_, "");
  std::string stored = getId();
  WriteFile(firmware_, "fw-id\n");
  EXPECT_EQ(getId(), "fw-id");
  EXPECT_EQ(ReadFile(store_file_), stored);
}

TEST_F(GetterTest, FirmwareWithoutIdFallsBackToStore) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no firmware file
  };
  const Case cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"blank", " \n\t\xC2\xA0"},
      {"all zeros (not set)", "00000000-0000-0000-0000-000000000000\n"},
      {"all F's (not present)", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
      {"all f's, mixed case, semicolons", " ffffffff;FFFF;ffff;FfFf;ffffffffffff\n"},
      {"AMI default", "03000200-0400-0500-0006-000700080009\n"},
      {"AMI default, byte-swapped", "00020003-0004-0005-0006-000700080009"},
      {"control character inside", "4c4c4544-0042-3510\t8048-b7c04f463232\n"},
  };
  for (const Case& c : cases) {
    testutil::RemoveAll(prefix_);
    testutil::RemoveAll(firmware_);
    if (c.content != nullptr) WriteFile(firmware_, c.content);
    std::string id = getId();
    EXPECT_TRUE(testutil::IsUuidV4(id)) << c.name << ": " << id;
    EXPECT_EQ(ReadFile(store_file_), id) << c.name;
  }

  // A firmware file that is a directory cannot be read and counts as blank.
  testutil::RemoveAll(prefix_);
  testutil::RemoveAll(firmware_);
  ASSERT_EQ(mkdir(firmware_.c_str(), 0755), 0);
  EXPECT_TRUE(testutil::IsUuidV4(getId()));
}

TEST_F(GetterTest, NearlyUnsetFirmwareIdsAreStillIds) {
  for (const char* fw : {"00000000-0000-0000-0000-000000000001",
                         "0000000000000000000000000000000000000",
                         "ffffffff-ffff-ffff-ffff-fffffffffffe", "0", "F",
                         "03000200-0400-0500-0006-00070008000a",
                         "00020003-0004-0005-0006-000700080008"}) {
    WriteFile(firmware_, fw);
    EXPECT_EQ(getId(), fw);
  }
  EXPECT_FALSE(Exists(prefix_));
}

TEST_F(GetterTest, FirstUseCreatesStoreThenReturnsItUnchanged) {
  const std::string id = getId();
  ASSERT_TRUE(testutil::IsUuidV4(id)) << id;
  EXPECT_EQ(ReadFile(store_file_), id);  // 36 characters, no line end
  EXPECT_EQ(ModeOf(store_file_), 0444U);
  for (const char* dir : {"", "/devices", "/devices/virtual", "/devices/virtual/dmi",
                          "/devices/virtual/dmi/id"}) {
    EXPECT_EQ(ModeOf(prefix_ + dir), 0755U) << dir;
  }
  EXPECT_EQ(ListDir(store_dir_), std::vector<std::string>{".product_uuid"});

  struct stat before;
  ASSERT_EQ(stat(store_file_.c_str(), &before), 0);
  EXPECT_EQ(getId(), id);
  EXPECT_EQ(getId(), id);
  struct stat after;
  ASSERT_EQ(stat(store_file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(GetterTest, NewDirectoriesAreNeverWritableByOthers) {
  // Whatever the umask allows, nobody but the owner may rename what the
  // store depends on; a tighter umask still narrows the modes, but never
  // takes from the owner what it needs to use the store again. The file ends
  // without write bits.
  const struct {
    mode_t umask;
    mode_t dirs;
    mode_t file;
  } cases[] = {{000, 0755, 0444}, {002, 0755, 0444}, {022, 0755, 0444}, {027, 0750, 0440},
               {077, 0700, 0400}, {0200, 0755, 0444}, {0277, 0700, 0400}, {0777, 0700, 0400}};
  for (const auto& c : cases) {
    testutil::RemoveAll(prefix_);
    umask(c.umask);
    EXPECT_FALSE(getId().empty());
    for (const char* dir : {"", "/devices", "/devices/virtual", "/devices/virtual/dmi",
                            "/devices/virtual/dmi/id"}) {
      EXPECT_EQ(ModeOf(prefix_ + dir), c.dirs) << "umask " << c.umask << ": " << dir;
    }
    EXPECT_EQ(ModeOf(store_file_), c.file) << "umask " << c.umask;
  }
}

TEST_F(GetterTest, ThreadsCallingAtOnceGetOneId) {
  // The getter keeps no state: threads that call it together against a new
  // store agree as processes do.
  for (int round = 0; round < 20; ++round) {
    testutil::RemoveAll(prefix_);
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    std::transform(ids.begin(), ids.end(), std::back_inserter(threads),
                   [](std::string& id) { return std::thread([&id] { id = get().first; }); });
    for (std::thread& t : threads) t.join();
    const std::string stored = ReadFile(store_file_);
    for (const std::string& id : ids) EXPECT_EQ(id, stored) << "round " << round;
  }
}

TEST_F(GetterTest, NewIdsAreRandom) {
  std::string first = getId();
  testutil::RemoveAll(prefix_);
  EXPECT_NE(getId(), first);
}

TEST_F(GetterTest, StoredTextIsReturnedNormalisedAndNotRewritten) {
  EXPECT_FALSE(getId().empty());  // creates the store
  const std::string raw = " \tnot;a;uuid AT all;\r\n";
  WriteFile(store_file_, raw, 0444);
  EXPECT_EQ(getId(), "not-a-uuid AT all-");
  EXPECT_EQ(ReadFile(store_file_), raw);

  // Nothing is cached: a changed store is read afresh.
  WriteFile(store_file_, "second", 0444);
  EXPECT_EQ(getId(), "second");
}

TEST_F(GetterTest, BlankStoreIsFilledKeepingItsReadBits) {
  // A new file replaces the blank one, with its read bits and no write bit.
  for (const char* blank : {"", " \n", "\xE3\x80\x80", "\xEF\xBB\xBF\r\n"}) {
    EXPECT_FALSE(getId().empty());  // creates the store
    WriteFile(store_file_, blank, 0640);
    std::string id = getId();
    EXPECT_TRUE(testutil::IsUuidV4(id)) << id;
    EXPECT_EQ(ReadFile(store_file_), id);
    EXPECT_EQ(ModeOf(store_file_), 0440U);
    EXPECT_EQ(ListDir(store_dir_), std::vector<std::string>{".product_uuid"});
  }
}

// A store file that someone else holds a lock on. A run writing it holds
// the exclusive lock, which only one that may write the file can take,
// until the ID can no longer be taken back: a file with a write bit is not
// given before that lock goes, and a wait of about a second ends in an
// error worth a retry. A run filling a blank file holds the claim beside
// it, which no other fill gets meanwhile. A lock that a reader can take (a
// shared one, or a flock(2) of any kind) keeps nobody from a file with an
// ID, or from filling a blank one. One without write bits was finished by
// its writer and is read without any lock.
TEST_F(GetterTest, StoreFileLockedByAnotherProcess) {
  enum Holder { kWriter, kReader, kFlock };
  const struct {
    const char* content;
    mode_t mode;
    Holder holder;
    const char* expected;  // the ID, or the failure's operation
  } cases[] = {
      {"by-hand\n", 0644, kWriter, "read"},        {" \n", 0644, kWriter, "write"},
      {"finished", 0444, kWriter, "finished"},    {"by-hand\n", 0644, kReader, "by-hand"},
      {" \n", 0644, kReader, ""},                 {"by-hand\n", 0644, kFlock, "by-hand"},
      {" \n", 0644, kFlock, ""},                  {"finished", 0444, kFlock, "finished"},
  };
  const std::string locked = ": locked by another process; try again";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content) + ", holder " + std::to_string(c.holder));
    testutil::MakeDirs(store_dir_);
    testutil::RemoveAll(store_file_);
    WriteFile(store_file_, c.content, c.mode);
    // A writer of a blank file holds the claim beside it.
    const bool claim = c.holder == kWriter && std::string(c.content) == " \n";
    const std::string locked_file = claim ? store_file_ + ".fill.tmp" : store_file_;
    // A writer's lock needs a descriptor open for writing, which a file
    // without write bits gives only to root: lend the owner's bit for the open.
    const bool lend = c.holder == kWriter && !claim && (c.mode & S_IWUSR) == 0;
    if (lend) {
      ASSERT_EQ(chmod(locked_file.c_str(), c.mode | S_IWUSR), 0);
    }
    const int holder = open(locked_file.c_str(),
                            (c.holder == kWriter ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0600);
    if (lend) {
      ASSERT_EQ(chmod(locked_file.c_str(), c.mode), 0);
    }
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = c.holder == kWriter ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(c.holder == kFlock ? flock(holder, LOCK_EX) : fcntl(holder, F_OFD_SETLK, &lock), 0);
    const auto start = std::chrono::steady_clock::now();
    auto [id, err] = get();
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    const std::string want = c.expected;
    if (want == "read" || want == "write") {
      EXPECT_EQ(err.message(), std::string(want).append(" ").append(store_file_).append(locked));
      EXPECT_EQ(err.code(), EAGAIN);
      EXPECT_TRUE(id.empty());
      EXPECT_GT(waited.count(), 0.5);
      EXPECT_LT(waited.count(), 10.0);
      EXPECT_EQ(ReadFile(store_file_), c.content);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(id, want.empty() ? ReadFile(store_file_) : want);
      EXPECT_LT(waited.count(), 0.5);
    }
    close(holder);
    if (claim) testutil::RemoveAll(locked_file);
    // Once the lock is gone, the file is read or filled as ever.
    id = getId();
    EXPECT_EQ(id, want == "read" ? "by-hand" : want == "write" || want.empty() ? ReadFile(store_file_) : want);
  }
}

TEST_F(GetterTest, PrefixWithTrailingSlashWorks) {
  deploy::MY_UUID_FILE_PREFIX = prefix_ + "/";
  std::string id = getId();
  EXPECT_EQ(ReadFile(store_file_), id);
  EXPECT_EQ(getId(), id);
}

TEST_F(GetterTest, FailuresToCreateTheStoreAreReported) {
  struct Case {
    const char* name;
    std::string prefix;
    std::string blocker;  // a regular file made at this path first
    std::string want;
  };
  const std::string root = tmp_ / "e";
  const Case cases[] = {
      {"file where the store path starts", root, root + "/devices",
       "mkdir " + root + "/devices: not a directory"},
      {"file deeper down", root, root + "/devices/virtual/dmi",
       "mkdir " + root + "/devices/virtual/dmi: not a directory"},
      {"prefix is a file", root + "/f", root + "/f", "mkdir " + root + "/f: not a directory"},
      {"store directory is a file", root, root + "/devices/virtual/dmi/id",
       "mkdir " + root + "/devices/virtual/dmi/id/: not a directory"},
  };
  for (const Case& c : cases) {
    testutil::RemoveAll(root);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    testutil::MakeDirs(c.blocker.substr(0, c.blocker.rfind('/')));
    WriteFile(c.blocker, "x");
    deploy::MY_UUID_FILE_PREFIX = c.prefix;
    auto [id, err] = get();
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(id, "") << c.name;
    EXPECT_EQ(ReadFile(c.blocker), "x") << c.name;
  }

  // A directory where the store file should be: unreadable, then unwritable.
  deploy::MY_UUID_FILE_PREFIX = prefix_;
  testutil::MakeDirs(store_file_);
  auto [id, err] = get();
  EXPECT_EQ(err.message(), "open " + store_file_ + ": is a directory");
  EXPECT_EQ(err.code(), EISDIR);
  EXPECT_EQ(id, "");
}

TEST_F(GetterTest, EmptyPrefixIsRefusedNamingTheSetting) {
  // Refused even where the firmware gives an ID: the setting is wrong on
  // every machine, and elsewhere the store would be made at the root of the
  // file system.
  for (const char* firmware : {"fw-id\n", ""}) {
    WriteFile(firmware_, firmware);
    deploy::MY_UUID_FILE_PREFIX = "";
    auto [id, err] = get();
    EXPECT_EQ(err.message(), "MY_UUID_FILE_PREFIX is empty: set it to the store's root directory");
    EXPECT_EQ(err.code(), EINVAL);
    EXPECT_EQ(id, "");
  }
}

// The C++ entry point, cancelled as the C one is (deploy_id_test.cpp).
TEST_F(GetterTest, CancellingTheCallingThreadWaitsForTheCall) {
  (void)getId();
  ASSERT_EQ(chmod(store_file_.c_str(), 0644), 0);
  const testutil::HeldLock lock(store_file_);
  const testutil::CancelledCall c =
      testutil::CancelDuring([] { return get().second.code(); });
  EXPECT_EQ(c.result, EAGAIN);
  EXPECT_TRUE(c.enabled_after);
  EXPECT_TRUE(c.ended_by_cancel);
}

// A random source that fails with the errno value set here.
int random_errno = 0;
int failingRandomSource(void* /*buf*/, size_t /*len*/) { return random_errno; }

// Without random bytes no new ID is made: the getter returns the failure,
// with the source's errno value (EMFILE is worth a retry), and stores
// nothing; the process goes on, and the next call with a working source
// stores an ID as ever.
TEST_F(GetterTest, FailingRandomSourceIsAnErrorAndWritesNoStore) {
  for (const int err : {EIO, EMFILE}) {
    SCOPED_TRACE(err);
    random_errno = err;
    deploy::SetRandomSourceForTesting(failingRandomSource);
    auto [id, error] = get();
    deploy::SetRandomSourceForTesting(nullptr);
    EXPECT_TRUE(id.empty());
    EXPECT_EQ(error.code(), err);
    EXPECT_TRUE(error.no_random_bytes());
    EXPECT_EQ(error.message(), "cannot read random source: " + deploy::DescribeErrno(err));
    // No store file, and no temporary file beside it.
    EXPECT_FALSE(Exists(store_file_));
    if (Exists(store_dir_)) {
      EXPECT_EQ(ListDir(store_dir_), std::vector<std::string>{});
    }
  }
  const std::string id = getId();
  EXPECT_EQ(ReadFile(store_file_), id);
  EXPECT_FALSE(get().second.no_random_bytes());
}

}  // namespace
